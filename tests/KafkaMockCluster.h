#pragma once
// librdkafka's in-process cluster and a reader of one of its partitions, for tests of the Kafka
// consumer on its own and through vorqid: the cluster listens on loopback, so another process can
// produce to it too.

#include "consumers/KafkaProducer.h"
#include "tests/WaitFor.h"

#include <gtest/gtest.h>
#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace varek::test {

struct HandleDeleter {
    void operator()(rd_kafka_t* handle) const { rd_kafka_destroy(handle); }
};
using Handle = std::unique_ptr<rd_kafka_t, HandleDeleter>;

inline Handle makeHandle(rd_kafka_type_t type, const std::vector<std::pair<std::string, std::string>>& properties)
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
    static constexpr int BROKERS = 3;

    MockCluster(const std::string& topic, int partitions)
        : m_owner(makeHandle(RD_KAFKA_PRODUCER, {{"log_level", "0"}}))
        , m_cluster(rd_kafka_mock_cluster_new(m_owner.get(), BROKERS))
    {
        rd_kafka_mock_topic_create(m_cluster, topic.c_str(), partitions, 1);
    }
    ~MockCluster() { rd_kafka_mock_cluster_destroy(m_cluster); }
    MockCluster(const MockCluster&) = delete;
    MockCluster& operator=(const MockCluster&) = delete;

    std::string bootstraps() const { return rd_kafka_mock_cluster_bootstraps(m_cluster); }
    void setAllBrokers(bool up)
    {
        for (int id = 1; id <= BROKERS; ++id) {
            if (up) {
                rd_kafka_mock_broker_set_up(m_cluster, id);
            } else {
                rd_kafka_mock_broker_set_down(m_cluster, id);
            }
        }
    }

    // Every broker answers each request `milliseconds` late from now on: a broker that is there
    // but slow.
    void delayAllBrokers(int milliseconds)
    {
        for (int id = 1; id <= BROKERS; ++id) {
            rd_kafka_mock_broker_set_rtt(m_cluster, id, milliseconds);
        }
    }

    // Every produce request from now on is answered with `error`, far more than a stream of the
    // tests makes.
    void refuseProduceRequests(rd_kafka_resp_err_t error)
    {
        const std::vector<rd_kafka_resp_err_t> errors(PRODUCE_REFUSALS, error);
        rd_kafka_mock_push_request_errors_array(m_cluster, PRODUCE_API_KEY, errors.size(), errors.data());
    }

private:
    // Kafka's API key of a produce request.
    static constexpr std::int16_t PRODUCE_API_KEY = 0;
    static constexpr std::size_t PRODUCE_REFUSALS = 1000;

    Handle m_owner;
    rd_kafka_mock_cluster_t* m_cluster;
};

struct Message {
    std::optional<std::uint32_t> run;
    std::optional<std::uint32_t> stream;
    std::optional<std::uint64_t> offset;
    std::vector<std::byte> bytes;
};

inline std::optional<std::uint64_t> bigEndianHeader(rd_kafka_headers_t* headers, const char* name, std::size_t size)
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
// `extra` adds librdkafka properties of the reader's own (a shorter reconnect backoff for a test
// that takes the brokers down).
class PartitionReader {
public:
    PartitionReader(const MockCluster& cluster, const std::string& topic, std::int32_t partition,
                    const std::vector<std::pair<std::string, std::string>>& extra = {})
        : m_reader(makeHandle(RD_KAFKA_CONSUMER, readerProperties(cluster, extra)))
    {
        rd_kafka_topic_partition_list_t* assignment = rd_kafka_topic_partition_list_new(1);
        rd_kafka_topic_partition_list_add(assignment, topic.c_str(), partition)->offset = RD_KAFKA_OFFSET_BEGINNING;
        EXPECT_EQ(rd_kafka_assign(m_reader.get(), assignment), RD_KAFKA_RESP_ERR_NO_ERROR);
        rd_kafka_topic_partition_list_destroy(assignment);
        m_thread = std::thread([this] { read(); });
    }
    ~PartitionReader() { finish(); }
    PartitionReader(const PartitionReader&) = delete;
    PartitionReader& operator=(const PartitionReader&) = delete;

    // The payload bytes that have come so far.
    std::uint64_t bytes() const { return m_bytes.load(); }
    // Waits until `total` payload bytes have come (or 30 s went by), stops and returns them.
    std::vector<Message> messages(std::uint64_t total)
    {
        varek::test::waitFor([&] { return m_bytes.load() >= total; }, std::chrono::seconds(30));
        finish();
        return m_messages;
    }

private:
    static std::vector<std::pair<std::string, std::string>>
    readerProperties(const MockCluster& cluster, const std::vector<std::pair<std::string, std::string>>& extra)
    {
        std::vector<std::pair<std::string, std::string>> properties = {{"bootstrap.servers", cluster.bootstraps()},
                                                                       {"group.id", "vorqi-test"},
                                                                       {"enable.auto.commit", "false"},
                                                                       {"log_level", "0"}};
        properties.insert(properties.end(), extra.begin(), extra.end());
        return properties;
    }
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
                m.run = bigEndianHeader(headers, varek::KafkaProducer::HEADER_RUN, 4);
                m.stream = bigEndianHeader(headers, varek::KafkaProducer::HEADER_STREAM, 4);
                m.offset = bigEndianHeader(headers, varek::KafkaProducer::HEADER_OFFSET, 8);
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

}  // namespace varek::test
