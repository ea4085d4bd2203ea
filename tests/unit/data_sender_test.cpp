/*
 * Sends real UDP datagrams over loopback and checks how DataSender cuts a ring's stream into
 * datagrams, when it holds a short remainder back, and when it flushes instead of sending. Test
 * bytes go through ring.feed() into a FedReceiver, the sender's own thread takes them from there,
 * and where a destination listens a UdpSink receives them. Because that thread runs on its own,
 * the tests wait on its byte counters or on the ring running empty, then call stop() before
 * comparing final counts and log text. The log stream is shared by ring and sender, so exact
 * comparisons either include the ring's line or clear it first.
 */
#include "consumers/DataSender.h"
#include "net/UniqueFd.h"
#include "tests/WaitFor.h"
#include "tests/unit/DataSenderPeer.h"
#include "tests/unit/FedReceiver.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace varek::test {
namespace {

constexpr std::uint64_t MIB = 1048576;

// A UDP socket on a loopback port of its own that collects datagrams.
class UdpSink {
public:
    // Binding to port 0 lets the kernel pick a free port, which getsockname() then reads back, so
    // sinks alive at the same time do not collide. If either call fails, port_ stays 0.
    UdpSink()
        : fd_(::socket(AF_INET, SOCK_DGRAM, 0))
    {
        // The sender can put out a long burst before collect() reads anything, and UDP drops what
        // does not fit the receive buffer. SO_RCVBUFFORCE may exceed the system limit but needs
        // privilege; plain SO_RCVBUF is the fallback and is capped at that limit.
        const int bytes = 16 * MIB;
        if (::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0) {
            ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), length) == 0 &&
            ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            port_ = ntohs(address.sin_port);
        }
    }
    unsigned short port() const { return port_; }

    // Datagrams until `bytes` have arrived, or until none came for `quiet`.
    std::vector<std::string> collect(std::uint64_t bytes, std::chrono::milliseconds quiet = std::chrono::seconds(5))
    {
        std::vector<std::string> datagrams;
        std::uint64_t total = 0;
        // No UDP payload over IPv4 reaches 65536 bytes, so recv() cannot truncate a datagram and
        // the recorded sizes are the sent ones.
        std::vector<char> buffer(65536);
        pollfd wanted{fd_.get(), POLLIN, 0};
        // The quiet time starts anew for every datagram, so it limits the gap between two of them
        // and not the whole collection. Reading ends as soon as the byte total is reached; a
        // surplus datagram after that stays in the socket unseen.
        while (total < bytes && ::poll(&wanted, 1, static_cast<int>(quiet.count())) == 1) {
            const ssize_t n = ::recv(fd_.get(), buffer.data(), buffer.size(), 0);
            if (n < 0) {
                break;
            }
            datagrams.emplace_back(buffer.data(), static_cast<std::size_t>(n));
            total += static_cast<std::uint64_t>(n);
        }
        return datagrams;
    }

private:
    UniqueFd fd_;
    unsigned short port_ = 0;
};

// The i / 251 term shifts the sequence, which would otherwise repeat every 256 bytes. Byte 0 is 0,
// while byte 1024 is (7168 + 4) & 0xFF = 4, so swapped or repeated 1024-byte datagrams change the
// joined text.
std::string pattern(std::uint64_t n)
{
    std::string bytes(n, '\0');
    for (std::uint64_t i = 0; i < n; ++i) {
        bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    }
    return bytes;
}

std::vector<std::uint64_t> sizesOf(const std::vector<std::string>& datagrams)
{
    std::vector<std::uint64_t> sizes;
    for (const auto& d : datagrams) {
        sizes.push_back(d.size());
    }
    return sizes;
}

// Joining in order of arrival checks content and order independently of where the stream was cut;
// sizesOf() covers the cuts.
std::string joined(const std::vector<std::string>& datagrams)
{
    std::string all;
    for (const auto& d : datagrams) {
        all += d;
    }
    return all;
}

// Offload leaves the sender as constructed; the other two modes alter it through DataSenderPeer
// before start(). The expected sizes are the same for all three.
enum class SendMode { Offload, PerDatagram, OffloadRefused };

// The sizes must add up to bytes, since the test compares both the list and the joined content.
// startOffset is where in the ring the stream begins, which decides how soon it meets the ring's
// end.
struct SizingCase {
    const char* name;
    std::uint64_t ringSize;
    std::uint64_t startOffset;
    std::uint64_t bytes;
    std::vector<std::uint64_t> sizes;
};

std::vector<SizingCase> sizingCases()
{
    // 195 * 1024 = 199680, and 320 more make the 200000 bytes of the last case.
    std::vector<std::uint64_t> longRun(195, 1024);
    longRun.push_back(320);
    return {
        {"5000 bytes", MIB, 0, 5000, {1024, 1024, 1024, 1024, 904}},
        {"700 bytes hold back 4", MIB, 0, 700, {696, 4}},
        {"300 bytes wait, then go unchanged", MIB, 0, 300, {300}},
        {"whole datagrams only", MIB, 0, 4096, {1024, 1024, 1024, 1024}},
        {"100 bytes before the end", 65536, 65536 - 100, 3100, {100, 1024, 1024, 952}},
        {"long run", MIB, 0, 200000, longRun},
    };
}

class DataSenderSizing : public ::testing::TestWithParam<SendMode> {};

TEST_P(DataSenderSizing, DatagramsFollowTheChunkingRule)
{
    for (const auto& c : sizingCases()) {
        SCOPED_TRACE(c.name);
        std::ostringstream log;
        FedReceiver ring(c.ringSize, 3, log);
        // Starting at 65436 in a ring of 65536 leaves 100 bytes before the end. They go out as a
        // datagram of their own, and the other 3000 bytes follow as 1024 + 1024 + 952.
        ring.skipTo(c.startOffset);
        const std::string bytes = pattern(c.bytes);
        // All bytes are in the ring before the thread starts. Feeding a running sender would let
        // it cut at whatever had arrived so far, and the sizes would depend on timing.
        ASSERT_TRUE(ring.feed(bytes.data(), bytes.size()));
        UdpSink sink;
        DataSender sender("127.0.0.1", sink.port(), &ring, log);
        ASSERT_FALSE(sender.hasError()) << sender.errorString();
        if (GetParam() == SendMode::PerDatagram) {
            DataSenderPeer::disableSegmentationOffload(sender);
        } else if (GetParam() == SendMode::OffloadRefused) {
            DataSenderPeer::refuseSegmentationOffload(sender);
        }
        sender.start();
        const auto datagrams = sink.collect(c.bytes);
        // A datagram can reach the sink before the sender has counted it, so the counter is waited
        // for separately.
        ASSERT_TRUE(waitFor([&] { return sender.bytesHandled() == c.bytes; }));
        sender.stop();
        EXPECT_EQ(sizesOf(datagrams), c.sizes);
        // EXPECT_TRUE on the comparison keeps a failure from printing up to 200000 raw bytes.
        EXPECT_TRUE(joined(datagrams) == bytes) << "datagrams must carry the ring's bytes unchanged and in order";
        EXPECT_EQ(sender.bytesFlushed(), 0u);
        EXPECT_FALSE(ring.hasData());
        // An exact match also proves that the refused offload is handled without any log line.
        EXPECT_EQ(log.str(), "VarekReceiver: No buffer allocation from /dev/cmem_rcc; now allocating on heap\n"
                             "DataSender3 @ 127.0.0.1:" +
                                 std::to_string(sink.port()) + " (127.0.0.1)\n");
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, DataSenderSizing,
                         ::testing::Values(SendMode::Offload, SendMode::PerDatagram, SendMode::OffloadRefused),
                         [](const auto& item) {
                             switch (item.param) {
                             case SendMode::Offload:
                                 return "Offload";
                             case SendMode::PerDatagram:
                                 return "PerDatagram";
                             default:
                                 return "OffloadRefused";
                             }
                         });

// A loopback port that nobody listens on: datagrams sent there are answered with port unreachable.
unsigned short closedPort()
{
    // The port number is copied out before the sink is destroyed at the end of the function.
    UdpSink gone;
    return gone.port();
}

// More than 64 KiB already waits when the sender starts, so that the offloaded path would send
// it in one call of several messages, where the kernel reports a refusal only as a short count.
TEST(DataSender, RefusingDestinationGetsOnlyTheFirstDatagram)
{
    for (const SendMode mode : {SendMode::Offload, SendMode::PerDatagram}) {
        SCOPED_TRACE(mode == SendMode::Offload ? "offload" : "per datagram");
        const unsigned short port = closedPort();
        std::ostringstream log;
        FedReceiver ring(MIB, 3, log);
        const std::string bytes = pattern(256 * 1024);
        ASSERT_TRUE(ring.feed(bytes.data(), bytes.size()));
        // Drops the line the ring wrote when it was created, so the comparison at the end sees the
        // sender's lines alone.
        log.str("");
        DataSender sender("127.0.0.1", port, &ring, log);
        ASSERT_FALSE(sender.hasError());
        if (mode == SendMode::PerDatagram) {
            DataSenderPeer::disableSegmentationOffload(sender);
        }
        sender.start();
        ASSERT_TRUE(waitFor([&] { return !ring.hasData(); })) << "a refused destination must not stop the draining";
        sender.stop();
        EXPECT_GT(sender.bytesHandled(), 0u) << "the first datagram goes out";
        // A refusal comes back as an error on a later send than the one that caused it, so the
        // test allows a few datagrams and not exactly one.
        EXPECT_LE(sender.bytesHandled(), 4 * DataSender::MAX_DATAGRAM)
            << "bytes after the refusal were counted as sent";
        EXPECT_EQ(sender.bytesHandled() + sender.bytesFlushed(), bytes.size());
        EXPECT_EQ(log.str(), "DataSender3 @ 127.0.0.1:" + std::to_string(port) +
                                 " (127.0.0.1)\n"
                                 "### DataSender3 send(): \"Connection refused\"; now flushing data\n");
    }
}

// The destination goes away after the first datagram, so that the refusal meets a run of
// offloaded messages: the short count of that call is a failed send.
TEST(DataSender, RefusalInsideABatchCountsOnlyWhatWentOut)
{
    std::ostringstream log;
    FedReceiver ring(MIB, 3, log);
    auto sink = std::make_unique<UdpSink>();
    const unsigned short port = sink->port();
    DataSender sender("127.0.0.1", port, &ring, log);
    ASSERT_FALSE(sender.hasError());
    const std::string first = pattern(DataSender::MAX_DATAGRAM);
    ASSERT_TRUE(ring.feed(first.data(), first.size()));
    sender.start();
    ASSERT_EQ(sink->collect(first.size()).size(), 1u);
    // The first datagram must be counted before the sink closes; the totals below rely on it
    // having gone out successfully.
    ASSERT_TRUE(waitFor([&] { return sender.bytesHandled() == first.size(); }));
    sink.reset();

    const std::string rest = pattern(512 * 1024);
    ASSERT_TRUE(ring.feed(rest.data(), rest.size()));
    ASSERT_TRUE(waitFor([&] { return !ring.hasData(); })) << "a refused destination must not stop the draining";
    sender.stop();
    const std::uint64_t total = first.size() + rest.size();
    EXPECT_EQ(sender.bytesHandled() + sender.bytesFlushed(), total);
    // The exact split depends on when the refusal is noticed, so only a majority is required; the
    // sum above is exact.
    EXPECT_GT(sender.bytesFlushed(), total / 2) << "bytes after the refusal were counted as sent";
    const std::string lines = log.str();
    const std::string failure = "### DataSender3 send(): \"";
    // The leading line break requires the failure to start a line of its own. The reason inside
    // the quotes is left open.
    EXPECT_NE(lines.find("\n" + failure), std::string::npos) << lines;
    EXPECT_TRUE(lines.ends_with("\"; now flushing data\n")) << lines;
}

// A remainder under 512 bytes waits while ten 20-ms passes bring nothing larger; what arrives in
// that time goes out with it, cut by the usual rule.
TEST(DataSender, SmallRemainderWaitsForMoreData)
{
    // 60 ms falls well inside the 200 ms of waiting passes, and the 150 ms limit still leaves 50
    // ms to spare.
    constexpr auto LATER = std::chrono::milliseconds(60);
    constexpr auto TOO_LATE = std::chrono::milliseconds(150);
    constexpr int ATTEMPTS = 5;
    for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
        std::ostringstream log;
        FedReceiver ring(MIB, 3, log);
        const std::string bytes = pattern(700);
        ASSERT_TRUE(ring.feed(bytes.data(), 300));
        UdpSink sink;
        DataSender sender("127.0.0.1", sink.port(), &ring, log);
        ASSERT_FALSE(sender.hasError());
        // Taken before start(), so the measured time can only overstate how long the sender has
        // waited.
        const auto started = std::chrono::steady_clock::now();
        sender.start();
        std::this_thread::sleep_for(LATER);
        ASSERT_TRUE(ring.feed(bytes.data() + 300, 400));
        if (std::chrono::steady_clock::now() - started >= TOO_LATE) {
            // This thread was held up past the waiting time: the case proves nothing, run it again.
            continue;
        }
        const auto datagrams = sink.collect(bytes.size());
        sender.stop();
        // Had the 300 bytes gone out early, they would be the first size here. Joined with the 400
        // they follow the 700-byte rule: 696 is 87 * 8, and 4 are left.
        EXPECT_EQ(sizesOf(datagrams), (std::vector<std::uint64_t>{696, 4}));
        EXPECT_TRUE(joined(datagrams) == bytes);
        return;
    }
    FAIL() << "the test thread never got to add data within " << TOO_LATE.count() << " ms";
}

// Asks the resolver itself for the expected message, so the test does not depend on the C
// library's wording.
std::string resolverText(const char* host)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* unused = nullptr;
    return ::gai_strerror(::getaddrinfo(host, "80", &hints, &unused));
}

TEST(DataSender, FlushingDestinations)
{
    const struct {
        const char* host;
        int port;
        std::string error;
    } cases[] = {
        {"0", 0, ""},
        {"127.0.0.1", 0, ""},
        {"", 8000, "DataSender3: IP endpoint: " + resolverText("")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.host) + ":" + std::to_string(c.port));
        std::ostringstream log;
        FedReceiver ring(MIB, 3, log);
        log.str("");
        DataSender sender(c.host, c.port, &ring, log);
        EXPECT_EQ(sender.errorString(), c.error);
        // The line reads 0:0 even for the case with port 8000, so it does not tell the cases
        // apart; errorString() does.
        EXPECT_EQ(log.str(), "DataSender3 @ 0:0 (flushing)\n");
        EXPECT_EQ(sender.consumerType(), 1);
        const std::string bytes = pattern(5000);
        ASSERT_TRUE(ring.feed(bytes.data(), bytes.size()));
        sender.start();
        ASSERT_TRUE(waitFor([&] { return sender.bytesFlushed() == 5000; }));
        sender.stop();
        EXPECT_EQ(sender.bytesHandled(), 0u);
        EXPECT_FALSE(ring.hasData());
    }
}

// A remainder before the ring's end waits only until more of the stream has come in behind the end,
// not for all of HOLD_BACK: a steady feed that the sender keeps up with, into a ring that fills in
// far less than HOLD_BACK, is never refused room meanwhile.
TEST(DataSender, AShortRemainderBeforeTheEndOfASmallRingHoldsUpNoSteadyFeed)
{
    constexpr std::uint64_t RING = 256 * 1024;
    constexpr std::uint64_t SENT = 16 * RING;
    constexpr std::uint64_t PIECE = 4096;
    // About 80 MB/s: the ring, less its margin, fills in under 3 ms once the sender stops taking.
    constexpr auto PACE = std::chrono::microseconds(50);
    std::ostringstream log;
    FedReceiver ring(RING, 3, log);
    ring.skipTo(RING - 100);
    UdpSink sink;
    DataSender sender("127.0.0.1", sink.port(), &ring, log);
    ASSERT_FALSE(sender.hasError()) << sender.errorString();
    sender.start();
    std::vector<char> piece(PIECE, 'x');
    std::uint64_t fed = 0;
    while (fed < SENT) {
        // The limit has to be shorter than HOLD_BACK. With a longer one, a sender that sat on its
        // remainder for the full time would still make room before the wait ended, and the test
        // would pass.
        if (!waitFor([&] { return ring.feed(piece.data(), PIECE); }, DataSender::HOLD_BACK / 2)) {
            break;
        }
        fed += PIECE;
        std::this_thread::sleep_for(PACE);
    }
    // An EXPECT and not an ASSERT, so that after a feed that broke off early the sender is still
    // stopped and the missing bytes are reported. Nobody reads the sink here, as the sender's own
    // count is what matters.
    EXPECT_TRUE(waitFor([&] { return sender.bytesHandled() == fed; }));
    sender.stop();
    EXPECT_EQ(fed, SENT) << "the feed found no room while the sender held a remainder before the ring's end";
    EXPECT_EQ(sender.bytesHandled(), fed);
}

// Elsewhere the 3 in the name matches the number given to the ring. With no ring the number is
// left out, and start() and stop() must still work.
TEST(DataSender, WithoutReceiverItIsNamedPlainly)
{
    std::ostringstream log;
    DataSender sender("0", 0, nullptr, log);
    sender.start();
    sender.stop();
    EXPECT_EQ(log.str(), "DataSender @ 0:0 (flushing)\n");
}

}  // namespace
}  // namespace varek::test
