#include "receivers/VarekIpReceiver.h"

#include "net/endpoint.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/sock_diag.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

namespace varek {

namespace {

// Bounds each wait in a receive call, so that a stop is seen soon; the socket buffers what arrives
// meanwhile.
constexpr timeval RECEIVE_TIMEOUT{0, 50'000};

struct IfAddrsFree {
    void operator()(ifaddrs* list) const { ::freeifaddrs(list); }
};

// The bytes of `parts`, taken as one run, from `offset` to the end of the part holding it.
std::span<char> restOf(std::span<const std::span<char>> parts, std::uint64_t offset)
{
    for (const std::span<char> part : parts) {
        if (offset < part.size()) {
            return part.subspan(offset);
        }
        offset -= part.size();
    }
    return {};
}

// Where one receive call put a train: the ring's free space first, then the overflow buffer.
class Landing {
public:
    Landing(const ByteRing::Writable& ring, std::span<char> overflow)
        : m_parts{ring.first, ring.second, overflow}
    {
    }
    std::uint64_t inRing() const { return m_parts[0].size() + m_parts[1].size(); }
    std::uint64_t size() const { return inRing() + m_parts[2].size(); }
    iovec part(std::size_t i) const { return {m_parts[i].data(), m_parts[i].size()}; }
    // Copies n bytes from offset `from` into `to`. It copies front to back, so `to` may overlap
    // the source as long as it does not start after it.
    void copyTo(std::uint64_t from, const ByteRing::Writable& to, std::uint64_t n) const
    {
        const std::array<std::span<char>, 2> target{to.first, to.second};
        for (std::uint64_t done = 0; done < n;) {
            const std::span<char> source = restOf(m_parts, from + done);
            const std::span<char> into = restOf(target, done);
            const std::uint64_t step = std::min({source.size(), into.size(), n - done});
            std::memmove(into.data(), source.data(), step);
            done += step;
        }
    }

private:
    std::array<std::span<char>, 3> m_parts;
};

// The size of the datagrams a coalesced train consists of (the last may be shorter); `whole` when
// the call returned a single datagram.
std::uint64_t segmentSize(msghdr& message, std::uint64_t whole)
{
    for (cmsghdr* entry = CMSG_FIRSTHDR(&message); entry != nullptr; entry = CMSG_NXTHDR(&message, entry)) {
        if (entry->cmsg_level == SOL_UDP && entry->cmsg_type == UDP_GRO) {
            int size = 0;
            std::memcpy(&size, CMSG_DATA(entry), sizeof size);
            return size > 0 ? static_cast<std::uint64_t>(size) : whole;
        }
    }
    return whole;
}

}  // namespace

VarekIpReceiver::VarekIpReceiver(std::string host, int port, unsigned long bufferSize, std::ostream& log,
                                 Receive receive)
    : VarekReceiver(bufferSize, port, log)
{
    m_name = "VarekIpReceiver" + std::to_string(port);
    try {
        m_endpoint = std::make_unique<endpoint>(host, static_cast<unsigned short>(port));
    } catch (const std::runtime_error& e) {
        addToErrorString(std::string("IP endpoint: ") + e.what());
        m_running = false;
    }
    if (m_running) {
        openSocket();
    }
    if (m_running && receive == Receive::Trains) {
        askForTrains();
    }
    if (m_running) {
        // Asked for port 0, the system chose one: say which, for whoever is to send to it.
        sockaddr_storage bound{};
        socklen_t length = sizeof bound;
        const bool chosen =
            port == 0 && ::getsockname(m_socket.get(), reinterpret_cast<sockaddr*>(&bound), &length) == 0;
        m_boundPort = !chosen                       ? m_endpoint->port()
                      : bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                                    : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
        m_log << m_name << " @ " << m_endpoint->address() << ":" << m_boundPort << std::endl;
    }
}

VarekIpReceiver::~VarekIpReceiver()
{
    VarekReceiver::stop();
}

void VarekIpReceiver::openSocket()
{
    m_socket.reset(::socket(m_endpoint->sockaddr()->sa_family, SOCK_DGRAM, 0));
    if (!m_socket.valid()) {
        addToErrorString("Failed to create socket");
        m_running = false;
        return;
    }
    // The receiver takes what the socket holds and, once it runs dry, sleeps in the receive call
    // itself until the next datagram: one call per train, as a plain blocking reader makes.
    // Polling the socket without sleeping instead cost a whole core at any rate where datagrams
    // came more often than the spin's length, and won no rate at the top: there the socket rarely
    // runs dry, and its buffer holds what arrives during a wake-up.
    if (::setsockopt(m_socket.get(), SOL_SOCKET, SO_RCVTIMEO, &RECEIVE_TIMEOUT, sizeof RECEIVE_TIMEOUT) != 0) {
        addToErrorString(std::string("Failed to set the receive timeout; errno = ") + std::strerror(errno));
        m_socket.reset();
        m_running = false;
        return;
    }
    if (::bind(m_socket.get(), m_endpoint->sockaddr(), sizeof(struct sockaddr_storage)) != 0) {
        addToErrorString("Binding to " + m_endpoint->address() + ":" + std::to_string(m_endpoint->port()) +
                         " failed; errno = " + std::strerror(errno));
        m_socket.reset();
        m_running = false;
    } else {
        askForLargeReceiveBuffer();
    }
    checkMtu();
}

void VarekIpReceiver::askForLargeReceiveBuffer()
{
    const int asked = SOCKET_BUFFER_BYTES;
    if (::setsockopt(m_socket.get(), SOL_SOCKET, SO_RCVBUFFORCE, &asked, sizeof asked) != 0) {
        // Without the privilege to exceed the system limit, take as much as it allows.
        ::setsockopt(m_socket.get(), SOL_SOCKET, SO_RCVBUF, &asked, sizeof asked);
    }
    int reported = 0;
    socklen_t length = sizeof reported;
    ::getsockopt(m_socket.get(), SOL_SOCKET, SO_RCVBUF, &reported, &length);
    // The kernel reports twice the size that was set, the rest being its bookkeeping allowance.
    const int granted = reported / 2;
    if (granted < asked) {
        m_log << "### Warning: " << m_name << ": UDP receive buffer is " << granted << " bytes, asked for " << asked
              << "; raise net.core.rmem_max to avoid losing datagrams" << std::endl;
    }
}

void VarekIpReceiver::askForTrains()
{
    const int on = 1;
    if (::setsockopt(m_socket.get(), SOL_UDP, UDP_GRO, &on, sizeof on) == 0) {
        m_receivesTrains = true;
        return;
    }
    m_log << "### Warning: " << m_name << ": no coalesced receive (UDP_GRO: " << std::strerror(errno)
          << "); taking one datagram per call" << std::endl;
}

std::uint64_t VarekIpReceiver::kernelDrops() const
{
    std::uint32_t memory[SK_MEMINFO_VARS] = {};
    socklen_t length = sizeof memory;
    if (!m_socket.valid() || ::getsockopt(m_socket.get(), SOL_SOCKET, SO_MEMINFO, memory, &length) != 0 ||
        length <= SK_MEMINFO_DROPS * sizeof memory[0]) {
        return 0;
    }
    return memory[SK_MEMINFO_DROPS];
}

VarekIpReceiver::Loss VarekIpReceiver::loss() const
{
    Loss loss;
    loss.kernelDropped = kernelDrops();
    loss.longestTrain = m_longestTrain.load(std::memory_order_relaxed);
    loss.cut = m_cut.load(std::memory_order_relaxed);
    loss.cutBytes = m_cutBytes.load(std::memory_order_relaxed);
    loss.empty = m_empty.load(std::memory_order_relaxed);
    loss.refused = m_refused.load(std::memory_order_relaxed);
    return loss;
}

std::optional<VarekReceiver::Loss> VarekIpReceiver::lossRecord() const
{
    return loss();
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
    log << "    Execute as root e.g.: "
        << "echo 9000 >/sys/class/net/" << ifname << "/mtu" << std::endl;
    log << "    (ignore this when you run vorq with vorqi)" << std::endl;
    return false;
}

bool VarekIpReceiver::checkMtu()
{
    if (!m_endpoint) {
        return false;
    }
    const std::string ifname = interfaceOf(m_endpoint->address());
    if (ifname.empty()) {
        return true;
    }
    UniqueFd handle(::socket(AF_INET, SOCK_STREAM, 0));
    ifreq request{};
    std::strncpy(request.ifr_name, ifname.c_str(), IFNAMSIZ - 1);
    if (::ioctl(handle.get(), SIOCGIFMTU, &request) != 0) {
        m_log << "### Warning: failed to read MTU, ioctl(SIOCGIFMTU): " << std::strerror(errno) << std::endl;
        return true;
    }
    return reportMtu(m_log, ifname, request.ifr_mtu);
}

void VarekIpReceiver::run()
{
    ::pthread_setname_np(::pthread_self(), ("rx-udp" + std::to_string(id())).c_str());
    std::vector<char> overflow(m_receivesTrains ? MAX_TRAIN : 0);
    while (m_running) {
        const Taken taken = m_receivesTrains ? receiveTrain(overflow) : receiveDatagram();
        if (taken == Taken::Failed) {
            break;
        }
    }
}

VarekIpReceiver::Taken VarekIpReceiver::receiveDatagram()
{
    // A datagram that meets the end of the ring goes on at its start, so none of it is lost there.
    const ByteRing::Writable space = producer().writable(MAX_RECEIVE);
    iovec parts[2] = {{space.first.data(), space.first.size()}, {space.second.data(), space.second.size()}};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = 2;
    // MSG_TRUNC makes the kernel return the datagram's real length, so a cut one is seen.
    const ssize_t length = ::recvmsg(m_socket.get(), &message, MSG_TRUNC);
    if (length < 0) {
        return afterFailedReceive(errno);
    }
    // An empty datagram carries nothing; offering it to the full check would read a caught-up
    // consumer as a full ring and end the stream.
    if (length == 0) {
        m_empty.fetch_add(1, std::memory_order_relaxed);
    } else {
        const auto real = static_cast<std::uint64_t>(length);
        offer(real, std::min(real, space.size()));
    }
    countTaken(1);
    return Taken::Data;
}

VarekIpReceiver::Taken VarekIpReceiver::receiveTrain(std::span<char> overflow)
{
    // A train once read cannot be put back: what finds no room in the ring lands in the overflow
    // buffer, to be refused as the full ring refuses single datagrams.
    const ByteRing::Writable space = producer().writable(MAX_TRAIN);
    const Landing landing(space, overflow.first(MAX_TRAIN - space.size()));
    iovec parts[3] = {landing.part(0), landing.part(1), landing.part(2)};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = 3;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t length = ::recvmsg(m_socket.get(), &message, 0);
    if (length < 0) {
        return afterFailedReceive(errno);
    }
    const auto got = static_cast<std::uint64_t>(length);
    if (got == 0) {
        m_empty.fetch_add(1, std::memory_order_relaxed);
        countTaken(1);
        return Taken::Data;
    }
    // Each datagram of the train goes through the same rules as one read alone: the ring holds
    // the same bytes and counts the same wraps, fulls and losses either way.
    const std::uint64_t segment = segmentSize(message, got);
    // The usual train landed whole in the ring, none of it cut: where the ring's rules would take
    // every datagram of it, it is published in one step rather than one per datagram, each of
    // which took the lock that the consumers' threads take too.
    if (segment <= MAX_RECEIVE && got <= landing.inRing() && producer().publishWhole(got)) {
        countTaken((got + segment - 1) / segment);
        return Taken::Data;
    }
    std::uint64_t published = 0;
    std::uint64_t datagrams = 0;
    for (std::uint64_t at = 0; at < got; at += segment, ++datagrams) {
        const std::uint64_t datagram = std::min(segment, got - at);
        const std::uint64_t kept = std::min(datagram, MAX_RECEIVE);
        std::uint64_t n = kept;
        // A cut datagram before it, or too little room, leaves it away from the write offset: it
        // gets the room a single read would have had, and is moved there if it may be published.
        if (at != published || at + kept > landing.inRing()) {
            const ByteRing::Writable room = producer().writable(kept);
            n = room.size();
            if (producer().accepting()) {
                landing.copyTo(at, room, n);
            }
        }
        published += offer(datagram, n);
    }
    countTaken(datagrams);
    return Taken::Data;
}

std::uint64_t VarekIpReceiver::offer(std::uint64_t length, std::uint64_t n)
{
    if (length > MAX_RECEIVE) {
        m_cut.fetch_add(1, std::memory_order_relaxed);
        m_cutBytes.fetch_add(length - MAX_RECEIVE, std::memory_order_relaxed);
    }
    const std::uint64_t published = producer().publish(n);
    // Past the byte limit nothing is wanted any more; only a ring stopped by FULL loses data.
    if (published == 0 && !producer().limitReached()) {
        m_refused.fetch_add(1, std::memory_order_relaxed);
    }
    return published;
}

VarekIpReceiver::Taken VarekIpReceiver::afterFailedReceive(int error)
{
    if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) {
        return Taken::Nothing;
    }
    // The stream takes no more data: say so and why, or the run would go on as if it were quiet.
    failStream(unavailable(std::string("UDP receive failed; errno = ") + std::strerror(error)));
    return Taken::Failed;
}

void VarekIpReceiver::countTaken(std::uint64_t datagrams)
{
    if (datagrams > 1) {
        m_trainsTaken.fetch_add(1, std::memory_order_relaxed);
    }
    // Only this thread writes it, so a plain load and store keep the maximum.
    if (datagrams > m_longestTrain.load(std::memory_order_relaxed)) {
        m_longestTrain.store(datagrams, std::memory_order_relaxed);
    }
    // Release: whoever sees the count also sees what these datagrams did to the ring.
    m_datagramsTaken.fetch_add(datagrams, std::memory_order_release);
}

}  // namespace varek
