#include "consumers/DataSender.h"

#include "net/endpoint.h"

#include <netinet/in.h>
#include <netinet/udp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace varek {

namespace {

constexpr std::uint64_t WORD_MASK = ~std::uint64_t{7};
constexpr int SENDER_CONSUMER_TYPE = 1;

// Errors with which the kernel refuses an offloaded send (no checksum offload on the device,
// a segment too large for the path); one datagram per send still works then.
bool offloadRefused(int error)
{
    return error == EIO || error == EINVAL || error == EOPNOTSUPP || error == EMSGSIZE;
}

}  // namespace

DataSender::DataSender(std::string host, int port, StreamSource* receiver, std::ostream& log)
    : DataConsumer(receiver, log)
{
    setPacing({MIN_FULL_CHUNK, HOLD_BACK, HOLD_BACK_BYTES});
    m_name = "DataSender";
    if (m_stream != nullptr) {
        m_name += std::to_string(m_stream->id());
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

std::string DataSender::threadName() const
{
    return "tx" + std::to_string(m_stream->id());
}

std::uint64_t DataSender::deliver(std::span<const char> span)
{
    std::uint64_t n = span.size();
    if (n >= MIN_FULL_CHUNK) {
        // The first datagram goes out alone: a destination that refuses answers it, and the
        // refusal then ends the sending before a whole batch has gone its way.
        const bool batched = m_segmentationOffload && m_sentAny;
        n = batchBytes(n, batched ? MESSAGES_PER_CALL * SEGMENTS_PER_MESSAGE : 1);
    }
    if (n > m_maxDatagram) {
        return sendBatch(span.data(), n);
    }
    return sendOne(span.data(), n);
}

void DataSender::finish()
{
    m_socket.reset();
}

std::uint64_t DataSender::sendBatch(const char* start, std::uint64_t bytes)
{
    const std::uint64_t perMessage = SEGMENTS_PER_MESSAGE * m_maxDatagram;
    std::size_t count = 0;
    for (std::uint64_t offset = 0; offset < bytes; offset += perMessage) {
        // The kernel only reads from it.
        m_vectors[count].iov_base = const_cast<char*>(start + offset);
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
        return 0;
    }
    std::uint64_t accepted = 0;
    for (int i = 0; i < sent; ++i) {
        accepted += m_messages[static_cast<std::size_t>(i)].msg_len;
    }
    m_bytesHandled += accepted;
    if (static_cast<std::size_t>(sent) < count) {
        reportShortBatch(static_cast<std::size_t>(sent), count);
    }
    return accepted;
}

std::uint64_t DataSender::sendOne(const char* start, std::uint64_t bytes)
{
    const ssize_t sent = ::send(m_socket.get(), start, bytes, 0);
    if (sent < 0) {
        const int error = errno;
        if (m_segmentationOffload && offloadRefused(error)) {
            disableSegmentationOffload();
        } else {
            reportSendFailure(error);
        }
        return 0;
    }
    m_sentAny = true;
    m_bytesHandled += static_cast<std::uint64_t>(sent);
    return static_cast<std::uint64_t>(sent);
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
    stopDelivery(m_name + " send(): \"" + text + "\"", m_name + ": send(): " + text);
}

}  // namespace varek
