#include "consumers/KafkaProducer.h"

#include "consumers/KafkaProperties.h"

#include <syslog.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>

namespace varek {

namespace {

// How long the consumer sleeps at most: delivery reports are served this often while idle.
constexpr auto IDLE_WAIT = std::chrono::milliseconds(2);
// A message smaller than the message size waits this long for more of the stream, so that a
// steady stream goes out in whole messages and a slow one still goes out soon.
constexpr auto HOLD_BACK = std::chrono::milliseconds(20);
// How long a refused produce() waits for delivery reports before it tries again, so that stop()
// is seen while the broker holds back.
constexpr int QUEUE_FULL_WAIT_MS = 100;
// Purged messages report at the next polls; they are served for this long at most.
constexpr auto PURGE_REPORTS = std::chrono::seconds(2);
constexpr int PURGE_POLL_MS = 10;
constexpr std::size_t ERROR_TEXT = 512;
constexpr std::uint64_t KIB = 1024;

// Byte i, counted from the low end, lands at index N - 1 - i: bigEndian<4>(258) gives 0, 0, 1, 2.
// N must not exceed 8, or the shift would reach the width of the value.
template <std::size_t N> std::array<unsigned char, N> bigEndian(std::uint64_t value)
{
    std::array<unsigned char, N> bytes{};
    for (std::size_t i = 0; i < N; ++i) {
        bytes[N - 1 - i] = static_cast<unsigned char>(value >> (8 * i));
    }
    return bytes;
}

bool validTopic(const std::string& topic)
{
    if (topic.empty() || topic.size() > KafkaProducer::MAX_TOPIC || topic == "." || topic == "..") {
        return false;
    }
    return std::all_of(topic.begin(), topic.end(), [](char c) {
        // isalnum() is undefined for a negative char, which a byte above 127 can be, hence the
        // cast.
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '_' || c == '-';
    });
}

}  // namespace

KafkaProducer::KafkaProducer(KafkaSettings settings, StreamSource* receiver, std::ostream& log)
    : DataConsumer(receiver, log)
    , m_settings(std::move(settings))
    , m_threadName("kafka" + (m_stream != nullptr ? std::to_string(m_stream->id()) : ""))
{
    m_name = "KafkaProducer" + (m_stream != nullptr ? std::to_string(m_stream->id()) : "");
    setPacing({m_settings.messageSize, HOLD_BACK, 0, IDLE_WAIT});
    setLends(true);
    if (!m_errorText.empty()) {
        return;
    }
    m_errorText = checkSettings(m_settings).message();
    Conf conf;
    if (m_errorText.empty()) {
        conf = buildConf(m_settings, m_errorText);
    }
    if (conf) {
        rd_kafka_conf_set_opaque(conf.get(), this);
        std::array<char, ERROR_TEXT> why{};
        // rd_kafka_new() owns the configuration from its success on.
        m_handle.reset(rd_kafka_new(RD_KAFKA_PRODUCER, conf.get(), why.data(), why.size()));
        if (m_handle) {
            conf.release();
            // Its log lines then come out of rd_kafka_poll() on the consumer thread, the only
            // writer of the log once started.
            rd_kafka_set_log_queue(m_handle.get(), nullptr);
        } else {
            m_errorText = std::string("cannot make the producer: ") + why.data();
        }
    }
    if (!m_errorText.empty()) {
        m_running = false;
        return;
    }
    m_log << m_name << " -> " << m_settings.topic << "[" << m_settings.partition << "] (messages of "
          << m_settings.messageSize << " B) with " << loggable(m_settings.properties) << std::endl;
}

KafkaProducer::~KafkaProducer()
{
    // Called here and not left to the base destructor: run() uses m_handle and m_settings, and
    // these members are already destroyed when the base destructor begins.
    DataConsumer::stop();
}

int KafkaProducer::consumerType()
{
    return CONSUMER_TYPE;
}

// Looks for telltale words anywhere in the lower-cased name, so it also covers names the table
// lacks. "ssl.key.password" matches "password"; "ssl.key.location" matches nothing, and its path
// is logged as it is.
bool KafkaProducer::secretProperty(const std::string& name)
{
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const char* word : {"password", "secret", "sasl.jaas", "ssl.key.pem", "ssl_key", "token"}) {
        if (lower.find(word) != std::string::npos) {
            return true;
        }
    }
    return false;
}

std::string KafkaProducer::loggable(const std::map<std::string, std::string>& properties)
{
    std::string out;
    for (const auto& [name, value] : properties) {
        out += (out.empty() ? "" : ", ") + name + "=" + (secretProperty(name) ? "***" : value);
    }
    return out.empty() ? "no properties" : out;
}

varek::Status KafkaProducer::checkSettings(const KafkaSettings& settings)
{
    if (!validTopic(settings.topic)) {
        return varek::invalidArgument("topic \"" + settings.topic.substr(0, 64) + "\" is not 1 to " +
                                      std::to_string(MAX_TOPIC) + " of the characters a-z, A-Z, 0-9, '.', '_', '-'");
    }
    if (settings.partition < 0) {
        return varek::invalidArgument("partition " + std::to_string(settings.partition) + " is below 0");
    }
    if (settings.messageSize == 0 || settings.messageSize > MAX_MESSAGE) {
        return varek::invalidArgument("message size " + std::to_string(settings.messageSize) + " is not 1 to " +
                                      std::to_string(MAX_MESSAGE));
    }
    if (varek::Status properties = checkProperties(settings); !properties.ok()) {
        return properties;
    }
    const auto servers = settings.properties.find("bootstrap.servers");
    if (servers == settings.properties.end() || servers->second.empty()) {
        return varek::invalidArgument("property bootstrap.servers is missing");
    }
    const auto limit = settings.properties.find("message.max.bytes");
    if (limit != settings.properties.end()) {
        const unsigned long long most = std::strtoull(limit->second.c_str(), nullptr, 10);
        if (most < settings.messageSize + FRAMING) {
            return varek::invalidArgument("message size " + std::to_string(settings.messageSize) +
                                          " needs message.max.bytes of at least " +
                                          std::to_string(settings.messageSize + FRAMING) + ", not " +
                                          limit->second.substr(0, 16));
        }
    }
    std::string why;
    buildConf(settings, why);
    return why.empty() ? varek::Status() : varek::invalidArgument(why);
}

varek::Status KafkaProducer::checkProperties(const KafkaSettings& settings)
{
    return KafkaProperties::resolve(settings.properties, settings.filesDirectory).status();
}

KafkaProducer::Conf KafkaProducer::buildConf(const KafkaSettings& settings, std::string& why)
{
    // Resolved again, not taken from the check: the files may have changed since.
    const auto properties = KafkaProperties::resolve(settings.properties, settings.filesDirectory);
    if (!properties.ok()) {
        why = properties.status().message();
        return nullptr;
    }
    Conf conf(rd_kafka_conf_new());
    std::array<char, ERROR_TEXT> text{};
    const auto set = [&](const std::string& name, const std::string& value) {
        if (rd_kafka_conf_set(conf.get(), name.c_str(), value.c_str(), text.data(), text.size()) == RD_KAFKA_CONF_OK) {
            return true;
        }
        // librdkafka's text may quote the value.
        why = "property " + name.substr(0, 64) + ": " + (secretProperty(name) ? "refused" : text.data());
        return false;
    };
    const std::uint64_t queued = QUEUED_MESSAGES * (settings.messageSize + FRAMING);
    const std::map<std::string, std::string> defaults = {
        {"message.max.bytes", std::to_string(std::max<std::uint64_t>(settings.messageSize + FRAMING, 1000000))},
        {"queue.buffering.max.kbytes", std::to_string((queued + KIB - 1) / KIB)},
        {"linger.ms", "5"},
    };
    const std::map<std::string, std::string> forced = {
        {"enable.idempotence", "true"},
        {"acks", "all"},
        // Its log lines go to the consumer's log, on the consumer thread (see the constructor).
        {"log.queue", "true"},
    };
    for (const auto* taken : {&defaults, &*properties, &forced}) {
        for (const auto& [name, value] : *taken) {
            if (!set(name, value)) {
                return nullptr;
            }
        }
    }
    rd_kafka_conf_set_dr_msg_cb(conf.get(), &KafkaProducer::onDelivery);
    rd_kafka_conf_set_error_cb(conf.get(), &KafkaProducer::onError);
    rd_kafka_conf_set_log_cb(conf.get(), &KafkaProducer::onLog);
    return conf;
}

std::vector<std::string> KafkaProducer::artifacts() const
{
    if (!m_handle) {
        return {};
    }
    return {"kafka:" + m_settings.topic + "[" + std::to_string(m_settings.partition) + "]"};
}

std::string KafkaProducer::writeError() const
{
    return deliveryError();
}

std::string KafkaProducer::threadName() const
{
    return m_threadName;
}

void KafkaProducer::chores()
{
    rd_kafka_poll(m_handle.get(), 0);
}

std::uint64_t KafkaProducer::deliver(std::span<const char> span)
{
    const std::uint64_t n = std::min<std::uint64_t>(span.size(), m_settings.messageSize);
    if (!produce(span.data(), n)) {
        return 0;
    }
    m_produced.fetch_add(n, std::memory_order_relaxed);
    return n;
}

void KafkaProducer::finish()
{
    flushOrPurge();
    m_log << m_name << ": delivered " << messagesDelivered() << " messages (" << bytesHandled() << " B), lost "
          << messagesLost() << " messages (" << bytesDropped() << " B)" << std::endl;
    if (messagesLost() != 0) {
        m_log << "### " << m_name << ": " << bytesDropped() << " B of the stream did not reach " << m_settings.topic
              << "[" << m_settings.partition << "]" << std::endl;
    }
}

bool KafkaProducer::produce(const char* from, std::uint64_t n)
{
    const auto run = bigEndian<4>(m_settings.run);
    const auto stream = bigEndian<4>(m_settings.stream);
    const auto offset = bigEndian<8>(streamOffset());
    const bool lends = lending();
    // The message's number among the loans, or none when librdkafka takes a copy.
    void* const loan =
        lends ? reinterpret_cast<void*>(static_cast<std::uintptr_t>(m_firstLoan + m_loans.size())) : nullptr;
    while (keepGoing() && !m_flushing) {
        const rd_kafka_resp_err_t error = rd_kafka_producev(
            m_handle.get(), RD_KAFKA_V_TOPIC(m_settings.topic.c_str()), RD_KAFKA_V_PARTITION(m_settings.partition),
            RD_KAFKA_V_MSGFLAGS(lends ? 0 : RD_KAFKA_MSG_F_COPY), RD_KAFKA_V_VALUE(const_cast<char*>(from), n),
            RD_KAFKA_V_OPAQUE(loan), RD_KAFKA_V_HEADER(HEADER_RUN, run.data(), static_cast<ssize_t>(run.size())),
            RD_KAFKA_V_HEADER(HEADER_STREAM, stream.data(), static_cast<ssize_t>(stream.size())),
            RD_KAFKA_V_HEADER(HEADER_OFFSET, offset.data(), static_cast<ssize_t>(offset.size())), RD_KAFKA_V_END);
        if (error == RD_KAFKA_RESP_ERR_NO_ERROR) {
            if (lends) {
                m_loans.push_back({n, false});
            }
            return true;
        }
        if (error != RD_KAFKA_RESP_ERR__QUEUE_FULL) {
            reportFailure(std::string("produce(): ") + rd_kafka_err2str(error));
            return false;
        }
        // A consumer that may let go waits on the ring between offers, as the ZeroMQ kinds do, so
        // that it sees its lag as the stream moves on: waiting for the broker here, a fast stream
        // filled the ring before the lag was looked at again.
        if (lagPolicy() != LagPolicy::hold) {
            return false;
        }
        // The bounded queue is full: the broker holds back, and so does the ring.
        rd_kafka_poll(m_handle.get(), QUEUE_FULL_WAIT_MS);
    }
    return false;
}

void KafkaProducer::onDelivery(rd_kafka_t*, const rd_kafka_message_t* message, void* opaque)
{
    static_cast<KafkaProducer*>(opaque)->delivered(*message);
}

void KafkaProducer::delivered(const rd_kafka_message_t& message)
{
    if (message.err == RD_KAFKA_RESP_ERR_NO_ERROR) {
        m_delivered.fetch_add(1, std::memory_order_relaxed);
        m_bytesHandled += message.len;
    } else {
        m_lostMessages.fetch_add(1, std::memory_order_relaxed);
        m_bytesDropped.fetch_add(message.len, std::memory_order_relaxed);
        reportFailure(std::string("delivery failed: ") + rd_kafka_err2str(message.err));
    }
    if (m_loans.empty()) {
        return;
    }
    // Delivered or failed for good, librdkafka has let go of the message's bytes.
    const std::uint64_t index =
        static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(message._private)) - m_firstLoan;
    if (index < m_loans.size()) {
        m_loans[index].reported = true;
    }
    giveBackReported();
}

void KafkaProducer::giveBackReported()
{
    std::uint64_t bytes = 0;
    while (!m_loans.empty() && m_loans.front().reported) {
        bytes += m_loans.front().bytes;
        m_loans.pop_front();
        ++m_firstLoan;
    }
    if (bytes != 0) {
        giveBack(bytes);
    }
}

void KafkaProducer::onError(rd_kafka_t* handle, int error, const char* reason, void* opaque)
{
    // Other errors are passing (a broker away): librdkafka retries, and the queue's bound holds
    // the ring meanwhile.
    if (error != RD_KAFKA_RESP_ERR__FATAL) {
        return;
    }
    std::array<char, ERROR_TEXT> text{};
    // The error code only says that something fatal happened; the cause has to be fetched from the
    // handle. The callback's own reason stands in when that text is empty.
    rd_kafka_fatal_error(handle, text.data(), text.size());
    static_cast<KafkaProducer*>(opaque)->reportFailure(std::string("fatal: ") + (text[0] != 0 ? text.data() : reason));
}

void KafkaProducer::onLog(const rd_kafka_t* handle, int level, const char* facility, const char* text)
{
    // Syslog levels grow as they matter less, so this drops notice, info and debug lines.
    if (level > LOG_WARNING) {
        return;
    }
    // The log callback gets no opaque argument, unlike the other two, so the object is fetched
    // from the handle.
    auto* self = static_cast<KafkaProducer*>(rd_kafka_opaque(handle));
    self->m_log << self->m_name << " librdkafka " << facility << ": " << text << std::endl;
}

void KafkaProducer::reportFailure(const std::string& text)
{
    stopDelivery(m_name + ": " + text, m_name + ": " + text);
}

void KafkaProducer::flushOrPurge()
{
    rd_kafka_flush(m_handle.get(), static_cast<int>(m_settings.flushTimeout.count()));
    if (rd_kafka_outq_len(m_handle.get()) == 0) {
        return;
    }
    // What is still queued or in flight reports as purged, and counts as lost.
    rd_kafka_purge(m_handle.get(), RD_KAFKA_PURGE_F_QUEUE | RD_KAFKA_PURGE_F_INFLIGHT);
    const auto deadline = std::chrono::steady_clock::now() + PURGE_REPORTS;
    while (rd_kafka_outq_len(m_handle.get()) > 0 && std::chrono::steady_clock::now() < deadline) {
        rd_kafka_poll(m_handle.get(), PURGE_POLL_MS);
    }
}

}  // namespace varek
