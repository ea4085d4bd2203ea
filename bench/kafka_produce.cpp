// vorqi-bench-kafka-produce: vorqi's Kafka consumer alone, for bench/kafka_produce.sh, which sets
// it against kcat on one mock cluster. Both sides send the same bytes (the counter stream) in the
// same messages.
//   vorqi-bench-kafka-produce split DIR BYTES [MESSAGE]
//       writes the start of the counter stream into DIR as files of MESSAGE bytes (m000000,
//       m000001, ...), BYTES rounded up to whole messages, and prints the total: kcat's input, which
//       sends each file as one message. Whole messages spare vorqi's consumer the wait it gives a
//       short one for more of the stream.
//   vorqi-bench-kafka-produce produce BOOTSTRAP TOPIC BYTES [MESSAGE]
//       a receiver thread writes the same bytes into a ring as a stream would arrive, a
//       KafkaProducer reads the ring and produces it to partition 0 of TOPIC; it ends once every
//       message is delivered, or lost, and prints one "summary key=value ..." line.
// MESSAGE defaults to the consumer's own default message size. Exit status: 0 when every byte was
// delivered, 1 when something was lost or not delivered in time, 2 for a bad command line.

#include "tools/CounterPattern.h"
#include "consumers/KafkaProducer.h"
#include "net/SignalHandler.h"
#include "tools/ToolArgs.h"
#include "net/UniqueFd.h"
#include "receivers/VarekReceiver.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using vorqi::tools::CounterPattern;
using vorqi::tools::ToolArgs;

// The ring holds this many messages: a whole number of them, so that no message is cut at the
// ring's end and vorqi's messages are the same as kcat's files.
constexpr std::uint64_t RING_MESSAGES = 64;
// How long the receiver thread waits for room when the ring is short of it.
constexpr auto ROOM_WAIT = std::chrono::microseconds(200);
constexpr auto DONE_POLL = std::chrono::milliseconds(1);
// The longest a run may take: a minute, and a second for every 10 MB.
constexpr auto DEADLINE_BASE = std::chrono::seconds(60);
constexpr double DEADLINE_BYTES_PER_SECOND = 10e6;

// The stream's source: its thread writes the counter stream into the ring's free space, one
// message at a time, and publishes it, as a receiver does with what arrives. It never lets the
// ring fill up (that would end the stream): it waits for room instead.
class CounterReceiver : public varek::VarekReceiver {
public:
    CounterReceiver(std::uint64_t ringBytes, std::uint64_t total, std::uint64_t piece, std::ostream& log)
        : VarekReceiver(ringBytes, 0, log)
        , m_total(total)
        , m_piece(piece)
    {
    }
    ~CounterReceiver() override { stop(); }
    CounterReceiver(const CounterReceiver&) = delete;
    CounterReceiver& operator=(const CounterReceiver&) = delete;

    void run() override
    {
        ::pthread_setname_np(::pthread_self(), "rx-counter0");
        std::uint64_t fed = 0;
        while (m_running && fed < m_total) {
            const std::uint64_t n = std::min(m_piece, m_total - fed);
            const varek::ByteRing::Writable space = producer().writable(std::numeric_limits<std::uint64_t>::max());
            if (space.size() < n + producer().margin()) {
                std::this_thread::sleep_for(ROOM_WAIT);
                continue;
            }
            const std::uint64_t first = std::min<std::uint64_t>(n, space.first.size());
            CounterPattern::fill(fed, std::as_writable_bytes(space.first.first(first)));
            CounterPattern::fill(fed + first, std::as_writable_bytes(space.second.first(n - first)));
            producer().publish(n);
            fed += n;
        }
    }

private:
    const std::uint64_t m_total;
    const std::uint64_t m_piece;
};

int usage()
{
    std::cerr << "Usage: vorqi-bench-kafka-produce split DIR BYTES [MESSAGE]\n"
                 "       vorqi-bench-kafka-produce produce BOOTSTRAP TOPIC BYTES [MESSAGE]\n"
                 "split writes the counter stream into DIR, one file per message, BYTES rounded up to\n"
                 "whole messages;\n"
                 "produce sends the stream's first BYTES bytes through vorqi's Kafka consumer to\n"
                 "partition 0 of TOPIC.\n"
                 "MESSAGE defaults to "
              << varek::KafkaProducer::DEFAULT_MESSAGE << " bytes." << std::endl;
    return 2;
}

bool writeAll(int fd, std::span<const std::byte> bytes)
{
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return false;
        }
        bytes = bytes.subspan(static_cast<std::size_t>(written));
    }
    return true;
}

int split(const std::string& dir, std::uint64_t bytes, std::uint64_t message)
{
    const std::uint64_t files = (bytes + message - 1) / message;
    std::vector<std::byte> content(message);
    for (std::uint64_t file = 0; file < files; ++file) {
        CounterPattern::fill(file * message, content);
        char name[32];
        std::snprintf(name, sizeof name, "/m%06llu", static_cast<unsigned long long>(file));
        const std::string path = dir + name;
        const UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (!fd.valid() || !writeAll(fd.get(), content)) {
            std::cerr << "vorqi-bench-kafka-produce: " << path << ": " << std::strerror(errno) << std::endl;
            return 1;
        }
    }
    std::cout << "split " << files * message << " bytes into " << files << " files of " << message << " bytes"
              << std::endl;
    return 0;
}

int produce(const std::string& bootstrap, const std::string& topic, std::uint64_t total, std::uint64_t message)
{
    varek::installStopHandler();
    CounterReceiver receiver(RING_MESSAGES * message, total, message, std::cout);
    if (receiver.hasError()) {
        std::cerr << "### " << receiver.errorString() << std::endl;
        return 1;
    }
    varek::KafkaSettings settings;
    settings.topic = topic;
    settings.partition = 0;
    settings.messageSize = message;
    settings.properties = {{"bootstrap.servers", bootstrap}};
    varek::KafkaProducer producer(settings, &receiver, std::cout);
    if (producer.hasError()) {
        std::cerr << "### " << producer.errorString() << std::endl;
        return 1;
    }
    const auto start = Clock::now();
    const auto deadline = start + DEADLINE_BASE +
                          std::chrono::duration_cast<Clock::duration>(
                              std::chrono::duration<double>(static_cast<double>(total) / DEADLINE_BYTES_PER_SECOND));
    receiver.start();
    producer.start();
    while (producer.bytesHandled() + producer.bytesDropped() < total && producer.writeError().empty() &&
           !varek::stopRequested() && Clock::now() < deadline) {
        std::this_thread::sleep_for(DONE_POLL);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    producer.stop();
    receiver.stop();

    const std::uint64_t delivered = producer.bytesHandled();
    const bool whole = delivered == total && producer.messagesLost() == 0;
    std::printf("summary bytes=%llu messages=%llu lost_messages=%llu lost_bytes=%llu seconds=%.3f rate=%.1f "
                "verdict=%s\n",
                static_cast<unsigned long long>(delivered),
                static_cast<unsigned long long>(producer.messagesDelivered()),
                static_cast<unsigned long long>(producer.messagesLost()),
                static_cast<unsigned long long>(producer.bytesDropped()), seconds,
                seconds > 0 ? static_cast<double>(delivered) / seconds / 1e6 : 0.0, whole ? "PASS" : "FAIL");
    return whole ? 0 : 1;
}

std::optional<std::uint64_t> positive(const char* text)
{
    const auto number = ToolArgs::parseUnsigned(text);
    return number && *number > 0 ? number : std::nullopt;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::vector<std::string> args(argv + 1, argv + argc);
    const bool isSplit = !args.empty() && args[0] == "split" && (args.size() == 3 || args.size() == 4);
    const bool isProduce = !args.empty() && args[0] == "produce" && (args.size() == 4 || args.size() == 5);
    if (!isSplit && !isProduce) {
        return usage();
    }
    const std::size_t bytesAt = isSplit ? 2 : 3;
    const auto total = positive(args[bytesAt].c_str());
    const auto message = args.size() > bytesAt + 1
                             ? positive(args[bytesAt + 1].c_str())
                             : std::optional<std::uint64_t>(varek::KafkaProducer::DEFAULT_MESSAGE);
    if (!total || !message || *message > varek::KafkaProducer::MAX_MESSAGE) {
        return usage();
    }
    return isSplit ? split(args[1], *total, *message) : produce(args[1], args[2], *total, *message);
}
