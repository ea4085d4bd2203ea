#include "tools/CounterPattern.h"
#include "tests/unit/CounterFeed.h"
#include "tests/unit/FedReceiver.h"
#include "tests/KafkaMockCluster.h"
#include "consumers/KafkaProducer.h"
#include "tests/WaitFor.h"

#include <gtest/gtest.h>
#include <librdkafka/rdkafka.h>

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

using varek::test::Message;
using varek::test::MockCluster;
using varek::test::PartitionReader;
using varek::tools::CounterPattern;

constexpr std::uint64_t MIB = 1048576;
constexpr std::uint32_t RUN = 4242;
constexpr std::uint32_t STREAM = 2;
constexpr const char* TOPIC = "vorqi-raw";
constexpr std::int32_t PARTITION = 1;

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
        {"acks 1", TOPIC, 0, MIB, with("acks", "1"), "property \"acks\": must be all or -1"},
        {"not idempotent", TOPIC, 0, MIB, with("enable.idempotence", "false"),
         "property \"enable.idempotence\": must be true"},
        {"message above the limit", TOPIC, 0, MIB, with("message.max.bytes", "1000000"),
         "needs message.max.bytes of at least 1049088"},
        {"unknown property", TOPIC, 0, MIB, with("no.such.property", "1"),
         "property \"no.such.property\" is not allowed"},
        {"bad value", TOPIC, 0, MIB, with("linger.ms", "soon"), "property \"linger.ms\": must be a whole number"},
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
    MockCluster cluster(TOPIC, PARTITION + 1);
    std::ostringstream log;
    FedReceiver receiver(MIB, 0, log);
    KafkaProducer producer(settings(cluster, 192 * 1024), &receiver, log);
    ASSERT_FALSE(producer.hasError()) << producer.errorString();
    EXPECT_EQ(producer.artifacts(), std::vector<std::string>{"kafka:vorqi-raw[1]"});
    PartitionReader reader(cluster, TOPIC, PARTITION);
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

// With every broker away the producer's bounded queue fills and the ring is held: the queue's
// messages point into the ring, so the stream stalls within a ring's worth. Once the brokers are
// back, nothing is missing, and nothing the producer held was overwritten meanwhile.
TEST(KafkaProducer, BrokersAwayHoldTheRingAndLoseNothing)
{
    constexpr std::uint64_t RING = MIB;
    constexpr std::uint64_t MESSAGE = 64 * 1024;
    constexpr std::uint64_t TOTAL = 3 * MIB;
    MockCluster cluster(TOPIC, PARTITION + 1);
    std::ostringstream log;
    FedReceiver receiver(RING, 0, log);
    KafkaProducer producer(settings(cluster, MESSAGE), &receiver, log);
    ASSERT_FALSE(producer.hasError()) << producer.errorString();
    PartitionReader reader(cluster, TOPIC, PARTITION);
    producer.start();

    const std::uint64_t before = feedCounterStream(receiver, 0, MIB / 2, 64 * 1024);
    ASSERT_TRUE(waitFor([&] { return producer.bytesHandled() == before; }));
    cluster.setAllBrokers(false);
    const std::uint64_t stalled = feedCounterStream(receiver, before, TOTAL, 64 * 1024, std::chrono::seconds(1));
    EXPECT_LT(stalled - before, RING) << "the producer's queue held bytes beside the ring while the brokers were away";
    EXPECT_GT(producer.bytesLent(), 0u) << "the queued messages did not point into the ring";

    cluster.setAllBrokers(true);
    ASSERT_EQ(feedCounterStream(receiver, stalled, TOTAL, 64 * 1024), TOTAL);
    ASSERT_TRUE(waitFor([&] { return producer.bytesHandled() == TOTAL; }, std::chrono::seconds(30)))
        << "acknowledged " << producer.bytesHandled() << " of " << TOTAL << "; " << log.str();
    producer.stop();
    EXPECT_EQ(producer.bytesDropped(), 0u);
    EXPECT_EQ(producer.writeError(), "");
    expectWholeStream(reader.messages(TOTAL), TOTAL);
}

// Messages that cannot be delivered, because they time out while the brokers are away, the broker
// refuses them for good, or they are still queued when the flush at the end runs out, are counted
// as lost, logged and shown as the consumer's error; every byte of the stream is delivered, lost or
// flushed, none unaccounted.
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
        // Produce requests the brokers answer with this error, with the brokers up; with none,
        // the brokers are away.
        rd_kafka_resp_err_t refusal;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"timed out", "300", "512", std::chrono::seconds(5), true, RD_KAFKA_RESP_ERR_NO_ERROR,
         "delivery failed: Local: Message timed out"},
        {"unflushed at the stop", "300000", "4096", std::chrono::milliseconds(200), false, RD_KAFKA_RESP_ERR_NO_ERROR,
         "delivery failed: Local: Purged"},
        {"refused by the broker", "300000", "512", std::chrono::seconds(5), true,
         RD_KAFKA_RESP_ERR_TOPIC_AUTHORIZATION_FAILED, "Broker: Topic authorization failed"},
    };
    constexpr std::uint64_t TOTAL = MIB;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MockCluster cluster(TOPIC, PARTITION + 1);
        if (c.refusal == RD_KAFKA_RESP_ERR_NO_ERROR) {
            cluster.setAllBrokers(false);
        } else {
            cluster.refuseProduceRequests(c.refusal);
        }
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
        // A refusal the client learnt of before the message left (with the topic's metadata) comes
        // from produce(), one the broker sent back from the delivery report: both are the same loss.
        const auto errorLine = [&] {
            std::istringstream lines(log.str());
            for (std::string line; std::getline(lines, line);) {
                if (line.rfind("### KafkaProducer0: ", 0) == 0 && line.find(c.error) != std::string::npos) {
                    return true;
                }
            }
            return false;
        };
        EXPECT_TRUE(errorLine()) << log.str();
        EXPECT_NE(log.str().find("### KafkaProducer0: " + std::to_string(producer.bytesDropped()) + " B"),
                  std::string::npos)
            << log.str();
    }
}

}  // namespace
}  // namespace varek::test
