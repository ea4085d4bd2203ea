#include "tests/unit/CounterFeed.h"
#include "consumers/DataSender.h"
#include "tests/unit/FedReceiver.h"
#include "consumers/FileWriter.h"
#include "tests/KafkaMockCluster.h"
#include "consumers/KafkaProducer.h"
#include "tests/ZmqChunkReader.h"
#include "consumers/ZmqPublisher.h"
#include "consumers/ZmqPusher.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

// Every kind of consumer, at the end of a run whose destination took all, was away, or was too
// slow for the drain time: each byte the stream received is handled, flushed, dropped or left
// undelivered, and the consumer's error says what went wrong.
namespace varek::test {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::uint64_t KIB = 1024;
constexpr std::uint64_t RING = 4 * 1048576;
// More than a stalled Kafka producer queues, so that some of it stays in the ring.
constexpr std::uint64_t BACKLOG = 2 * 1048576;
constexpr std::uint64_t PIECE = 8 * KIB;

enum class Destination { takesAll, away, slow };

std::string nameOf(Destination destination)
{
    switch (destination) {
    case Destination::takesAll:
        return "stopped_with_a_backlog";
    case Destination::away:
        return "destination_away";
    case Destination::slow:
        return "destination_slow";
    }
    return "";
}

// A UDP socket bound on loopback that nobody reads; its port, or a closed one when `open` is false.
class UdpSink {
public:
    explicit UdpSink(bool open)
        : m_fd(::socket(AF_INET, SOCK_DGRAM, 0))
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const int large = 1 << 24;
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUFFORCE, &large, sizeof large);
        EXPECT_EQ(::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        socklen_t length = sizeof address;
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        if (!open) {
            ::close(m_fd);
            m_fd = -1;
        }
    }
    ~UdpSink()
    {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    UdpSink(const UdpSink&) = delete;
    UdpSink& operator=(const UdpSink&) = delete;
    int port() const { return m_port; }

private:
    int m_fd;
    int m_port = 0;
};

// One consumer with its destination, as a case makes it; `peer` keeps whatever stands for the
// destination alive as long as the consumer.
struct Made {
    std::shared_ptr<void> peer;
    std::unique_ptr<DataConsumer> consumer;
    // Started once the consumer's thread runs, for peers that need its endpoint.
    std::function<void()> connect;
};

struct Case {
    std::string kind;
    Destination destination;
    // How long the drain may take.
    std::chrono::milliseconds drainTime;
    std::function<Made(FedReceiver&, std::ostream&)> make;
    // What the end must show beside the balance: the error contains `error`, none when empty.
    bool allHandled;
    bool undeliveredExpected;
    std::string error;
};

ZmqSettings zmqSettings(std::uint64_t chunk)
{
    ZmqSettings s;
    s.endpoint = "tcp://127.0.0.1:*";
    s.chunkSize = chunk;
    s.highWaterMark = 1;
    return s;
}

struct ZmqPeer {
    zmq::context_t context;
    std::unique_ptr<varek::test::ChunkReader> reader;
};

Made zmq(bool push, std::optional<std::chrono::milliseconds> readerPause, FedReceiver& ring, std::ostream& log)
{
    Made made;
    auto peer = std::make_shared<ZmqPeer>();
    made.peer = peer;
    if (push) {
        made.consumer = std::make_unique<ZmqPusher>(zmqSettings(64 * KIB), &ring, log);
    } else {
        made.consumer = std::make_unique<ZmqPublisher>(zmqSettings(64 * KIB), &ring, log);
    }
    if (readerPause) {
        const std::string endpoint = made.consumer->artifacts().at(0);
        const zmq::socket_type type = push ? zmq::socket_type::pull : zmq::socket_type::sub;
        made.connect = [peer, endpoint, type, pause = *readerPause] {
            peer->reader = std::make_unique<varek::test::ChunkReader>(peer->context, type, endpoint, pause);
        };
    }
    return made;
}

std::filesystem::path scratch(const std::string& name)
{
    const auto path =
        std::filesystem::temp_directory_path() / ("consumer_accounting_" + name + "_" + std::to_string(::getpid()));
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
    return path;
}

Made file(Destination destination, FedReceiver& ring, std::ostream& log)
{
    const std::string name = nameOf(destination);
    auto directory = std::shared_ptr<std::filesystem::path>(new std::filesystem::path(scratch(name)),
                                                            [](std::filesystem::path* path) {
                                                                std::filesystem::remove_all(*path);
                                                                delete path;
                                                            });
    Made made;
    made.peer = directory;
    // Small files, so that the backlog needs several and a vanished directory stops the second.
    FileWriter::Settings settings{*directory, "acct", 64 * KIB, 0, 0, {}};
    made.consumer = std::make_unique<FileWriter>(settings, &ring, log);
    if (destination == Destination::away) {
        std::filesystem::remove_all(*directory);
    }
    return made;
}

Made udp(Destination destination, FedReceiver& ring, std::ostream& log)
{
    auto sink = std::make_shared<UdpSink>(destination != Destination::away);
    Made made;
    made.peer = sink;
    made.consumer = std::make_unique<DataSender>("127.0.0.1", sink->port(), &ring, log);
    return made;
}

struct KafkaPeer {
    varek::test::MockCluster cluster{"acct", 1};
};

Made kafka(Destination destination, FedReceiver& ring, std::ostream& log)
{
    auto peer = std::make_shared<KafkaPeer>();
    if (destination == Destination::away) {
        peer->cluster.setAllBrokers(false);
    }
    KafkaSettings s;
    s.topic = "acct";
    s.messageSize = 64 * KIB;
    s.properties = {{"bootstrap.servers", peer->cluster.bootstraps()}, {"log_level", "0"}};
    s.flushTimeout = 200ms;
    Made made;
    made.peer = peer;
    made.consumer = std::make_unique<KafkaProducer>(s, &ring, log);
    return made;
}

std::vector<Case> cases()
{
    using D = Destination;
    const std::string left = "B left undelivered when the drain time ran out";
    // A drain time that is over when the drain begins stands for a destination too slow for it;
    // a preview's slow viewer is slow in earnest, and costs it drops, never the ring.
    return {
        {"file", D::takesAll, 10s, [](auto& r, auto& l) { return file(D::takesAll, r, l); }, true, false, ""},
        {"file", D::away, 10s, [](auto& r, auto& l) { return file(D::away, r, l); }, false, false, "write "},
        {"file", D::slow, 0ms, [](auto& r, auto& l) { return file(D::slow, r, l); }, false, true, left},
        {"udp", D::takesAll, 10s, [](auto& r, auto& l) { return udp(D::takesAll, r, l); }, true, false, ""},
        {"udp", D::away, 10s, [](auto& r, auto& l) { return udp(D::away, r, l); }, false, false, "send(): "},
        {"udp", D::slow, 0ms, [](auto& r, auto& l) { return udp(D::slow, r, l); }, false, true, left},
        {"zmq_push", D::takesAll, 10s, [](auto& r, auto& l) { return zmq(true, 0ms, r, l); }, true, false, ""},
        {"zmq_push", D::away, 300ms, [](auto& r, auto& l) { return zmq(true, std::nullopt, r, l); }, false, true, left},
        {"zmq_push", D::slow, 0ms, [](auto& r, auto& l) { return zmq(true, std::nullopt, r, l); }, false, true, left},
        {"zmq_pub", D::takesAll, 10s, [](auto& r, auto& l) { return zmq(false, 0ms, r, l); }, false, false, ""},
        {"zmq_pub", D::away, 10s, [](auto& r, auto& l) { return zmq(false, std::nullopt, r, l); }, false, false, ""},
        {"zmq_pub", D::slow, 10s, [](auto& r, auto& l) { return zmq(false, 100ms, r, l); }, false, false, ""},
        {"kafka", D::takesAll, 10s, [](auto& r, auto& l) { return kafka(D::takesAll, r, l); }, true, false, ""},
        // The queued messages are purged at the end and counted as dropped; the first error wins.
        {"kafka", D::away, 300ms, [](auto& r, auto& l) { return kafka(D::away, r, l); }, false, true,
         "delivery failed"},
        {"kafka", D::slow, 0ms, [](auto& r, auto& l) { return kafka(D::slow, r, l); }, false, true, left},
    };
}

class ConsumerAccounting : public ::testing::TestWithParam<Case> {};

TEST_P(ConsumerAccounting, EveryByteIsAccountedForAtTheEnd)
{
    const Case& c = GetParam();
    std::ostringstream log;
    FedReceiver ring(RING, 0, log);
    Made made = c.make(ring, log);
    DataConsumer& consumer = *made.consumer;
    ASSERT_FALSE(consumer.hasError()) << consumer.errorString();
    if (made.connect) {
        made.connect();
    }
    ASSERT_EQ(feedCounterStream(ring, 0, BACKLOG, PIECE), BACKLOG);
    // The stream's intake has ended with the backlog in the ring; the run's end drains it.
    if (c.drainTime == 0ms) {
        consumer.drainUntil(Clock::now());
        consumer.start();
    } else {
        consumer.start();
        consumer.drainUntil(Clock::now() + c.drainTime);
    }
    consumer.stop();

    ASSERT_TRUE(consumer.ended());
    EXPECT_EQ(ring.bytesReceived(),
              consumer.bytesHandled() + consumer.bytesFlushed() + consumer.bytesDropped() + consumer.bytesUndelivered())
        << "handled " << consumer.bytesHandled() << ", flushed " << consumer.bytesFlushed() << ", dropped "
        << consumer.bytesDropped() << ", undelivered " << consumer.bytesUndelivered() << "\n"
        << log.str();
    if (c.allHandled) {
        EXPECT_EQ(consumer.bytesHandled(), BACKLOG) << log.str();
    }
    EXPECT_EQ(consumer.bytesUndelivered() != 0, c.undeliveredExpected) << consumer.bytesUndelivered();
    if (c.error.empty()) {
        EXPECT_EQ(consumer.writeError(), "") << log.str();
    } else {
        EXPECT_NE(consumer.writeError().find(c.error), std::string::npos) << consumer.writeError() << "\n" << log.str();
    }
}

// A recording beside a pusher that no worker ever reads, on one stream fed many times its ring:
// a holding pusher stops the feed at the first ring's worth; a dropping or detaching one lets the
// recording take every byte and counts what it let go of.
TEST(LagPolicy, AWorkerlessPusherEndsTheFeedOnlyWhenItHolds)
{
    constexpr std::uint64_t SMALL_RING = 256 * KIB;
    constexpr std::uint64_t SENT = 8 * SMALL_RING;
    for (const LagPolicy policy : {LagPolicy::hold, LagPolicy::drop, LagPolicy::detach}) {
        SCOPED_TRACE(lagPolicyName(policy));
        std::ostringstream ringLog;
        std::ostringstream fileLog;
        std::ostringstream pushLog;
        FedReceiver ring(SMALL_RING, 0, ringLog);
        Made recording = file(Destination::takesAll, ring, fileLog);
        ZmqPusher pusher(zmqSettings(16 * KIB), &ring, pushLog);
        pusher.setLagPolicy(policy);
        recording.consumer->start();
        pusher.start();
        // A holding pusher stalls the ring for good, which a short wait shows; under drop and
        // detach only the recording paces the feed, and a loaded machine may pause it for longer.
        const std::uint64_t fed = feedCounterStream(ring, 0, SENT, PIECE, policy == LagPolicy::hold ? 300ms : 10s);
        recording.consumer->drainUntil(Clock::now() + 10s);
        recording.consumer->stop();
        pusher.stop();

        EXPECT_EQ(fed == SENT, policy != LagPolicy::hold) << fed;
        EXPECT_EQ(recording.consumer->bytesHandled(), fed) << fileLog.str();
        EXPECT_EQ(recording.consumer->writeError(), "");
        EXPECT_EQ(pusher.bytesHandled() + pusher.bytesFlushed(), 0u);
        EXPECT_EQ(pusher.bytesDropped() + pusher.bytesUndelivered(), fed);
        EXPECT_EQ(pusher.bytesDropped() != 0, policy == LagPolicy::drop);
        EXPECT_EQ(pusher.writeError().empty(), policy == LagPolicy::drop) << pusher.writeError();
        EXPECT_EQ(pushLog.str().find("lagged behind and let go of") != std::string::npos,
                  policy == LagPolicy::detach)
            << pushLog.str();
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, ConsumerAccounting, ::testing::ValuesIn(cases()),
                         [](const auto& item) { return item.param.kind + "_" + nameOf(item.param.destination); });

}  // namespace
}  // namespace varek::test
