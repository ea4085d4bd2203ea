/*
 * Runs a real receiver on the loopback interface and compares its ring, counters, log lines and
 * error texts with what was sent. Most tests bind the receiver to port 0, ask the kernel's choice
 * of port through the peer class, start it and send with UdpPeer. Since receiving goes on beside
 * the test, each check first waits for a counter or flag to show that the datagrams were taken.
 * The remaining tests cover a socket aborted from outside, endpoints that cannot be bound, and the
 * MTU and interface lookups.
 */
#include "net/UniqueFd.h"
#include "receivers/VarekIpReceiver.h"
#include "tests/WaitFor.h"
#include "tests/unit/VarekIpReceiverPeer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace varek::test {
namespace {

constexpr const char* HEAP_LINE = "VarekReceiver: No buffer allocation from /dev/cmem_rcc; now allocating on heap\n";

// A UDP socket bound to a loopback port of its own; it can send to another loopback port.
class UdpPeer {
public:
    // Binding to port 0 lets the kernel pick a free port, which getsockname then reads back into
    // the same address. The port is kept in host byte order.
    UdpPeer()
        : fd_(::socket(AF_INET, SOCK_DGRAM, 0))
    {
        sockaddr_in address = loopback(0);
        socklen_t length = sizeof address;
        ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), length);
        ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    unsigned short port() const { return port_; }
    // True only if the whole payload went out as one datagram. An empty payload succeeds too, as 0
    // bytes sent equals its size.
    bool sendTo(unsigned short port, const std::string& bytes) const
    {
        const sockaddr_in to = loopback(port);
        return ::sendto(fd_.get(), bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
               static_cast<ssize_t>(bytes.size());
    }

private:
    static sockaddr_in loopback(unsigned short port)
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        return address;
    }
    UniqueFd fd_;
    unsigned short port_ = 0;
};

// A pattern that repeats every 253 bytes, with the sum wrapping within a char: seed 'a' (97) gives
// 97 at offset 0, 93 at offset 252 and 97 again at offset 253. As the period is no power of two,
// data displaced by such a distance does not match.
std::string filled(std::size_t n, char seed)
{
    std::string bytes(n, '\0');
    for (std::size_t i = 0; i < n; ++i) {
        bytes[i] = static_cast<char>(seed + static_cast<char>(i % 253));
    }
    return bytes;
}

// Lines the receiver may print besides the heap line and its own: only the socket buffer warning.
void expectLog(const std::string& log, const std::string& ownLine)
{
    std::string rest = log;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test. A
    // failure leaves this helper but not the calling test.
    ASSERT_EQ(rest.rfind(HEAP_LINE, 0), 0u) << log;
    rest.erase(0, std::strlen(HEAP_LINE));
    // The warning is optional because it depends on the system limit and on the privileges of the
    // user running the test. It is removed up to and including its newline, so that the rest must
    // equal the caller's line exactly.
    if (rest.rfind("### Warning: ", 0) == 0) {
        const auto end = rest.find('\n');
        EXPECT_NE(rest.substr(0, end).find("net.core.rmem_max"), std::string::npos) << log;
        rest.erase(0, end + 1);
    }
    EXPECT_EQ(rest, ownLine);
}

// Discards all the ring holds. It loops because one span ends at the end of the ring, and data
// that wrapped needs a second one.
void drain(VarekReceiver& receiver)
{
    while (receiver.hasData()) {
        receiver.updateBytesConsumed(receiver.bytesAvailable());
    }
}

TEST(IpReceiver, StoresDatagramsOfEverySizeBackToBack)
{
    std::ostringstream log;
    VarekIpReceiver receiver("127.0.0.1", 0, 1048576, log);
    ASSERT_FALSE(receiver.hasError()) << receiver.errorString();
    const unsigned short port = VarekIpReceiverPeer::boundPort(receiver);
    expectLog(log.str(), "VarekIpReceiver0 @ 127.0.0.1:" + std::to_string(port) + "\n");
    receiver.start();

    UdpPeer peer;
    const std::string small = filled(100, 'a');
    // 65507 bytes is the largest UDP payload over IPv4: 65535 less 20 bytes of IP header and 8 of
    // UDP header. The receiver keeps only the first MAX_RECEIVE bytes of it.
    const std::string largest = filled(65507, 'b');
    const std::string one = filled(1, 'c');
    // An empty datagram while the consumer has caught up must not read as a full ring.
    for (const std::string* datagram : {&small, &largest, &one}) {
        ASSERT_TRUE(peer.sendTo(port, ""));
        ASSERT_TRUE(peer.sendTo(port, *datagram));
    }
    const std::uint64_t expected = 100 + VarekIpReceiver::MAX_RECEIVE + 1;
    // Empty datagrams add nothing to the byte count, so the wait relies on the datagram sent
    // behind each of them. Once the last byte is counted, the empty ones before it have been taken
    // too.
    ASSERT_TRUE(waitFor([&] { return receiver.bytesReceived() >= expected; }));
    ASSERT_TRUE(peer.sendTo(port, ""));
    ASSERT_TRUE(peer.sendTo(port, small));
    ASSERT_TRUE(waitFor([&] { return receiver.bytesReceived() >= expected + 100; }));
    receiver.stop();

    EXPECT_EQ(receiver.bytesReceived(), expected + 100);
    EXPECT_FALSE(receiver.bufferFullOccurred());
    const std::string stored = small + largest.substr(0, VarekIpReceiver::MAX_RECEIVE) + one + small;
    // Nothing was consumed and the data ends far short of the end of the ring, so a single span
    // must hold all of it.
    ASSERT_EQ(receiver.bytesAvailable(), stored.size());
    EXPECT_TRUE(std::string(receiver.data(), stored.size()) == stored) << "payloads back to back, nothing between";
}

// The datagrams of a case, after cutting, must add up to at least two rings; the test asserts this
// at its end.
struct WrapCase {
    const char* name;
    std::uint64_t ringSize;
    std::size_t datagramSize;
    int datagrams;
};

// Datagrams that meet the end of the ring go on at its start: the consumer, reading the ring in
// its spans, gets every byte in order across several wraps.
TEST(IpReceiver, DatagramsCrossingTheEndArriveWhole)
{
    const WrapCase cases[] = {
        {"8000 bytes, ring not a multiple", 163840, 8000, 64},
        {"8192 bytes, ending exactly at the end", 131072, 8192, 40},
        {"above the largest receive, cut first", 150000, 20000, 30},
        {"small ring, receive capped by the margin", 65536, 8000, 20},
    };
    // Three datagrams at a time, then a full drain, keep the ring from filling up: in the smallest
    // ring a burst takes 24000 of 65536 bytes.
    constexpr int burst = 3;
    for (const WrapCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::ostringstream log;
        VarekIpReceiver receiver("127.0.0.1", 0, c.ringSize, log);
        ASSERT_FALSE(receiver.hasError()) << receiver.errorString();
        const unsigned short port = VarekIpReceiverPeer::boundPort(receiver);
        receiver.start();
        UdpPeer peer;
        const std::size_t stored = std::min<std::size_t>(c.datagramSize, VarekIpReceiver::MAX_RECEIVE);
        std::string expected;
        std::string consumed;
        for (int i = 0; i < c.datagrams; i += burst) {
            for (int j = i; j < std::min(i + burst, c.datagrams); ++j) {
                // Neighbouring datagrams get different seeds, so a lost, repeated or swapped one
                // shows up in the comparison.
                const std::string datagram = filled(c.datagramSize, static_cast<char>('A' + j % 50));
                ASSERT_TRUE(peer.sendTo(port, datagram));
                expected += datagram.substr(0, stored);
            }
            // The whole burst must be stored before the wrap count is compared and the ring is
            // drained.
            ASSERT_TRUE(waitFor([&] { return receiver.bytesReceived() == expected.size(); }))
                << "datagram " << i << ": " << receiver.bytesReceived() << " of " << expected.size() << " bytes";
            // One wrap for each full ring of bytes stored, and landing exactly on the end counts
            // as well. For the first case the last value is 512000 / 163840, which is 3.
            EXPECT_EQ(receiver.bufferWrapCount(), static_cast<int>(expected.size() / c.ringSize)) << "datagram " << i;
            while (receiver.hasData()) {
                const std::uint64_t n = receiver.bytesAvailable();
                consumed.append(receiver.data(), n);
                receiver.updateBytesConsumed(n);
            }
        }
        receiver.stop();
        ASSERT_GE(expected.size(), 2 * c.ringSize) << "the case must wrap more than once";
        EXPECT_FALSE(receiver.bufferFullOccurred());
        ASSERT_EQ(consumed.size(), expected.size());
        EXPECT_TRUE(consumed == expected)
            << "first difference at byte "
            << std::mismatch(consumed.begin(), consumed.end(), expected.begin()).first - consumed.begin();
    }
}

TEST(IpReceiver, FullRingDropsEveryLaterDatagram)
{
    std::ostringstream log;
    // Seven datagrams fill 114688 bytes and leave 16384 free, exactly the margin, so the seventh
    // is still stored. The eighth would end at 131072, back at the read offset with nothing free,
    // and is refused.
    constexpr std::uint64_t size = 131072;  // margin 16384, one largest receive
    VarekIpReceiver receiver("127.0.0.1", 0, size, log);
    ASSERT_FALSE(receiver.hasError()) << receiver.errorString();
    const unsigned short port = VarekIpReceiverPeer::boundPort(receiver);
    receiver.start();
    UdpPeer peer;
    const std::string datagram = filled(16384, 'e');
    for (int i = 0; i < 8; ++i) {
        ASSERT_TRUE(peer.sendTo(port, datagram));
    }
    ASSERT_TRUE(waitFor([&] { return receiver.bufferFullOccurred(); }));
    EXPECT_EQ(receiver.bytesReceived(), 7u * 16384) << "the eighth would leave nothing free";
    EXPECT_EQ(receiver.bufferWrapCount(), 1);
    drain(receiver);
    EXPECT_FALSE(receiver.bufferFull());
    ASSERT_TRUE(peer.sendTo(port, datagram));
    // A refused datagram leaves the byte count as it was, so the wait watches the wrap count. The
    // write offset still stands at 114688, and another 16384 bytes reach the end again, which
    // counts a wrap even though nothing is stored.
    ASSERT_TRUE(waitFor([&] { return receiver.bufferWrapCount() == 2; }));
    receiver.stop();
    EXPECT_EQ(receiver.bytesReceived(), 7u * 16384);
    EXPECT_FALSE(receiver.hasData());
    EXPECT_EQ(receiver.loss().refused, 2u) << "the eighth datagram and the one after the drain";
}

// Aborts the UDP socket bound to 127.0.0.1:port as an administrator's `ss -K` does; its next
// receive then fails with ECONNABORTED. Returns 0 or the kernel's error number.
int abortSocket(unsigned short port)
{
    const UniqueFd diag(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!diag.valid()) {
        return errno;
    }
    // Header and request lie back to back as netlink expects them, and fields left at zero name no
    // remote end. Address and port go in network byte order.
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DESTROY;
    // Without the acknowledgement flag the kernel would answer only a failure, and the receive
    // below would block after a success.
    message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
    message.request.sdiag_family = AF_INET;
    message.request.sdiag_protocol = IPPROTO_UDP;
    message.request.id.idiag_src[0] = htonl(INADDR_LOOPBACK);
    message.request.id.idiag_sport = htons(port);
    // The two "no cookie" values make the kernel match the socket by address and port alone.
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    if (::send(diag.get(), &message, sizeof message, 0) != static_cast<ssize_t>(sizeof message)) {
        return errno;
    }
    struct {
        nlmsghdr header;
        nlmsgerr error;
    } answer{};
    // A failure reply may also carry the request back; what does not fit is cut off, and the error
    // number stands in front of it.
    if (::recv(diag.get(), &answer, sizeof answer, 0) < static_cast<ssize_t>(sizeof answer) ||
        answer.header.nlmsg_type != NLMSG_ERROR) {
        return EPROTO;
    }
    // Netlink reports 0 for success or a negative error number, so the sign is turned to match the
    // errno values returned above.
    return -answer.error.error;
}

class IpReceiverFailure : public ::testing::TestWithParam<VarekIpReceiver::Receive> {};

// A socket that fails under the receiver ends its stream loudly: one "### " line with the reason,
// and a failed stream, so that the run ends with an error instead of looking merely quiet.
TEST_P(IpReceiverFailure, FailedReceiveIsReportedAndFailsTheStream)
{
    std::ostringstream log;
    VarekIpReceiver receiver("127.0.0.1", 0, 1048576, log, GetParam());
    ASSERT_FALSE(receiver.hasError()) << receiver.errorString();
    const unsigned short port = VarekIpReceiverPeer::boundPort(receiver);
    receiver.start();
    UdpPeer peer;
    // One datagram stored first proves that the receiver is reading, so the later failure comes
    // from the abort and not from the start.
    ASSERT_TRUE(peer.sendTo(port, filled(100, 'f')));
    ASSERT_TRUE(waitFor([&] { return receiver.bytesReceived() == 100; }));
    EXPECT_TRUE(receiver.streamStatus().ok()) << "an empty socket is no failure";

    const int error = abortSocket(port);
    // Destroying a socket needs the network administration privilege and a kernel built with
    // support for it; without either the test cannot make its failure happen.
    if (error == EPERM || error == EOPNOTSUPP) {
        receiver.stop();
        GTEST_SKIP() << "cannot abort a socket here: " << std::strerror(error);
    }
    ASSERT_EQ(error, 0) << std::strerror(error);
    EXPECT_TRUE(waitFor([&] { return !receiver.streamStatus().ok(); })) << "the receive error went unreported";
    receiver.stop();

    // The log is read after stop(), when the receiver no longer writes to it.
    const std::string text = log.str();
    const std::string line =
        "### VarekIpReceiver0: UDP receive failed; errno = " + std::string(std::strerror(ECONNABORTED)) + "\n";
    ASSERT_GE(text.size(), line.size()) << text;
    EXPECT_EQ(text.substr(text.size() - line.size()), line) << text;
    // The first match is also the line at the end of the log, so there is no earlier report. The
    // buffer warning does not match, as "Warning: " stands between its marks and the name.
    EXPECT_EQ(text.find("### VarekIpReceiver0:"), text.size() - line.size()) << "reported once\n" << text;
    // Drops the four characters "### " in front and the newline behind, five in all.
    EXPECT_EQ(receiver.streamStatus().message(), line.substr(4, line.size() - 5)) << "kept as reported";
    EXPECT_EQ(receiver.bytesReceived(), 100u);
}

INSTANTIATE_TEST_SUITE_P(BothWays, IpReceiverFailure,
                         ::testing::Values(VarekIpReceiver::Receive::Trains, VarekIpReceiver::Receive::Datagrams),
                         [](const ::testing::TestParamInfo<VarekIpReceiver::Receive>& item) {
                             return item.param == VarekIpReceiver::Receive::Trains ? "Trains" : "Datagrams";
                         });

// Asks the resolver for its own error text, because the wording differs between C libraries.
std::string resolverText(const char* host)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* unused = nullptr;
    return ::gai_strerror(::getaddrinfo(host, "80", &hints, &unused));
}

TEST(IpReceiver, ConstructionFailuresAreReportedNotThrown)
{
    // Stays alive through the whole test so that its port remains taken; that is what makes the
    // first case fail with EADDRINUSE.
    const UdpPeer occupant;
    const std::string port = std::to_string(occupant.port());
    const struct {
        const char* host;
        std::string error;
    } cases[] = {
        {"127.0.0.1", "Binding to 127.0.0.1:" + port + " failed; errno = " + std::strerror(EADDRINUSE)},
        {"192.0.2.1", "Binding to 192.0.2.1:" + port + " failed; errno = " + std::strerror(EADDRNOTAVAIL)},
        {"", "IP endpoint: " + resolverText("")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        std::ostringstream log;
        VarekIpReceiver receiver(c.host, occupant.port(), 65536, log);
        EXPECT_TRUE(receiver.hasError());
        EXPECT_EQ(receiver.errorString(), "VarekIpReceiver" + port + ": " + c.error);
        EXPECT_EQ(log.str(), HEAP_LINE) << "no MTU line for an address no interface has, no @ line";
        // Starting and stopping a receiver whose construction failed must be harmless and receive
        // nothing.
        receiver.start();
        receiver.stop();
        EXPECT_EQ(receiver.bytesReceived(), 0u);
    }
}

TEST(IpReceiver, MtuWarnings)
{
    const struct {
        int mtu;
        bool enough;
    } cases[] = {{1500, false}, {8999, false}, {9000, true}, {65536, true}};
    // 8999 and 9000 pin the limit from both sides: 9000 itself is enough and logs nothing.
    for (const auto& c : cases) {
        std::ostringstream log;
        EXPECT_EQ(VarekIpReceiver::reportMtu(log, "eth7", c.mtu), c.enough) << c.mtu;
        const std::string expected =
            c.enough ? ""
                     : "### Warning: VAREK interface \"eth7\" MTU too small: " + std::to_string(c.mtu) +
                           " (9000 required)\n"
                           "    Execute as root e.g.: echo 9000 >/sys/class/net/eth7/mtu\n"
                           "    (ignore this when you run vorq with vorqi)\n";
        EXPECT_EQ(log.str(), expected);
    }
}

TEST(IpReceiver, InterfaceLookup)
{
    EXPECT_EQ(VarekIpReceiver::interfaceOf("127.0.0.1"), "lo");
    // The wildcard address belongs to no single interface, and the address after it is reserved
    // for documentation; both give an empty name.
    EXPECT_EQ(VarekIpReceiver::interfaceOf("0.0.0.0"), "");
    EXPECT_EQ(VarekIpReceiver::interfaceOf("192.0.2.1"), "");
    std::ostringstream log;
    VarekIpReceiver receiver("127.0.0.1", 0, 65536, log);
    EXPECT_TRUE(receiver.checkMtu()) << "loopback carries a large MTU";
    // Covers the constructor as well as the call above, since both had this log to write to.
    EXPECT_EQ(log.str().find("MTU"), std::string::npos);
}

}  // namespace
}  // namespace varek::test
