#include "VarekIpReceiver.h"

#include "endpoint.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <thread>

namespace varek {

namespace {

struct IfAddrsFree {
    void operator()(ifaddrs* list) const { ::freeifaddrs(list); }
};

} // namespace

VarekIpReceiver::VarekIpReceiver(std::string host, int port, unsigned long bufferSize, std::ostream& log)
    : VarekReceiver(bufferSize, port, log)
{
    name_ = "VarekIpReceiver" + std::to_string(port);
    try {
        endpoint_ = std::make_unique<endpoint>(host, static_cast<unsigned short>(port));
    } catch (const std::runtime_error& e) {
        addToErrorString(std::string("IP endpoint: ") + e.what());
        running_ = false;
    }
    if (running_) {
        openSocket();
    }
    if (running_) {
        // Asked for port 0, the system chose one: say which, for whoever is to send to it.
        sockaddr_storage bound{};
        socklen_t length = sizeof bound;
        const bool chosen =
            port == 0 && ::getsockname(socket_.get(), reinterpret_cast<sockaddr*>(&bound), &length) == 0;
        const unsigned short boundPort = !chosen ? endpoint_->port()
                                         : bound.ss_family == AF_INET6
                                             ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                             : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
        log_ << name_ << " @ " << endpoint_->address() << ":" << boundPort << std::endl;
    }
}

VarekIpReceiver::~VarekIpReceiver()
{
    VarekReceiver::stop();
}

void VarekIpReceiver::openSocket()
{
    socket_.reset(::socket(endpoint_->sockaddr()->sa_family, SOCK_DGRAM | SOCK_NONBLOCK, 0));
    if (!socket_.valid()) {
        addToErrorString("Failed to create socket");
        running_ = false;
        return;
    }
    if (::bind(socket_.get(), endpoint_->sockaddr(), sizeof(struct sockaddr_storage)) != 0) {
        addToErrorString("Binding to " + endpoint_->address() + ":" + std::to_string(endpoint_->port()) +
                         " failed; errno = " + std::strerror(errno));
        socket_.reset();
        running_ = false;
    } else {
        askForLargeReceiveBuffer();
    }
    checkMtu();
}

void VarekIpReceiver::askForLargeReceiveBuffer()
{
    const int asked = SOCKET_BUFFER_BYTES;
    if (::setsockopt(socket_.get(), SOL_SOCKET, SO_RCVBUFFORCE, &asked, sizeof asked) != 0) {
        // Without the privilege to exceed the system limit, take as much as it allows.
        ::setsockopt(socket_.get(), SOL_SOCKET, SO_RCVBUF, &asked, sizeof asked);
    }
    int reported = 0;
    socklen_t length = sizeof reported;
    ::getsockopt(socket_.get(), SOL_SOCKET, SO_RCVBUF, &reported, &length);
    // The kernel reports twice the size that was set, the rest being its bookkeeping allowance.
    const int granted = reported / 2;
    if (granted < asked) {
        log_ << "### Warning: " << name_ << ": UDP receive buffer is " << granted << " bytes, asked for " << asked
             << "; raise net.core.rmem_max to avoid losing datagrams" << std::endl;
    }
}

unsigned short VarekIpReceiver::boundPortForTest() const
{
    sockaddr_in bound {};
    socklen_t length = sizeof bound;
    if (::getsockname(socket_.get(), reinterpret_cast<struct sockaddr*>(&bound), &length) != 0) {
        return 0;
    }
    return ntohs(bound.sin_port);
}

std::string VarekIpReceiver::interfaceOf(const std::string& address)
{
    const in_addr_t wanted = ::inet_addr(address.c_str());
    ifaddrs* found = nullptr;
    if (::getifaddrs(&found) != 0) {
        return "";
    }
    std::unique_ptr<ifaddrs, IfAddrsFree> list(found);
    for (const ifaddrs* entry = list.get(); entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || (entry->ifa_flags & IFF_UP) == 0 || entry->ifa_addr->sa_family != AF_INET) {
            continue;
        }
        if (reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr == wanted) {
            return entry->ifa_name;
        }
    }
    return "";
}

bool VarekIpReceiver::reportMtu(std::ostream& log, const std::string& ifname, int mtu)
{
    if (mtu >= REQUIRED_MTU) {
        return true;
    }
    log << "### Warning: VAREK interface \"" << ifname << "\" MTU too small: " << mtu << " (9000 required)"
        << std::endl;
    log << "    Execute as root e.g.: " << "echo 9000 >/sys/class/net/" << ifname << "/mtu" << std::endl;
    log << "    (ignore this when you run vorq with vorqi)" << std::endl;
    return false;
}

bool VarekIpReceiver::checkMtu()
{
    if (!endpoint_) {
        return false;
    }
    const std::string ifname = interfaceOf(endpoint_->address());
    if (ifname.empty()) {
        return true;
    }
    UniqueFd handle(::socket(AF_INET, SOCK_STREAM, 0));
    ifreq request {};
    std::strncpy(request.ifr_name, ifname.c_str(), IFNAMSIZ - 1);
    if (::ioctl(handle.get(), SIOCGIFMTU, &request) != 0) {
        log_ << "### Warning: failed to read MTU, ioctl(SIOCGIFMTU): " << std::strerror(errno) << std::endl;
        return true;
    }
    return reportMtu(log_, ifname, request.ifr_mtu);
}

void VarekIpReceiver::run()
{
    bool accepting = true;
    while (running_) {
        const std::uint64_t writeOffset = writeOffset_.load(std::memory_order_relaxed);
        // Capped by the margin as well, since only the margin is known to be free in front of the
        // write offset (counting on at the start of the ring); that matters only for rings below 128 KiB.
        const std::uint64_t length = std::min(MAX_RECEIVE, margin_);
        const std::uint64_t toEnd = std::min(length, size_ - writeOffset);
        // A datagram that meets the end of the ring goes on at its start, so none of it is lost there.
        iovec parts[2] = {{buffer_ + writeOffset, toEnd}, {buffer_, length - toEnd}};
        msghdr message {};
        message.msg_iov = parts;
        message.msg_iovlen = 2;
        const ssize_t received = ::recvmsg(socket_.get(), &message, 0);
        if (received < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                std::this_thread::yield();
                continue;
            }
            running_ = false;
            break;
        }
        // An empty datagram carries nothing; offering it to the full check would read a caught-up
        // consumer as a full ring and end the stream.
        if (received == 0) {
            continue;
        }
        std::uint64_t n = static_cast<std::uint64_t>(received);
        if (writeOffset + n >= size_) {
            ++wrapCount_;
        }
        const std::uint64_t proposed = (writeOffset + n) % size_;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (almostFullCheck(proposed) && fullOccurred_ && stopOnFull_) {
                accepting = false;
            }
            if (accepting && !full_) {
                writeOffset_ = proposed;
            } else {
                n = 0;
            }
        }
        const std::uint64_t limit = bytesToDaq_;
        if (limit != 0 && bytesReceived_ >= limit) {
            accepting = false;
        }
        bytesReceived_ += n;
    }
    socket_.reset();
}

} // namespace varek
