#include "DataSender.h"

#include "VarekReceiver.h"
#include "endpoint.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace varek {

namespace {

// When the ring holds too little to send, the sender sleeps about as long as the stream takes to
// bring PACE_BATCH bytes, within [MIN_PAUSE, MAX_PAUSE]. A fixed long pause let a fast stream pile
// up tens of megabytes between wakes, sent long after the receiver wrote them and read back from
// memory rather than from the cache; a fixed short one woke a slow or idle stream a thousand times
// a second for nothing.
constexpr std::uint64_t PACE_BATCH = 1 << 20;
constexpr std::chrono::microseconds MIN_PAUSE{1000};
constexpr std::chrono::microseconds MAX_PAUSE{20000};
constexpr std::uint64_t WORD_MASK = ~std::uint64_t{7};
constexpr int SENDER_CONSUMER_TYPE = 1;

// Errors with which the kernel refuses an offloaded send (no checksum offload on the device,
// a segment too large for the path); one datagram per send still works then.
bool offloadRefused(int error)
{
    return error == EIO || error == EINVAL || error == EOPNOTSUPP || error == EMSGSIZE;
}

// The next pause, from the last one and what the stream brought meanwhile.
std::chrono::microseconds nextPause(std::chrono::microseconds pause, std::uint64_t taken)
{
    if (taken == 0) {
        return std::min(pause * 2, MAX_PAUSE);
    }
    const auto scaled = static_cast<std::uint64_t>(pause.count()) * PACE_BATCH / taken;
    return std::clamp(std::chrono::microseconds(static_cast<std::int64_t>(std::min<std::uint64_t>(
                          scaled, static_cast<std::uint64_t>(MAX_PAUSE.count())))),
                      MIN_PAUSE, MAX_PAUSE);
}

}  // namespace

DataSender::DataSender(std::string host, int port, VarekReceiver* receiver, std::ostream& log)
    : DataConsumer(receiver, log)
{
    m_name = "DataSender";
    if (m_receiver != nullptr) {
        m_name += std::to_string(m_receiver->id());
    }
    if (port < 1) {
        m_flushing = true;
    } else {
        try {
            m_endpoint = std::make_unique<endpoint>(host, static_cast<unsigned short>(port));
        } catch (const std::runtime_error& e) {
            m_errorText = std::string("IP endpoint: ") + e.what();
            m_flushing = true;
        }
    }
    if (!m_flushing) {
        connectTo();
    }
    m_log << m_name << " @ ";
    if (m_flushing) {
        m_log << "0:0 (flushing)";
    } else {
        m_log << m_endpoint->address() << ":" << m_endpoint->port() << " (" << m_endpoint->name() << ")";
    }
    m_log << std::endl;
}

DataSender::~DataSender()
{
    DataConsumer::stop();
}

void DataSender::connectTo()
{
    m_socket.reset(::socket(m_endpoint->sockaddr()->sa_family, SOCK_DGRAM, 0));
    if (!m_socket.valid()) {
        m_errorText = "Failed to create socket";
        m_flushing = true;
        return;
    }
    if (::connect(m_socket.get(), m_endpoint->sockaddr(), sizeof(struct sockaddr_storage)) != 0) {
        m_errorText = "Connecting to " + m_endpoint->address() + ":" + std::to_string(m_endpoint->port()) +
                      " failed; errno = " + std::strerror(errno);
        m_socket.reset();
        m_flushing = true;
        return;
    }
    enableSegmentationOffload();
}

void DataSender::enableSegmentationOffload()
{
    const int segment = static_cast<int>(m_maxDatagram);
    m_segmentationOffload = ::setsockopt(m_socket.get(), SOL_UDP, UDP_SEGMENT, &segment, sizeof segment) == 0;
}

void DataSender::disableSegmentationOffload()
{
    const int off = 0;
    if (m_segmentationOffload) {
        ::setsockopt(m_socket.get(), SOL_UDP, UDP_SEGMENT, &off, sizeof off);
    }
    m_segmentationOffload = false;
}

void DataSender::disableSegmentationOffloadForTest()
{
    disableSegmentationOffload();
}

void DataSender::refuseSegmentationOffloadForTest()
{
    const int on = 1;
    ::setsockopt(m_socket.get(), SOL_SOCKET, SO_NO_CHECK, &on, sizeof on);
}

int DataSender::consumerType()
{
    return SENDER_CONSUMER_TYPE;
}

std::uint64_t DataSender::batchBytes(std::uint64_t n, std::uint64_t maxSegments)
{
    const std::uint64_t full = std::min(n / MAX_DATAGRAM, maxSegments);
    std::uint64_t bytes = full * MAX_DATAGRAM;
    const std::uint64_t rest = n - bytes;
    if (full < maxSegments && rest >= MIN_FULL_CHUNK && rest < MAX_DATAGRAM) {
        bytes += rest & WORD_MASK;
    }
    return bytes;
}

void DataSender::run()
{
    if (m_receiver == nullptr) {
        m_running = false;
    } else {
        ::pthread_setname_np(::pthread_self(), ("tx" + std::to_string(m_receiver->id())).c_str());
    }
    int idle = 0;
    std::chrono::microseconds pause = MAX_PAUSE;
    std::uint64_t taken = 0;
    const auto rest = [&] {
        pause = nextPause(pause, taken);
        taken = 0;
        std::this_thread::sleep_for(pause);
    };
    while (m_running) {
        if (!m_receiver->hasData(m_reader)) {
            rest();
            continue;
        }
        const std::uint64_t available = m_receiver->bytesAvailable(m_reader);
        std::uint64_t n = available;
        if (available < MIN_FULL_CHUNK) {
            rest();
            if (++idle < HOLD_BACK_PASSES) {
                continue;
            }
        } else {
            // The first datagram goes out alone: a destination that refuses answers it, and the
            // refusal then ends the sending before a whole batch has gone its way.
            const bool batched = (m_segmentationOffload && m_sentAny) || m_flushing;
            n = batchBytes(available, batched ? MESSAGES_PER_CALL * SEGMENTS_PER_MESSAGE : 1);
        }
        idle = 0;
        taken += n;
        if (m_flushing) {
            m_receiver->updateBytesConsumed(m_reader, n);
            m_bytesFlushed += n;
        } else if (n > m_maxDatagram) {
            sendBatch(n);
        } else {
            sendOne(n);
        }
    }
    m_socket.reset();
}

void DataSender::sendBatch(std::uint64_t bytes)
{
    const std::uint64_t perMessage = SEGMENTS_PER_MESSAGE * m_maxDatagram;
    char* const start = m_receiver->data(m_reader);
    std::size_t count = 0;
    for (std::uint64_t offset = 0; offset < bytes; offset += perMessage) {
        m_vectors[count].iov_base = start + offset;
        m_vectors[count].iov_len = std::min(bytes - offset, perMessage);
        m_messages[count].msg_hdr.msg_iov = &m_vectors[count];
        m_messages[count].msg_hdr.msg_iovlen = 1;
        ++count;
    }
    const int sent = ::sendmmsg(m_socket.get(), m_messages.data(), static_cast<unsigned int>(count), 0);
    if (sent < 0) {
        const int error = errno;
        if (offloadRefused(error)) {
            disableSegmentationOffload();
        } else {
            reportSendFailure(error);
        }
        return;
    }
    std::uint64_t accepted = 0;
    for (int i = 0; i < sent; ++i) {
        accepted += m_messages[static_cast<std::size_t>(i)].msg_len;
    }
    m_bytesHandled += accepted;
    m_receiver->updateBytesConsumed(m_reader, accepted);
    if (static_cast<std::size_t>(sent) < count) {
        reportShortBatch(static_cast<std::size_t>(sent), count);
    }
}

void DataSender::sendOne(std::uint64_t bytes)
{
    const ssize_t sent = ::send(m_socket.get(), m_receiver->data(m_reader), bytes, 0);
    if (sent < 0) {
        const int error = errno;
        if (m_segmentationOffload && offloadRefused(error)) {
            disableSegmentationOffload();
        } else {
            reportSendFailure(error);
        }
        return;
    }
    m_sentAny = true;
    m_bytesHandled += static_cast<std::uint64_t>(sent);
    m_receiver->updateBytesConsumed(m_reader, static_cast<unsigned long>(sent));
}

void DataSender::reportSendFailure(int error)
{
    reportSendFailure(std::string(std::strerror(error)));
}

void DataSender::reportShortBatch(std::size_t sent, std::size_t count)
{
    // The kernel ends a run of messages at the first refused one and, having sent some, keeps
    // the refusal to itself; it is still a failed send. A refusal that came in meanwhile is the
    // best account of it there is.
    int pending = 0;
    socklen_t length = sizeof pending;
    if (::getsockopt(m_socket.get(), SOL_SOCKET, SO_ERROR, &pending, &length) == 0 && pending != 0) {
        reportSendFailure(pending);
        return;
    }
    reportSendFailure("message " + std::to_string(sent + 1) + " of " + std::to_string(count) + " not sent");
}

void DataSender::reportSendFailure(const std::string& text)
{
    m_log << "### " << m_name << " send(): \"" << text << "\"; now flushing data" << std::endl;
    m_flushing = true;
}

}  // namespace varek
