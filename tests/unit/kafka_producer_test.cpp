#include "CounterPattern.h"
#include "FedReceiver.h"
#include "KafkaProducer.h"
#include "WaitFor.h"

#include <gtest/gtest.h>
#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace varek::test {
namespace {

using vorqi::tools::CounterPattern;

constexpr std::uint64_t MIB = 1048576;
constexpr std::uint32_t RUN = 4242;
constexpr std::uint32_t STREAM = 2;
constexpr const char* TOPIC = "vorqi-raw";
constexpr std::int32_t PARTITION = 1;
constexpr int MOCK_BROKERS = 3;

struct HandleDeleter {
    void operator()(rd_kafka_t* handle) const { rd_kafka_destroy(handle); }
};
using Handle = std::unique_ptr<rd_kafka_t, HandleDeleter>;

Handle makeHandle(rd_kafka_type_t type, const std::vector<std::pair<std::string, std::string>>& properties)
{
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    std::array<char, 512> why{};
    for (const auto& [name, value] : properties) {
        EXPECT_EQ(rd_kafka_conf_set(conf, name.c_str(), value.c_str(), why.data(), why.size()), RD_KAFKA_CONF_OK)
            << why.data();
    }
    rd_kafka_t* handle = rd_kafka_new(type, conf, why.data(), why.size());
    EXPECT_NE(handle, nullptr) << why.data();
    return Handle(handle);
}

// librdkafka's in-process cluster on loopback, with the topic made: its partitions are led by the
// brokers in turn.
class MockCluster {
public:
    MockCluster()
        : m_owner(makeHandle(RD_KAFKA_PRODUCER, {{"log_level", "0"}}))
        , m_cluster(rd_kafka_mock_cluster_new(m_owner.get(), MOCK_BROKERS))
    {
        rd_kafka_mock_topic_create(m_cluster, TOPIC, PARTITION + 1, 1);
    }
    ~MockCluster() { rd_kafka_mock_cluster_destroy(m_cluster); }
    MockCluster(const MockCluster&) = delete;
    MockCluster& operator=(const MockCluster&) = delete;

    std::string bootstraps() const { return rd_kafka_mock_cluster_bootstraps(m_cluster); }
    void setAllBrokers(bool up)
    {
        for (int id = 1; id <= MOCK_BROKERS; ++id) {
            if (up) {
                rd_kafka_mock_broker_set_up(m_cluster, id);
            } else {
                rd_kafka_mock_broker_set_down(m_cluster, id);
            }
        }
    }

private:
    Handle m_owner;
    rd_kafka_mock_cluster_t* m_cluster;
};

struct Message {
    std::optional<std::uint32_t> run;
    std::optional<std::uint32_t> stream;
    std::optional<std::uint64_t> offset;
    std::vector<std::byte> bytes;
};

std::optional<std::uint64_t> bigEndianHeader(rd_kafka_headers_t* headers, const char* name, std::size_t size)
{
    const void* value = nullptr;
    std::size_t length = 0;
    if (headers == nullptr || rd_kafka_header_get_last(headers, name, &value, &length) != RD_KAFKA_RESP_ERR_NO_ERROR ||
        length != size) {
        return std::nullopt;
    }
    std::uint64_t out = 0;
    for (std::size_t i = 0; i < size; ++i) {
        out = (out << 8) | static_cast<const unsigned char*>(value)[i];
    }
    return out;
}

// Reads the partition from its start on a thread of its own while the stream is produced: the mock
// cluster keeps only the last few MiB of a partition, so a stream of the tests stays below that.
class PartitionReader {
public:
    explicit PartitionReader(const MockCluster& cluster)
        : m_reader(makeHandle(RD_KAFKA_CONSUMER, {{"bootstrap.servers", cluster.bootstraps()},
                                                  {"group.id", "vorqi-test"},
                                                  {"enable.auto.commit", "false"},
                                                  {"log_level", "0"}}))
    {
        rd_kafka_topic_partition_list_t* assignment = rd_kafka_topic_partition_list_new(1);
        rd_kafka_topic_partition_list_add(assignment, TOPIC, PARTITION)->offset = RD_KAFKA_OFFSET_BEGINNING;
        EXPECT_EQ(rd_kafka_assign(m_reader.get(), assignment), RD_KAFKA_RESP_ERR_NO_ERROR);
        rd_kafka_topic_partition_list_destroy(assignment);
        m_thread = std::thread([this] { read(); });
    }
    ~PartitionReader() { finish(); }
    PartitionReader(const PartitionReader&) = delete;
    PartitionReader& operator=(const PartitionReader&) = delete;

    // Waits until `total` payload bytes have come (or a wait ran out), stops and returns them.
    std::vector<Message> messages(std::uint64_t total)
    {
        waitFor([&] { return m_bytes.load() >= total; }, std::chrono::seconds(30));
        finish();
        return m_messages;
    }

private:
    void finish()
    {
        m_done = true;
        if (m_thread.joinable()) {
            m_thread.join();
            rd_kafka_consumer_close(m_reader.get());
        }
    }
    void read()
    {
        while (!m_done) {
            rd_kafka_message_t* message = rd_kafka_consumer_poll(m_reader.get(), 50);
            if (message == nullptr) {
                continue;
            }
            if (message->err == RD_KAFKA_RESP_ERR_NO_ERROR) {
                rd_kafka_headers_t* headers = nullptr;
                rd_kafka_message_headers(message, &headers);
                Message m;
                m.run = bigEndianHeader(headers, KafkaProducer::HEADER_RUN, 4);
                m.stream = bigEndianHeader(headers, KafkaProducer::HEADER_STREAM, 4);
                m.offset = bigEndianHeader(headers, KafkaProducer::HEADER_OFFSET, 8);
                const auto* begin = static_cast<const std::byte*>(message->payload);
                m.bytes.assign(begin, begin + message->len);
                m_messages.push_back(std::move(m));
                m_bytes += message->len;
            }
            rd_kafka_message_destroy(message);
        }
    }

    Handle m_reader;
    std::atomic<bool> m_done{false};
    std::atomic<std::uint64_t> m_bytes{0};
    // The reader thread's until it is joined.
    std::vector<Message> m_messages;
    std::thread m_thread;
};

// Every message names this run and stream, starts where the one before ended, and holds the
// counter stream at its offset; together they are the whole stream.
void expectWholeStream(const std::vector<Message>& messages, std::uint64_t total)
{
    std::uint64_t at = 0;
    for (const Message& m : messages) {
        ASSERT_EQ(m.run, RUN);
        ASSERT_EQ(m.stream, STREAM);
        ASSERT_EQ(m.offset, at) << "a gap or a repeat in the partition";
        ASSERT_TRUE(CounterPattern::matches(at, m.bytes)) << "message at offset " << at;
        at += m.bytes.size();
    }
    EXPECT_EQ(at, total);
}

KafkaSettings settings(const MockCluster& cluster, std::uint64_t messageSize)
{
    KafkaSettings s;
    s.topic = TOPIC;
    s.partition = PARTITION;
    s.messageSize = messageSize;
    s.properties = {{"bootstrap.servers", cluster.bootstraps()}, {"log_level", "0"}};
    s.run = RUN;
    s.stream = STREAM;
    return s;
}

// Feeds the counter stream from `from` up to `to` in pieces, each as soon as the ring takes it;
// returns where it stopped: before `to` when the ring stayed full for `wait`.
std::uint64_t feedCounterStream(FedReceiver& receiver, std::uint64_t from, std::uint64_t to, std::uint64_t piece,
                                std::chrono::milliseconds wait = std::chrono::seconds(10))
{
    std::vector<std::byte> bytes(piece);
    std::uint64_t at = from;
    while (at < to) {
        const std::uint64_t n = std::min(piece, to - at);
        CounterPattern::fill(at, {bytes.data(), n});
        if (!waitFor([&] { return receiver.feed(reinterpret_cast<const char*>(bytes.data()), n); }, wait)) {
            break;
        }
        at += n;
    }
    return at;
}

TEST(KafkaProducer, RefusesSettingsItCannotUse)
{
    struct Case {
        const char* name;
        std::string topic;
        std::int32_t partition;
        std::uint64_t messageSize;
        std::map<std::string, std::string> properties;
        const char* error;
    };
    const std::map<std::string, std::string> servers = {{"bootstrap.servers", "127.0.0.1:9092"}};
    const auto with = [&](const std::string& name, const std::string& value) {
        auto properties = servers;
        properties[name] = value;
        return properties;
    };
    const std::vector<Case> cases = {
        {"empty topic", "", 0, MIB, servers, "topic \"\" is not 1 to 249"},
        {"topic with a space", "raw data", 0, MIB, servers, "topic \"raw data\" is not"},
        {"topic ..", "..", 0, MIB, servers, "topic \"..\" is not"},
        {"long topic", std::string(250, 't'), 0, MIB, servers, "is not 1 to 249"},
        {"negative partition", TOPIC, -1, MIB, servers, "partition -1 is below 0"},
        {"message size 0", TOPIC, 0, 0, servers, "message size 0 is not 1 to 67108864"},
        {"message too big", TOPIC, 0, KafkaProducer::MAX_MESSAGE + 1, servers, "message size 67108865 is not"},
        {"no servers", TOPIC, 0, MIB, {}, "property bootstrap.servers is missing"},
        {"acks 1", TOPIC, 0, MIB, with("acks", "1"), "property acks must be all"},
        {"not idempotent", TOPIC, 0, MIB, with("enable.idempotence", "false"), "enable.idempotence must be true"},
        {"message above the limit", TOPIC, 0, MIB, with("message.max.bytes", "1000000"),
         "needs message.max.bytes of at least 1049088"},
        {"unknown property", TOPIC, 0, MIB, with("no.such.property", "1"), "property no.such.property:"},
        {"bad value", TOPIC, 0, MIB, with("linger.ms", "soon"), "property linger.ms:"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::ostringstream log;
        FedReceiver receiver(MIB, 0, log);
        KafkaSettings s;
        s.topic = c.topic;
        s.partition = c.partition;
        s.messageSize = c.messageSize;
        s.properties = c.properties;
        KafkaProducer producer(s, &receiver, log);
        EXPECT_TRUE(producer.hasError());
        EXPECT_NE(producer.errorString().find(c.error), std::string::npos) << producer.errorString();
        EXPECT_TRUE(producer.artifacts().empty());
    }
}

TEST(KafkaProducer, NeverLogsSecretValues)
{
    std::ostringstream log;
    FedReceiver receiver(MIB, 0, log);
    KafkaSettings s;
    s.topic = TOPIC;
    s.messageSize = MIB;
    s.properties = {{"bootstrap.servers", "127.0.0.1:9"},
                    {"security.protocol", "sasl_plaintext"},
                    {"sasl.mechanisms", "PLAIN"},
                    {"sasl.username", "daq"},
                    {"sasl.password", "hunter2-sasl"},
                    {"ssl.key.password", "hunter2-key"},
                    {"log_level", "0"}};
    {
        KafkaProducer producer(s, &receiver, log);
        ASSERT_FALSE(producer.hasError()) << producer.errorString();
    }
    s.properties["sasl.oauthbearer.client.secret"] = "hunter2-oauth";
    s.properties["no.such.property"] = "x";
    KafkaProducer refused(s, &receiver, log);
    EXPECT_TRUE(refused.hasError());
    const std::string text = log.str() + refused.errorString();
    EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
    EXPECT_NE(text.find("sasl.password=***"), std::string::npos) << text;
    EXPECT_NE(text.find("sasl.username=daq"), std::string::npos) << text;
}

// The ring is smaller than the stream, so it wraps and messages end short at its end; the reader
// still gets every byte once, in order, with headers that say where each message belongs.
TEST(KafkaProducer, DeliversTheStreamInOrderWithItsHeaders)
{
    constexpr std::uint64_t TOTAL = 3 * MIB;
    MockCluster cluster;
    std::ostringstream log;
    FedReceiver receiver(MIB, 0, log);
    KafkaProducer producer(settings(cluster, 192 * 1024), &receiver, log);
    ASSERT_FALSE(producer.hasError()) << producer.errorString();
    EXPECT_EQ(producer.artifacts(), std::vector<std::string>{"kafka:vorqi-raw[1]"});
    PartitionReader reader(cluster);
    producer.start();
    ASSERT_EQ(feedCounterStream(receiver, 0, TOTAL, 100 * 1000), TOTAL);
    ASSERT_TRUE(waitFor([&] { return producer.bytesHandled() == TOTAL; }))
        << "acknowledged " << producer.bytesHandled() << " of " << TOTAL << "; " << log.str();
    producer.stop();
    EXPECT_EQ(producer.bytesDropped(), 0u);
    EXPECT_EQ(producer.writeError(), "");
    EXPECT_EQ(log.str().find("###"), std::string::npos) << log.str();
    expectWholeStream(reader.messages(TOTAL), TOTAL);
}

// With every broker away the producer's bounded queue fills and the ring is held: the stream
// stalls after about a ring and a queue's worth. Once the brokers are back, nothing is missing.
TEST(KafkaProducer, BrokersAwayHoldTheRingAndLoseNothing)
{
    constexpr std::uint64_t RING = MIB;
    constexpr std::uint64_t MESSAGE = 64 * 1024;
    constexpr std::uint64_t TOTAL = 3 * MIB;
    MockCluster cluster;
    std::ostringstream log;
    FedReceiver receiver(RING, 0, log);
    KafkaProducer producer(settings(cluster, MESSAGE), &receiver, log);
    ASSERT_FALSE(producer.hasError()) << producer.errorString();
    PartitionReader reader(cluster);
    producer.start();

    const std::uint64_t before = feedCounterStream(receiver, 0, MIB / 2, 64 * 1024);
    ASSERT_TRUE(waitFor([&] { return producer.bytesHandled() == before; }));
    cluster.setAllBrokers(false);
    const std::uint64_t stalled = feedCounterStream(receiver, before, TOTAL, 64 * 1024, std::chrono::seconds(1));
    const std::uint64_t bound = RING + KafkaProducer::QUEUED_MESSAGES * (MESSAGE + KafkaProducer::FRAMING) + MESSAGE;
    EXPECT_LT(stalled - before, bound) << "the producer took more than its queue's bound while the brokers were away";

    cluster.setAllBrokers(true);
    ASSERT_EQ(feedCounterStream(receiver, stalled, TOTAL, 64 * 1024), TOTAL);
    ASSERT_TRUE(waitFor([&] { return producer.bytesHandled() == TOTAL; }, std::chrono::seconds(30)))
        << "acknowledged " << producer.bytesHandled() << " of " << TOTAL << "; " << log.str();
    producer.stop();
    EXPECT_EQ(producer.bytesDropped(), 0u);
    EXPECT_EQ(producer.writeError(), "");
    expectWholeStream(reader.messages(TOTAL), TOTAL);
}

// Messages that cannot be delivered, because they time out while the brokers are away or are still
// queued when the flush at the end runs out, are counted as lost, logged and shown as the
// consumer's error; every byte of the stream is delivered, lost or flushed, none unaccounted.
TEST(KafkaProducer, LossIsCountedAndShown)
{
    struct Case {
        const char* name;
        const char* messageTimeout;
        // Room in the producer for the whole stream, so that all of it is queued at the stop.
        const char* queueKiB;
        std::chrono::milliseconds flush;
        // Whether the loss is seen while running, before the stop.
        bool lostBeforeStop;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"timed out", "300", "512", std::chrono::seconds(5), true, "delivery failed: Local: Message timed out"},
        {"unflushed at the stop", "300000", "4096", std::chrono::milliseconds(200), false,
         "delivery failed: Local: Purged"},
    };
    constexpr std::uint64_t TOTAL = MIB;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MockCluster cluster;
        cluster.setAllBrokers(false);
        std::ostringstream log;
        FedReceiver receiver(4 * MIB, 0, log);
        KafkaSettings s = settings(cluster, 64 * 1024);
        s.properties["message.timeout.ms"] = c.messageTimeout;
        s.properties["queue.buffering.max.kbytes"] = c.queueKiB;
        s.flushTimeout = c.flush;
        KafkaProducer producer(s, &receiver, log);
        ASSERT_FALSE(producer.hasError()) << producer.errorString();
        producer.start();
        ASSERT_EQ(feedCounterStream(receiver, 0, TOTAL, 64 * 1024), TOTAL);
        const auto settled = [&] {
            return producer.bytesHandled() + producer.bytesDropped() + producer.bytesFlushed();
        };
        if (c.lostBeforeStop) {
            ASSERT_TRUE(waitFor([&] { return settled() == TOTAL; })) << log.str();
            EXPECT_GT(producer.messagesLost(), 0u);
        } else {
            ASSERT_TRUE(waitFor([&] { return producer.bytesProduced() == TOTAL; })) << log.str();
        }
        producer.stop();
        EXPECT_EQ(settled(), TOTAL);
        EXPECT_EQ(producer.bytesHandled(), 0u);
        EXPECT_GT(producer.bytesDropped(), 0u);
        EXPECT_NE(producer.writeError().find(c.error), std::string::npos) << producer.writeError();
        EXPECT_NE(log.str().find("### KafkaProducer0: " + std::string(c.error)), std::string::npos) << log.str();
        EXPECT_NE(log.str().find("### KafkaProducer0: " + std::to_string(producer.bytesDropped()) + " B"),
                  std::string::npos)
            << log.str();
    }
}

}  // namespace
}  // namespace varek::test
