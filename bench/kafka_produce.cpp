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
//       KafkaProducer reads the ring and produces it to partition 0 of TOPIC under the hold
//       policy, its messages pointing into the ring; it ends once every message is delivered, or
//       lost, and prints one "summary key=value ..." line.
//   vorqi-bench-kafka-produce produce-copy BOOTSTRAP TOPIC BYTES [MESSAGE]
//       the same, with librdkafka copying every message and the ring's bytes released at once, as
//       the consumer does under the drop and detach policies.
//   vorqi-bench-kafka-produce memory BOOTSTRAP TOPIC BYTES [MESSAGE]
//       the bare producer without a ring: one librdkafka producer with the consumer's settings
//       (idempotent, acks=all, its linger and its queue of a few messages) sends BYTES from a
//       buffer of as many messages as the ring holds, over and over, without a copy, and prints
//       the same summary line.
// MESSAGE defaults to the consumer's own default message size. Exit status: 0 when every byte was
// delivered, 1 when something was lost or not delivered in time, 2 for a bad command line.

#include "tools/CounterPattern.h"
#include "consumers/KafkaProducer.h"
#include "net/SignalHandler.h"
#include "tools/ToolArgs.h"
#include "net/UniqueFd.h"
#include "receivers/VarekReceiver.h"

#include <fcntl.h>
#include <librdkafka/rdkafka.h>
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
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using varek::tools::CounterPattern;
using varek::tools::ToolArgs;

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
                 "       vorqi-bench-kafka-produce produce|produce-copy|memory BOOTSTRAP TOPIC BYTES [MESSAGE]\n"
                 "split writes the counter stream into DIR, one file per message, BYTES rounded up to\n"
                 "whole messages;\n"
                 "produce sends the stream's first BYTES bytes through vorqi's Kafka consumer to\n"
                 "partition 0 of TOPIC, from the ring (produce) or copied (produce-copy); memory sends\n"
                 "them with a bare producer from one buffer.\n"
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

void printSummary(std::uint64_t delivered, std::uint64_t messages, std::uint64_t lostMessages, std::uint64_t lostBytes,
                  double seconds, bool whole)
{
    std::printf("summary bytes=%llu messages=%llu lost_messages=%llu lost_bytes=%llu seconds=%.3f rate=%.1f "
                "verdict=%s\n",
                static_cast<unsigned long long>(delivered), static_cast<unsigned long long>(messages),
                static_cast<unsigned long long>(lostMessages), static_cast<unsigned long long>(lostBytes), seconds,
                seconds > 0 ? static_cast<double>(delivered) / seconds / 1e6 : 0.0, whole ? "PASS" : "FAIL");
}

// The consumer as it runs under drop or detach, copying each message, but holding the ring as the
// benchmark's ring must (a consumer that let go would skip the stream).
class CopyingKafkaProducer : public varek::KafkaProducer {
public:
    CopyingKafkaProducer(varek::KafkaSettings settings, varek::StreamSource* receiver, std::ostream& log)
        : KafkaProducer(std::move(settings), receiver, log)
    {
        setLends(false);
    }
};

int produce(const std::string& bootstrap, const std::string& topic, std::uint64_t total, std::uint64_t message,
            bool copy)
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
    std::unique_ptr<varek::KafkaProducer> made =
        copy ? std::make_unique<CopyingKafkaProducer>(settings, &receiver, std::cout)
             : std::make_unique<varek::KafkaProducer>(settings, &receiver, std::cout);
    varek::KafkaProducer& producer = *made;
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
    printSummary(delivered, producer.messagesDelivered(), producer.messagesLost(), producer.bytesDropped(), seconds,
                 whole);
    return whole ? 0 : 1;
}

// What the bare producer's delivery reports have counted.
struct Reports {
    std::uint64_t bytes = 0;
    std::uint64_t messages = 0;
    std::uint64_t lostMessages = 0;
    std::uint64_t lostBytes = 0;
};

void onReport(rd_kafka_t*, const rd_kafka_message_t* message, void* opaque)
{
    Reports& reports = *static_cast<Reports*>(opaque);
    if (message->err == RD_KAFKA_RESP_ERR_NO_ERROR) {
        reports.bytes += message->len;
        ++reports.messages;
    } else {
        reports.lostBytes += message->len;
        ++reports.lostMessages;
    }
}

struct HandleDeleter {
    void operator()(rd_kafka_t* handle) const { rd_kafka_destroy(handle); }
};

// The consumer's producer settings, as KafkaProducer sets them by default.
bool configure(rd_kafka_conf_t* conf, const std::string& bootstrap, std::uint64_t message)
{
    const std::uint64_t queued = varek::KafkaProducer::QUEUED_MESSAGES * (message + varek::KafkaProducer::FRAMING);
    const std::vector<std::pair<std::string, std::string>> properties = {
        {"bootstrap.servers", bootstrap},
        {"message.max.bytes",
         std::to_string(std::max<std::uint64_t>(message + varek::KafkaProducer::FRAMING, 1000000))},
        {"queue.buffering.max.kbytes", std::to_string((queued + 1023) / 1024)},
        {"linger.ms", "5"},
        {"enable.idempotence", "true"},
        {"acks", "all"},
    };
    char why[512];
    for (const auto& [name, value] : properties) {
        if (rd_kafka_conf_set(conf, name.c_str(), value.c_str(), why, sizeof why) != RD_KAFKA_CONF_OK) {
            std::cerr << "vorqi-bench-kafka-produce: " << name << ": " << why << std::endl;
            return false;
        }
    }
    return true;
}

int produceFromMemory(const std::string& bootstrap, const std::string& topic, std::uint64_t total,
                      std::uint64_t message)
{
    varek::installStopHandler();
    const std::uint64_t cycle = RING_MESSAGES * message;
    std::vector<std::byte> bytes(cycle);
    CounterPattern::fill(0, bytes);
    Reports reports;
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    if (!configure(conf, bootstrap, message)) {
        rd_kafka_conf_destroy(conf);
        return 1;
    }
    rd_kafka_conf_set_dr_msg_cb(conf, &onReport);
    rd_kafka_conf_set_opaque(conf, &reports);
    char why[512];
    std::unique_ptr<rd_kafka_t, HandleDeleter> handle(rd_kafka_new(RD_KAFKA_PRODUCER, conf, why, sizeof why));
    if (!handle) {
        rd_kafka_conf_destroy(conf);
        std::cerr << "vorqi-bench-kafka-produce: " << why << std::endl;
        return 1;
    }
    const auto start = Clock::now();
    std::uint64_t sent = 0;
    while (sent < total && !varek::stopRequested()) {
        const std::uint64_t n = std::min(message, total - sent);
        const std::uint64_t offset = sent;
        char* const at = reinterpret_cast<char*>(bytes.data()) + offset % cycle;
        // The consumer's three headers, so that both send the same records.
        const std::uint32_t word = 0;
        const rd_kafka_resp_err_t error = rd_kafka_producev(
            handle.get(), RD_KAFKA_V_TOPIC(topic.c_str()), RD_KAFKA_V_PARTITION(0), RD_KAFKA_V_MSGFLAGS(0),
            RD_KAFKA_V_VALUE(at, n), RD_KAFKA_V_HEADER(varek::KafkaProducer::HEADER_RUN, &word, sizeof word),
            RD_KAFKA_V_HEADER(varek::KafkaProducer::HEADER_STREAM, &word, sizeof word),
            RD_KAFKA_V_HEADER(varek::KafkaProducer::HEADER_OFFSET, &offset, sizeof offset), RD_KAFKA_V_END);
        if (error == RD_KAFKA_RESP_ERR__QUEUE_FULL) {
            rd_kafka_poll(handle.get(), 100);
            continue;
        }
        if (error != RD_KAFKA_RESP_ERR_NO_ERROR) {
            std::cerr << "vorqi-bench-kafka-produce: produce: " << rd_kafka_err2str(error) << std::endl;
            break;
        }
        rd_kafka_poll(handle.get(), 0);
        sent += n;
    }
    rd_kafka_flush(handle.get(), static_cast<int>(std::chrono::milliseconds(DEADLINE_BASE).count()));
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const bool whole = reports.bytes == total && reports.lostMessages == 0;
    printSummary(reports.bytes, reports.messages, reports.lostMessages, reports.lostBytes, seconds, whole);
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
    const bool isProduce = !args.empty() &&
                           (args[0] == "produce" || args[0] == "produce-copy" || args[0] == "memory") &&
                           (args.size() == 4 || args.size() == 5);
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
    if (isSplit) {
        return split(args[1], *total, *message);
    }
    if (args[0] == "memory") {
        return produceFromMemory(args[1], args[2], *total, *message);
    }
    return produce(args[1], args[2], *total, *message, args[0] == "produce-copy");
}
