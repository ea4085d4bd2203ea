#include "consumers/ZmqConsumer.h"


#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>

namespace varek {

namespace {

constexpr const char* TCP_PREFIX = "tcp://";
constexpr unsigned long MAX_PORT = 65535;
// How long the consumer sleeps at most: a preview reads its viewers' subscriptions this often.
constexpr auto IDLE_WAIT = std::chrono::milliseconds(2);
// A chunk smaller than the chunk size waits this long for more of the stream, so that a steady
// stream goes out in whole chunks and a slow one still goes out soon.
constexpr auto HOLD_BACK = std::chrono::milliseconds(20);
// A lossless send waits this long at most, so that stop() is seen while peers hold back.
constexpr int SEND_WAIT_MS = 100;
// Chunks still queued at the end of a lossless run get this long to reach the workers.
constexpr int PUSH_LINGER_MS = 2000;
// ZeroMQ's timers are coarse: a context that ended this close to the linger waited it out.
constexpr int LINGER_SLACK_MS = 50;
// How long the guard may take to see a closed socket go, beyond its linger.
constexpr int GONE_SLACK_MS = 1000;
constexpr std::size_t SUBSCRIPTION_BYTES = 256;
// At the end, a consumer still waiting for ZeroMQ to let go of the ring's bytes says so this often.
constexpr auto LOAN_WAIT_LINE = std::chrono::seconds(5);

}  // namespace

ZmqConsumer::ZmqConsumer(int socketType, bool lossless, const std::string& name, const std::string& threadName,
                         ZmqSettings settings, StreamSource* receiver, std::ostream& log)
    : DataConsumer(receiver, log)
    , m_settings(std::move(settings))
    , m_lossless(lossless)
    , m_socketType(socketType)
    , m_threadName(threadName + (m_stream != nullptr ? std::to_string(m_stream->id()) : ""))
    , m_context(m_settings.context != nullptr ? m_settings.context : ZmqContext::standard())
{
    m_name = name + (m_stream != nullptr ? std::to_string(m_stream->id()) : "");
    setPacing({m_settings.chunkSize, HOLD_BACK, 0, IDLE_WAIT});
    m_loans = std::make_unique<Loan[]>(MAX_LOANS);
    for (std::size_t i = 0; i < MAX_LOANS; ++i) {
        m_loans[i].owner = this;
    }
    setLends(true);
    if (m_stream != nullptr) {
        m_viewersMayHold = m_stream->size() / VIEWERS_RING_SHARE;
    }
    if (!m_errorText.empty()) {
        return;
    }
    m_errorText = checkSettings(m_settings).message();
    if (m_errorText.empty()) {
        m_errorText = bind(m_settings.endpoint);
    }
    if (!m_errorText.empty()) {
        m_running = false;
        return;
    }
    m_log << m_name << " @ " << m_bound << " (chunks of " << m_settings.chunkSize << " B)" << std::endl;
    if (!onLoopback(m_settings.endpoint)) {
        m_log << "### Warning: " << m_name << " binds " << m_bound << " beyond loopback: "
              << (m_context->curve() ? "anyone who reaches it can try to connect; CURVE admits the allowed keys only"
                                     : "anyone who reaches it can connect and take the stream (no CURVE)")
              << std::endl;
    }
}

ZmqConsumer::~ZmqConsumer()
{
    DataConsumer::stop();
    if (m_socket) {
        closeSocket();
    }
}

bool ZmqConsumer::onLoopback(const std::string& endpoint)
{
    const std::size_t begin = std::string(TCP_PREFIX).size();
    const std::size_t colon = endpoint.rfind(':');
    if (endpoint.rfind(TCP_PREFIX, 0) != 0 || colon == std::string::npos || colon < begin) {
        return false;
    }
    std::string host = endpoint.substr(begin, colon - begin);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    if (host == "localhost" || host == "lo") {
        return true;
    }
    in_addr v4{};
    if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
        return (ntohl(v4.s_addr) >> 24) == 127;
    }
    in6_addr v6{};
    if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
        return IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
    }
    return false;
}

varek::Status ZmqConsumer::checkSettings(const ZmqSettings& settings)
{
    const std::string& endpoint = settings.endpoint;
    if (endpoint.rfind(TCP_PREFIX, 0) != 0 || endpoint.find(':', std::string(TCP_PREFIX).size()) == std::string::npos) {
        return varek::invalidArgument("endpoint \"" + endpoint.substr(0, 64) + "\" is not of the form tcp://HOST:PORT");
    }
    const std::string port = endpoint.substr(endpoint.rfind(':') + 1);
    const bool digits = !port.empty() && port.size() <= 5 &&
                        std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (port != "*" && (!digits || std::stoul(port) == 0 || std::stoul(port) > MAX_PORT)) {
        return varek::invalidArgument("endpoint \"" + endpoint.substr(0, 64) + "\" has no port of 1 to 65535 or *");
    }
    if (!settings.allowPublic && !onLoopback(endpoint)) {
        return varek::invalidArgument("endpoint \"" + endpoint.substr(0, 64) +
                                      "\" is not on loopback; vorqid binds other addresses only with --zmq-public");
    }
    if (settings.chunkSize == 0 || settings.chunkSize > MAX_CHUNK) {
        return varek::invalidArgument("chunk size " + std::to_string(settings.chunkSize) + " is not 1 to " + std::to_string(MAX_CHUNK));
    }
    if (settings.highWaterMark < 0 || settings.highWaterMark > MAX_HIGH_WATER_MARK) {
        return varek::invalidArgument("high-water mark " + std::to_string(settings.highWaterMark) + " is not 0 to " +
               std::to_string(MAX_HIGH_WATER_MARK));
    }
    return {};
}

varek::Status ZmqConsumer::checkBind(const ZmqSettings& settings)
{
    const std::shared_ptr<ZmqContext> context = settings.context != nullptr ? settings.context : ZmqContext::standard();
    try {
        zmq::socket_t probe(context->context(), zmq::socket_type::push);
        probe.set(zmq::sockopt::linger, 0);
        probe.bind(settings.endpoint);
    } catch (const zmq::error_t& e) {
        return varek::unavailable("cannot bind " + settings.endpoint.substr(0, 64) + ": " + e.what());
    }
    return {};
}

std::string ZmqConsumer::bind(const std::string& endpoint)
{
    try {
        m_socket = zmq::socket_t(m_context->context(), m_socketType);
        m_guardId = m_context->guard(m_socket);
        const int mark = m_settings.highWaterMark != 0 ? m_settings.highWaterMark : DEFAULT_HIGH_WATER_MARK;
        m_socket.set(zmq::sockopt::sndhwm, mark);
        m_socket.set(zmq::sockopt::linger, m_lossless ? PUSH_LINGER_MS : 0);
        m_socket.set(zmq::sockopt::sndtimeo, SEND_WAIT_MS);
        m_socket.bind(endpoint);
        // Read by any thread: set once, and a rebind takes the same endpoint.
        if (m_bound.empty()) {
            m_bound = m_socket.get(zmq::sockopt::last_endpoint);
        }
    } catch (const zmq::error_t& e) {
        return "cannot bind " + endpoint.substr(0, 64) + ": " + e.what();
    }
    return "";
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

std::string ZmqConsumer::threadName() const
{
    return m_threadName;
}

void ZmqConsumer::chores()
{
    if (!m_lossless) {
        discardIncoming();
    }
    if (m_loansOut != 0) {
        giveBackFreed();
    }
}

void ZmqConsumer::finish()
{
    m_log << m_name << ": sent " << chunksSent() << " chunks (" << bytesHandled() << " B), dropped "
          << chunksDropped() << " chunks (" << bytesDropped() << " B)" << std::endl;
    closeSocket();
    awaitLoans();
}

void ZmqConsumer::letGo(void*, void* hint)
{
    Loan& loan = *static_cast<Loan*>(hint);
    // The wake-up first: once `freed` is set, the consumer may end and take the stream with it.
    loan.owner->m_stream->wakeReaders();
    loan.freed.store(true, std::memory_order_release);
}

void ZmqConsumer::giveBackFreed()
{
    std::uint64_t bytes = 0;
    while (m_loansOut != 0) {
        Loan& loan = m_loans[m_firstLoan % MAX_LOANS];
        if (!loan.freed.load(std::memory_order_acquire)) {
            break;
        }
        bytes += loan.bytes;
        ++m_firstLoan;
        --m_loansOut;
    }
    if (bytes != 0) {
        giveBack(bytes);
    }
}

void ZmqConsumer::awaitLoans()
{
    auto nextLine = std::chrono::steady_clock::now() + LOAN_WAIT_LINE;
    for (giveBackFreed(); m_loansOut != 0; giveBackFreed()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= nextLine) {
            m_log << "### " << m_name << ": ZeroMQ still holds " << m_loansOut
                  << " chunks of the ring after the socket closed; waiting for it to let go" << std::endl;
            nextLine = now + LOAN_WAIT_LINE;
        }
        // Bounded: a free function's wake-up may come just before it marks its loan freed.
        waitForWake(now + IDLE_WAIT);
    }
}

void ZmqConsumer::closeSocket()
{
    const auto begin = std::chrono::steady_clock::now();
    m_socket.close();
    if (m_guardId == 0) {
        return;
    }
    // The socket is gone once its queued chunks have left or its linger ran out.
    const bool gone =
        m_context->awaitGone(m_guardId, std::chrono::milliseconds((m_lossless ? PUSH_LINGER_MS : 0) + GONE_SLACK_MS));
    const auto waited = std::chrono::steady_clock::now() - begin;
    // Only a linger that ran out keeps the socket this long.
    if (!m_lossless || (gone && waited < std::chrono::milliseconds(PUSH_LINGER_MS - LINGER_SLACK_MS))) {
        return;
    }
    const std::string text = m_name + ": peers had not taken every chunk " + std::to_string(PUSH_LINGER_MS) +
                             " ms after the end; the chunks still queued for them were discarded";
    keepDeliveryError(text);
    m_log << "### " << text << std::endl;
}

std::uint64_t ZmqConsumer::deliver(std::span<const char> span)
{
    const std::uint64_t n = std::min<std::uint64_t>(span.size(), m_settings.chunkSize);
    if (lending() && !m_lossless) {
        return preview(span.data(), n);
    }
    if (lending() && m_loansOut == MAX_LOANS) {
        giveBackFreed();
        if (m_loansOut == MAX_LOANS) {
            // The loop waits for the stream's wake-up, which the next free function rings.
            return 0;
        }
    }
    while (keepGoing() && !m_flushing) {
        if (offer(span.data(), n)) {
            m_chunksSent.fetch_add(1, std::memory_order_relaxed);
            m_bytesHandled += n;
            return n;
        }
        if (!waits()) {
            m_chunksDropped.fetch_add(1, std::memory_order_relaxed);
            m_bytesDropped.fetch_add(n, std::memory_order_relaxed);
            return n;
        }
        // Any other policy waits on the ring between offers rather than in the socket, so that it
        // sees its lag as the stream moves on.
        if (lagPolicy() != LagPolicy::hold) {
            break;
        }
    }
    return 0;
}

// Everything a lending preview takes is lent, so it never refuses a chunk while it runs: what the
// socket does not take counts as dropped and goes back with the loans before it.
std::uint64_t ZmqConsumer::preview(const char* from, std::uint64_t n)
{
    if (m_flushing) {
        return 0;
    }
    if (!m_copying && (m_loansOut == MAX_LOANS || bytesLent() + n > m_viewersMayHold)) {
        giveBackFreed();
        if (m_loansOut == MAX_LOANS || bytesLent() + n > m_viewersMayHold) {
            letViewersGo();
        }
    }
    if (m_flushing) {
        return 0;
    }
    if (offer(from, n)) {
        m_chunksSent.fetch_add(1, std::memory_order_relaxed);
        m_bytesHandled += n;
    } else if (m_flushing) {
        return 0;
    } else {
        m_chunksDropped.fetch_add(1, std::memory_order_relaxed);
        m_bytesDropped.fetch_add(n, std::memory_order_relaxed);
        lendFreed(n);
    }
    return n;
}

// Closing the socket drops every viewer's queue, and with it every chunk ZeroMQ holds of the ring;
// the viewers connect again by themselves. Once one has held that much, a preview that lent again
// would soon hold the ring again: it copies from then on.
void ZmqConsumer::letViewersGo()
{
    m_log << "### Warning: " << m_name << ": its viewers held " << bytesLent()
          << " B of the ring; they are disconnected, and the preview copies its chunks from now on" << std::endl;
    closeSocket();
    awaitLoans();
    m_copying = true;
    if (const std::string error = bind(m_bound); !error.empty()) {
        stopDelivery(m_name + ": " + error, m_name + ": " + error);
    }
}

void ZmqConsumer::lendFreed(std::uint64_t n)
{
    Loan& loan = m_loans[(m_firstLoan + m_loansOut) % MAX_LOANS];
    loan.bytes = n;
    loan.freed.store(true, std::memory_order_relaxed);
    ++m_loansOut;
}

bool ZmqConsumer::offer(const char* from, std::uint64_t n)
{
    ZmqChunkHeader header;
    header.stream = m_settings.stream;
    header.run = m_settings.run;
    header.offset = streamOffset();
    header.length = static_cast<std::uint32_t>(n);
    const auto encoded = header.encode();
    // Blocking with the socket's timeout for a holding lossless kind; at once or not at all
    // otherwise.
    const zmq::send_flags wait = blocks() ? zmq::send_flags::none : zmq::send_flags::dontwait;
    try {
        if (!m_socket.send(zmq::const_buffer(encoded.data(), encoded.size()), wait | zmq::send_flags::sndmore)) {
            return false;
        }
        // The parts after a message's first are always taken: the high-water mark is met only by
        // a first part.
        sendBytes(from, n);
        return true;
    } catch (const zmq::error_t& e) {
        if (e.num() != EINTR) {
            reportSendFailure(e.what());
        }
        return false;
    }
}

void ZmqConsumer::sendBytes(const char* from, std::uint64_t n)
{
    if (!lending() || m_copying) {
        m_socket.send(zmq::const_buffer(from, n), zmq::send_flags::none);
        if (lending()) {
            lendFreed(n);
        }
        return;
    }
    Loan& loan = m_loans[(m_firstLoan + m_loansOut) % MAX_LOANS];
    loan.bytes = n;
    loan.freed.store(false, std::memory_order_relaxed);
    // A message that is not sent is closed here, and its free function marks the loan freed; the
    // loan is counted only once ZeroMQ has taken the chunk.
    zmq::message_t part(const_cast<char*>(from), n, &ZmqConsumer::letGo, &loan);
    m_socket.send(part, zmq::send_flags::none);
    ++m_loansOut;
}

bool ZmqConsumer::waits() const
{
    return m_lossless && lagPolicy() != LagPolicy::drop;
}

bool ZmqConsumer::blocks() const
{
    return m_lossless && lagPolicy() == LagPolicy::hold;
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
