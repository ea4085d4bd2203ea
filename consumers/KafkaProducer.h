#pragma once
// Hands one receiver's ring to a Kafka topic partition: the stream's bytes, unchanged, in messages
// of a set size, all to one partition so that their order holds. Each message carries the run, the
// stream and the stream offset of its first byte as headers (see the README), so a reader can put
// the bytes back in order and see a gap.
//
// Ring release. Under the hold policy a message points into the ring (no RD_KAFKA_MSG_F_COPY): its
// bytes stay lent until its delivery report, and go back to the ring in stream order. The ring
// then holds what the producer's bounded queue holds (a few messages by default), which the hold
// policy allows. Under drop and detach the bytes are copied into the producer and released at once,
// so that a broker that holds back never holds the ring of a consumer that promises to let go. The
// promise stays lossless because the queue is bounded: a broker that is away fills it, produce()
// is refused, and the ring is held until its full rule applies. A message that fails for good is
// counted as lost, logged and becomes the consumer's write error.
//
// Main thread: construct, hasError(), start(), stop(), delete. run() is the consumer thread and the
// only one that produces and polls (delivery reports run on it). Counters, artifacts() and
// writeError() may be read by any thread.

#include "consumers/DataConsumer.h"
#include "net/Status.h"

#include <librdkafka/rdkafka.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace varek {

struct KafkaSettings {
    std::string topic;
    std::int32_t partition = 0;
    std::uint64_t messageSize = 0;
    // Properties as the pipeline gives them: the names KafkaProperties allows (librdkafka's, and
    // its password file), with file locations inside filesDirectory.
    std::map<std::string, std::string> properties;
    // The directory the operator set aside for Kafka's files (CA, certificates, keys, password);
    // empty for none, when no property may name a file.
    std::filesystem::path filesDirectory;
    std::uint32_t run = 0;
    std::uint32_t stream = 0;
    // How long the messages still queued at the end get to reach the broker.
    std::chrono::milliseconds flushTimeout = std::chrono::seconds(5);
};

class KafkaProducer : public DataConsumer {
public:
    KafkaProducer(KafkaSettings settings, StreamSource* receiver, std::ostream& log);
    ~KafkaProducer() override;

    int consumerType() override;
    // "kafka:TOPIC[PARTITION]".
    std::vector<std::string> artifacts() const override;
    // Counts as dropped: bytes of messages that failed for good (or were still unsent when the
    // flush ran out).
    std::string writeError() const override;
    // Bytes the producer has taken so far, delivered or not yet.
    std::uint64_t bytesProduced() const { return m_produced.load(std::memory_order_relaxed); }
    std::uint64_t messagesDelivered() const { return m_delivered.load(std::memory_order_relaxed); }
    std::uint64_t messagesLost() const { return m_lostMessages.load(std::memory_order_relaxed); }

    // Invalid-argument, with the reason, when the settings cannot be used (topic, partition,
    // message size, a property the allow-list or librdkafka refuses). Contacts no broker.
    static varek::Status checkSettings(const KafkaSettings& settings);
    // The refusal of the properties (a name the allow-list lacks, a value out of bounds, a file
    // outside the Kafka files directory): the first part of checkSettings().
    static varek::Status checkProperties(const KafkaSettings& settings);
    // Whether librdkafka's property would be a secret (a password, a key's secret): such values
    // are never logged.
    static bool secretProperty(const std::string& name);
    // The properties as they may be logged: secret values replaced by "***".
    static std::string loggable(const std::map<std::string, std::string>& properties);

    static constexpr int CONSUMER_TYPE = 5;
    // Room above the payload for the message's headers and the record batch's framing; the
    // producer's message.max.bytes (and the topic's max.message.bytes) must leave this much.
    static constexpr std::uint64_t FRAMING = 512;
    // What a stock broker takes per record batch: a default of a whole mebibyte would fail for
    // good on every message there.
    static constexpr std::uint64_t STOCK_BROKER_LIMIT = 1048588;
    static constexpr std::uint64_t DEFAULT_MESSAGE = STOCK_BROKER_LIMIT - FRAMING;
    static constexpr std::uint64_t MAX_MESSAGE = 64 * 1048576;
    // Messages the producer may hold unacknowledged by default, so the memory a broker that is
    // away can hold is bounded; queue.buffering.max.kbytes in the properties overrides it, up to
    // this many messages of the largest size.
    static constexpr std::uint64_t QUEUED_MESSAGES = 8;
    static constexpr std::size_t MAX_TOPIC = 249;
    // Header names and sizes; values are big-endian, as Kafka's own integers.
    static constexpr const char* HEADER_RUN = "vorqi.run";        // 4 bytes
    static constexpr const char* HEADER_STREAM = "vorqi.stream";  // 4 bytes
    static constexpr const char* HEADER_OFFSET = "vorqi.offset";  // 8 bytes

protected:
    std::uint64_t deliver(std::span<const char> span) override;
    void chores() override;
    void finish() override;
    std::string threadName() const override;

private:
    struct HandleDeleter {
        void operator()(rd_kafka_t* handle) const { rd_kafka_destroy(handle); }
    };
    struct ConfDeleter {
        void operator()(rd_kafka_conf_t* conf) const { rd_kafka_conf_destroy(conf); }
    };
    using Conf = std::unique_ptr<rd_kafka_conf_t, ConfDeleter>;

    // The configuration as the producer takes it, or none with `why` set.
    static Conf buildConf(const KafkaSettings& settings, std::string& why);
    static void onDelivery(rd_kafka_t* handle, const rd_kafka_message_t* message, void* opaque);
    static void onError(rd_kafka_t* handle, int error, const char* reason, void* opaque);
    static void onLog(const rd_kafka_t* handle, int level, const char* facility, const char* text);

    // Produces the first n bytes of `from` as one message, waiting while the producer's queue is
    // full; whether it was taken. Consumer thread only.
    bool produce(const char* from, std::uint64_t n);
    void delivered(const rd_kafka_message_t& message);
    void reportFailure(const std::string& text);
    // At the end: what the flush could not deliver in time is purged and counted as lost.
    void flushOrPurge();
    // Gives the ring the messages librdkafka has let go of, oldest first, up to the first it holds.
    void giveBackReported();

    // A message produced from the ring, until its delivery report.
    struct Loan {
        std::uint64_t bytes = 0;
        bool reported = false;
    };

    const KafkaSettings m_settings;
    const std::string m_threadName;
    std::unique_ptr<rd_kafka_t, HandleDeleter> m_handle;
    // The stream offset of the next message; written by the consumer thread alone.
    std::atomic<std::uint64_t> m_produced{0};
    std::atomic<std::uint64_t> m_delivered{0};
    std::atomic<std::uint64_t> m_lostMessages{0};
    // Consumer thread only (delivery reports run on it): the messages lent, oldest first, and the
    // number of the oldest, which its message carries as its opaque value.
    std::deque<Loan> m_loans;
    std::uint64_t m_firstLoan = 0;
};

}  // namespace varek
