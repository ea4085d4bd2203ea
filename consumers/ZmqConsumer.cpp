#include "ZmqConsumer.h"

#include "VarekReceiver.h"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <thread>

namespace varek {

namespace {

constexpr const char* TCP_PREFIX = "tcp://";
constexpr unsigned long MAX_PORT = 65535;
// How long an empty ring is left before it is looked at again.
constexpr auto EMPTY_POLL = std::chrono::milliseconds(2);
// A chunk smaller than the chunk size waits this many polls for more of the stream, so that a
// steady stream goes out in whole chunks and a slow one still goes out soon.
constexpr int HOLD_BACK_PASSES = 10;
// A lossless send waits this long at most, so that stop() is seen while peers hold back.
constexpr int SEND_WAIT_MS = 100;
// Chunks still queued at the end of a lossless run get this long to reach the workers.
constexpr int PUSH_LINGER_MS = 2000;
// ZeroMQ's timers are coarse: a context that ended this close to the linger waited it out.
constexpr int LINGER_SLACK_MS = 50;
constexpr std::size_t SUBSCRIPTION_BYTES = 256;

}  // namespace

ZmqConsumer::ZmqConsumer(int socketType, bool lossless, const std::string& name, const std::string& threadName,
                         ZmqSettings settings, VarekReceiver* receiver, std::ostream& log)
    : DataConsumer(receiver, log)
    , m_settings(std::move(settings))
    , m_lossless(lossless)
    , m_threadName(threadName + (receiver != nullptr ? std::to_string(receiver->id()) : ""))
{
    m_name = name + (m_receiver != nullptr ? std::to_string(m_receiver->id()) : "");
    if (!m_errorText.empty()) {
        return;
    }
    m_errorText = settingsProblem(m_settings);
    if (m_errorText.empty()) {
        bind(socketType);
    }
    if (!m_errorText.empty()) {
        m_running = false;
        return;
    }
    m_log << m_name << " @ " << m_bound << " (chunks of " << m_settings.chunkSize << " B)" << std::endl;
}

ZmqConsumer::~ZmqConsumer()
{
    DataConsumer::stop();
}

std::string ZmqConsumer::settingsProblem(const ZmqSettings& settings)
{
    const std::string& endpoint = settings.endpoint;
    if (endpoint.rfind(TCP_PREFIX, 0) != 0 || endpoint.find(':', std::string(TCP_PREFIX).size()) == std::string::npos) {
        return "endpoint \"" + endpoint.substr(0, 64) + "\" is not of the form tcp://HOST:PORT";
    }
    const std::string port = endpoint.substr(endpoint.rfind(':') + 1);
    const bool digits = !port.empty() && port.size() <= 5 &&
                        std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (port != "*" && (!digits || std::stoul(port) == 0 || std::stoul(port) > MAX_PORT)) {
        return "endpoint \"" + endpoint.substr(0, 64) + "\" has no port of 1 to 65535 or *";
    }
    if (settings.chunkSize == 0 || settings.chunkSize > MAX_CHUNK) {
        return "chunk size " + std::to_string(settings.chunkSize) + " is not 1 to " + std::to_string(MAX_CHUNK);
    }
    if (settings.highWaterMark < 0 || settings.highWaterMark > MAX_HIGH_WATER_MARK) {
        return "high-water mark " + std::to_string(settings.highWaterMark) + " is not 0 to " +
               std::to_string(MAX_HIGH_WATER_MARK);
    }
    return "";
}

std::string ZmqConsumer::bindProblem(const std::string& endpoint)
{
    try {
        zmq::context_t context(1);
        zmq::socket_t probe(context, zmq::socket_type::push);
        probe.set(zmq::sockopt::linger, 0);
        probe.bind(endpoint);
    } catch (const zmq::error_t& e) {
        return "cannot bind " + endpoint.substr(0, 64) + ": " + e.what();
    }
    return "";
}

void ZmqConsumer::bind(int socketType)
{
    try {
        m_socket = zmq::socket_t(m_context, socketType);
        if (socketType == ZMQ_XPUB) {
            // Refuse rather than drop a chunk that a viewer's queue cannot take, so it is counted.
            m_socket.set(zmq::sockopt::xpub_nodrop, 1);
        }
        const int mark = m_settings.highWaterMark != 0 ? m_settings.highWaterMark : DEFAULT_HIGH_WATER_MARK;
        m_socket.set(zmq::sockopt::sndhwm, mark);
        m_socket.set(zmq::sockopt::linger, m_lossless ? PUSH_LINGER_MS : 0);
        m_socket.set(zmq::sockopt::sndtimeo, SEND_WAIT_MS);
        m_socket.bind(m_settings.endpoint);
        m_bound = m_socket.get(zmq::sockopt::last_endpoint);
    } catch (const zmq::error_t& e) {
        m_errorText = "cannot bind " + m_settings.endpoint.substr(0, 64) + ": " + e.what();
    }
}

std::vector<std::string> ZmqConsumer::artifacts() const
{
    if (m_bound.empty()) {
        return {};
    }
    return {m_bound};
}

std::string ZmqConsumer::writeError() const
{
    return deliveryError();
}

void ZmqConsumer::run()
{
    if (m_receiver == nullptr) {
        m_running = false;
    } else {
        ::pthread_setname_np(::pthread_self(), m_threadName.c_str());
    }
    int idle = 0;
    while (m_running) {
        if (!m_lossless) {
            discardIncoming();
        }
        if (!m_receiver->hasData(m_reader)) {
            std::this_thread::sleep_for(EMPTY_POLL);
            continue;
        }
        const std::uint64_t available = m_receiver->bytesAvailable(m_reader);
        if (available < m_settings.chunkSize && ++idle < HOLD_BACK_PASSES) {
            std::this_thread::sleep_for(EMPTY_POLL);
            continue;
        }
        idle = 0;
        const std::uint64_t n = std::min(available, m_settings.chunkSize);
        if (m_flushing) {
            m_receiver->updateBytesConsumed(m_reader, n);
            m_bytesFlushed += n;
        } else {
            deliver(n);
        }
    }
    m_log << m_name << ": sent " << chunksSent() << " chunks (" << bytesHandled() << " B), dropped "
          << chunksDropped() << " chunks (" << bytesDropped() << " B)" << std::endl;
    m_socket.close();
    closeContext();
}

void ZmqConsumer::closeContext()
{
    const auto begin = std::chrono::steady_clock::now();
    m_context.close();
    const auto waited = std::chrono::steady_clock::now() - begin;
    // Only a linger that ran out keeps the context's end waiting this long.
    if (!m_lossless || waited < std::chrono::milliseconds(PUSH_LINGER_MS - LINGER_SLACK_MS)) {
        return;
    }
    const std::string text = m_name + ": peers had not taken every chunk " + std::to_string(PUSH_LINGER_MS) +
                             " ms after the end; the chunks still queued for them were discarded";
    keepDeliveryError(text);
    m_log << "### " << text << std::endl;
}

void ZmqConsumer::deliver(std::uint64_t n)
{
    while (m_running && !m_flushing) {
        if (offer(n)) {
            m_offset += n;
            m_chunksSent.fetch_add(1, std::memory_order_relaxed);
            m_bytesHandled += n;
            m_receiver->updateBytesConsumed(m_reader, n);
            return;
        }
        if (!m_lossless) {
            m_offset += n;
            m_chunksDropped.fetch_add(1, std::memory_order_relaxed);
            m_bytesDropped.fetch_add(n, std::memory_order_relaxed);
            m_receiver->updateBytesConsumed(m_reader, n);
            return;
        }
    }
}

bool ZmqConsumer::offer(std::uint64_t n)
{
    ZmqChunkHeader header;
    header.stream = m_settings.stream;
    header.run = m_settings.run;
    header.offset = m_offset;
    header.length = static_cast<std::uint32_t>(n);
    const auto encoded = header.encode();
    // Blocking with the socket's timeout when lossless; at once or not at all otherwise.
    const zmq::send_flags wait = m_lossless ? zmq::send_flags::none : zmq::send_flags::dontwait;
    try {
        if (!m_socket.send(zmq::const_buffer(encoded.data(), encoded.size()), wait | zmq::send_flags::sndmore)) {
            return false;
        }
        // The parts after a message's first are always taken: the high-water mark is met only by
        // a first part.
        m_socket.send(zmq::const_buffer(m_receiver->data(m_reader), n), zmq::send_flags::none);
        return true;
    } catch (const zmq::error_t& e) {
        if (e.num() != EINTR) {
            reportSendFailure(e.what());
        }
        return false;
    }
}

void ZmqConsumer::discardIncoming()
{
    std::array<char, SUBSCRIPTION_BYTES> buffer{};
    try {
        while (m_socket.recv(zmq::mutable_buffer(buffer.data(), buffer.size()), zmq::recv_flags::dontwait)) {
        }
    } catch (const zmq::error_t&) {
        // A socket that cannot even be read says so at its next send.
    }
}

void ZmqConsumer::reportSendFailure(const std::string& text)
{
    stopDelivery(m_name + " send(): \"" + text + "\"", m_name + ": send failed: " + text);
}

}  // namespace varek
