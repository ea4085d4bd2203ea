#include "DataSender.h"

#include "endpoint.h"
#include "VarekReceiver.h"

#include <netinet/in.h>
#include <netinet/udp.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace varek {

namespace {

constexpr auto EMPTY_POLL = std::chrono::milliseconds(20);
constexpr std::uint64_t WORD_MASK = ~std::uint64_t{7};
constexpr int SENDER_CONSUMER_TYPE = 1;

// Errors with which the kernel refuses an offloaded send (no checksum offload on the device,
// a segment too large for the path); one datagram per send still works then.
bool offloadRefused(int error)
{
    return error == EIO || error == EINVAL || error == EOPNOTSUPP || error == EMSGSIZE;
}

} // namespace

DataSender::DataSender(std::string host, int port, VarekReceiver* receiver, std::ostream& log)
    : DataConsumer(receiver, log)
{
    name_ = "DataSender";
    if (receiver_ != nullptr) {
        name_ += std::to_string(receiver_->id());
    }
    if (port < 1) {
        flushing_ = true;
    } else {
        try {
            endpoint_ = std::make_unique<endpoint>(host, static_cast<unsigned short>(port));
        } catch (const std::runtime_error& e) {
            errorText_ = std::string("IP endpoint: ") + e.what();
            flushing_ = true;
        }
    }
    if (!flushing_) {
        connectTo();
    }
    log_ << name_ << " @ ";
    if (flushing_) {
        log_ << "0:0 (flushing)";
    } else {
        log_ << endpoint_->address() << ":" << endpoint_->port() << " (" << endpoint_->name() << ")";
    }
    log_ << std::endl;
}

DataSender::~DataSender()
{
    DataConsumer::stop();
}

void DataSender::connectTo()
{
    socket_.reset(::socket(endpoint_->sockaddr()->sa_family, SOCK_DGRAM, 0));
    if (!socket_.valid()) {
        errorText_ = "Failed to create socket";
        flushing_ = true;
        return;
    }
    if (::connect(socket_.get(), endpoint_->sockaddr(), sizeof(struct sockaddr_storage)) != 0) {
        errorText_ = "Connecting to " + endpoint_->address() + ":" + std::to_string(endpoint_->port()) +
                     " failed; errno = " + std::strerror(errno);
        socket_.reset();
        flushing_ = true;
        return;
    }
    enableSegmentationOffload();
}

void DataSender::enableSegmentationOffload()
{
    const int segment = static_cast<int>(maxDatagram_);
    segmentationOffload_ = ::setsockopt(socket_.get(), SOL_UDP, UDP_SEGMENT, &segment, sizeof segment) == 0;
}

void DataSender::disableSegmentationOffload()
{
    const int off = 0;
    if (segmentationOffload_) {
        ::setsockopt(socket_.get(), SOL_UDP, UDP_SEGMENT, &off, sizeof off);
    }
    segmentationOffload_ = false;
}

void DataSender::disableSegmentationOffloadForTest()
{
    disableSegmentationOffload();
}

void DataSender::refuseSegmentationOffloadForTest()
{
    const int on = 1;
    ::setsockopt(socket_.get(), SOL_SOCKET, SO_NO_CHECK, &on, sizeof on);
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
    if (receiver_ == nullptr) {
        running_ = false;
    }
    int idle = 0;
    while (running_) {
        if (!receiver_->hasData()) {
            std::this_thread::sleep_for(EMPTY_POLL);
            continue;
        }
        const std::uint64_t available = receiver_->bytesAvailable();
        std::uint64_t n = available;
        if (available < MIN_FULL_CHUNK) {
            std::this_thread::sleep_for(EMPTY_POLL);
            if (++idle < HOLD_BACK_PASSES) {
                continue;
            }
        } else {
            const bool batched = segmentationOffload_ || flushing_;
            n = batchBytes(available, batched ? MESSAGES_PER_CALL * SEGMENTS_PER_MESSAGE : 1);
        }
        idle = 0;
        if (flushing_) {
            receiver_->updateBytesConsumed(n);
            bytesFlushed_ += n;
        } else if (n > maxDatagram_) {
            sendBatch(n);
        } else {
            sendOne(n);
        }
    }
    socket_.reset();
}

void DataSender::sendBatch(std::uint64_t bytes)
{
    const std::uint64_t perMessage = SEGMENTS_PER_MESSAGE * maxDatagram_;
    char* const start = receiver_->data();
    std::size_t count = 0;
    for (std::uint64_t offset = 0; offset < bytes; offset += perMessage) {
        vectors_[count].iov_base = start + offset;
        vectors_[count].iov_len = std::min(bytes - offset, perMessage);
        messages_[count].msg_hdr.msg_iov = &vectors_[count];
        messages_[count].msg_hdr.msg_iovlen = 1;
        ++count;
    }
    const int sent = ::sendmmsg(socket_.get(), messages_.data(), static_cast<unsigned int>(count), 0);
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
        accepted += messages_[static_cast<std::size_t>(i)].msg_len;
    }
    bytesHandled_ += accepted;
    receiver_->updateBytesConsumed(accepted);
}

void DataSender::sendOne(std::uint64_t bytes)
{
    const ssize_t sent = ::send(socket_.get(), receiver_->data(), bytes, 0);
    if (sent < 0) {
        const int error = errno;
        if (segmentationOffload_ && offloadRefused(error)) {
            disableSegmentationOffload();
        } else {
            reportSendFailure(error);
        }
        return;
    }
    bytesHandled_ += static_cast<std::uint64_t>(sent);
    receiver_->updateBytesConsumed(static_cast<unsigned long>(sent));
}

void DataSender::reportSendFailure(int error)
{
    log_ << "### " << name_ << " send(): \"" << std::strerror(error) << "\"; now flushing data" << std::endl;
    flushing_ = true;
}

} // namespace varek
