#include "net/UniqueFd.h"
#include "receivers/VarekIpReceiver.h"
#include "tests/WaitFor.h"
#include "tests/unit/VarekIpReceiverPeer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

namespace varek::test {
namespace {

using Receive = VarekIpReceiver::Receive;

constexpr std::uint64_t KEPT = VarekIpReceiver::MAX_RECEIVE;

// One step of a sequence: datagrams sent one call each, a train of datagrams sent with one call
// (segmentation offload, which the receiving kernel may hand over coalesced), or the consumer
// draining all the ring holds.
struct Step {
    enum class Kind { Datagrams, Train, Drain };
    Kind kind;
    std::vector<std::size_t> sizes;
};

Step datagrams(std::vector<std::size_t> sizes)
{
    return {Step::Kind::Datagrams, std::move(sizes)};
}

// `count` datagrams of `size` bytes, the last one of `last` bytes.
Step train(std::size_t size, std::size_t count, std::size_t last)
{
    std::vector<std::size_t> sizes(count - 1, size);
    sizes.push_back(last);
    return {Step::Kind::Train, sizes};
}

Step drain()
{
    return {Step::Kind::Drain, {}};
}

struct Case {
    const char* name;
    std::uint64_t ringSize;
    std::uint64_t byteLimit;
    std::vector<Step> steps;
};

// What a sequence leaves behind. The flags and counters are taken before the last drain.
struct Outcome {
    std::string consumed;
    std::uint64_t bytesReceived = 0;
    int wraps = 0;
    bool full = false;
    bool fullOccurred = false;
    VarekIpReceiver::Loss loss;
};

// The ring's rules applied one datagram at a time, as a receiver reading one datagram per call
// applies them; the consumer takes data only at the drains.
class Model {
public:
    Model(std::uint64_t size, std::uint64_t limit)
        : m_ring(size, '\0')
        , m_margin(size / 8)
        , m_limit(limit)
    {
    }

    void datagram(const std::string& payload)
    {
        if (payload.empty()) {
            ++m_out.loss.empty;
            return;
        }
        if (payload.size() > KEPT) {
            ++m_out.loss.cut;
            m_out.loss.cutBytes += payload.size() - KEPT;
        }
        const std::uint64_t size = m_ring.size();
        const std::uint64_t room = m_read == m_write && !m_out.full ? size : (m_read + size - m_write) % size;
        const std::uint64_t n = std::min({std::uint64_t{payload.size()}, KEPT, room});
        if (m_write + n >= size) {
            ++m_out.wraps;
        }
        const std::uint64_t proposed = (m_write + n) % size;
        const std::uint64_t freeAfter = proposed <= m_read ? m_read - proposed : m_read + size - proposed;
        if (freeAfter < m_margin) {
            if (!m_out.full) {
                m_accepting = false;
            }
            m_out.full = true;
            m_out.fullOccurred = true;
        }
        const bool published = m_accepting && !m_out.full;
        const bool limitReached = m_limit != 0 && m_out.bytesReceived >= m_limit;
        if (limitReached) {
            m_accepting = false;
        }
        if (published) {
            for (std::uint64_t i = 0; i < n; ++i) {
                m_ring[(m_write + i) % size] = payload[i];
            }
            m_write = proposed;
            m_out.bytesReceived += n;
        } else if (!limitReached) {
            ++m_out.loss.refused;
        }
    }

    void drain()
    {
        const std::uint64_t size = m_ring.size();
        const std::uint64_t used = m_read == m_write ? (m_out.full ? size : 0) : (m_write + size - m_read) % size;
        for (std::uint64_t i = 0; i < used; ++i) {
            m_out.consumed += m_ring[(m_read + i) % size];
        }
        m_read = m_write;
        m_out.full = false;
    }

    const Outcome& outcome() const { return m_out; }

private:
    std::string m_ring;
    const std::uint64_t m_margin;
    const std::uint64_t m_limit;
    std::uint64_t m_read = 0;
    std::uint64_t m_write = 0;
    bool m_accepting = true;
    Outcome m_out;
};

// A loopback UDP sender that can hand the kernel a train of datagrams in one call.
class Sender {
public:
    Sender()
        : m_fd(::socket(AF_INET, SOCK_DGRAM, 0))
    {
    }
    // Sends `bytes` as datagrams of `segment` bytes (the last may be shorter), or as one datagram
    // when `segment` is 0.
    bool send(unsigned short port, const std::string& bytes, int segment) const
    {
        if (::setsockopt(m_fd.get(), SOL_UDP, UDP_SEGMENT, &segment, sizeof segment) != 0) {
            return false;
        }
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(port);
        return ::sendto(m_fd.get(), bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
               static_cast<ssize_t>(bytes.size());
    }

private:
    UniqueFd m_fd;
};

// Different in every datagram and every byte, so a payload stored shifted or cut elsewhere shows.
std::string payload(std::size_t size, int index)
{
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>((static_cast<std::size_t>(index) * 131 + i) % 251);
    }
    return bytes;
}

void drainInto(VarekReceiver& receiver, std::string& consumed)
{
    while (receiver.hasData()) {
        const std::uint64_t n = receiver.bytesAvailable();
        consumed.append(receiver.data(), n);
        receiver.updateBytesConsumed(n);
    }
}

std::vector<Step> trainsAcrossTheEnd()
{
    std::vector<Step> steps;
    for (int i = 0; i < 6; ++i) {
        steps.push_back(train(8000, 7, 1000));
        steps.push_back(drain());
        steps.push_back(datagrams({0}));
        steps.push_back(train(20000, 3, 5507));
        steps.push_back(drain());
    }
    return steps;
}

const Case CASES[] = {
    {"EverySizeAlone",
     1048576,
     0,
     {datagrams({0, 1, 7, 8, 1023, 1024, 1025, 16383, 16384, 16385, 65507, 0, 20000, 1})}},
    {"TrainsOfEverySize",
     1048576,
     0,
     {train(1, 64, 1), train(7, 40, 3), datagrams({0}), train(8, 8, 8), train(1023, 63, 1), train(1024, 63, 1023),
      train(1025, 10, 1024), train(16383, 3, 5), train(16384, 3, 16384), train(16385, 3, 16383), train(20000, 3, 5507),
      train(32000, 2, 1000)}},
    // The eighth datagram of 16384 bytes meets the end of the ring and would leave nothing free;
    // it and every later one are refused, and each that reaches the end still counts a wrap.
    {"TrainFillsTheRingAtItsEnd",
     131072,
     0,
     {train(16384, 3, 16384), train(16384, 3, 16384), train(16384, 3, 16383), datagrams({16384, 0}), drain(),
      train(8000, 4, 10), datagrams({16384, 1})}},
    // Only part of the train finds room in the ring; the rest is read all the same.
    {"TrainPartlyFits", 65536, 0, {datagrams({8000, 8000, 8000, 8000, 8000}), train(8000, 8, 8000), datagrams({7})}},
    // Cut datagrams leave room in the ring for one that was read beyond it.
    {"CutTrainReachesBeyondTheRoom",
     131072,
     0,
     {datagrams({16384, 16384, 16384, 16384, 16336}), train(33000, 2, 20000), datagrams({100}), train(8000, 3, 8000)}},
    {"TrainsAcrossTheEnd", 65536, 0, trainsAcrossTheEnd()},
    // After a wrap the room in front of the write offset ends at the read offset, short of the
    // datagram: the refused datagram is cut to that room and does not reach the end of the ring.
    {"RoomShorterThanTheDatagram",
     65536,
     0,
     {datagrams({16384, 16384, 16384}), drain(), datagrams({11000}), drain(), datagrams({16384, 16384, 16384, 7000}),
      train(16384, 3, 100), datagrams({16384})}},
    {"ByteLimitMidTrain", 1048576, 20000, {datagrams({0, 1000}), train(8000, 8, 8000), datagrams({5})}},
    {"ByteLimitSmallDatagrams", 1048576, 100, {train(60, 10, 60), datagrams({60})}},
};

void PrintTo(const Case& c, std::ostream* out)
{
    *out << c.name;
}

class IpReceiverPaths : public ::testing::TestWithParam<std::tuple<Receive, Case>> {};

// Both ways of reading the socket leave the ring and the counters exactly as reading one datagram
// per call would: the same bytes, wraps, full flags and losses.
TEST_P(IpReceiverPaths, RingHoldsWhatOneDatagramAtATimeWouldPut)
{
    const auto& [receive, c] = GetParam();
    std::ostringstream log;
    VarekIpReceiver receiver("127.0.0.1", 0, c.ringSize, log, receive);
    ASSERT_FALSE(receiver.hasError()) << receiver.errorString();
    if (receive == Receive::Trains && !VarekIpReceiverPeer::receivesTrains(receiver)) {
        GTEST_SKIP() << "the kernel offers no coalesced receive: " << log.str();
    }
    EXPECT_EQ(VarekIpReceiverPeer::receivesTrains(receiver), receive == Receive::Trains);
    receiver.setBytesToDaq(c.byteLimit);
    const unsigned short port = VarekIpReceiverPeer::boundPort(receiver);
    receiver.start();

    Model model(c.ringSize, c.byteLimit);
    Outcome actual;
    const Sender sender;
    std::uint64_t sent = 0;
    int index = 0;
    bool trainsSent = false;
    // One send at a time, each taken before the next, so the socket buffer never overflows.
    const auto sendAndWait = [&](const std::string& bytes, std::size_t segment, std::size_t count) {
        ASSERT_TRUE(sender.send(port, bytes, static_cast<int>(segment))) << "send of " << bytes.size() << " bytes";
        sent += count;
        ASSERT_TRUE(waitFor([&] { return VarekIpReceiverPeer::datagramsTaken(receiver) == sent; }))
            << "taken " << VarekIpReceiverPeer::datagramsTaken(receiver) << " of " << sent << " datagrams";
    };
    for (const Step& step : c.steps) {
        if (step.kind == Step::Kind::Drain) {
            drainInto(receiver, actual.consumed);
            model.drain();
            continue;
        }
        std::string together;
        for (const std::size_t size : step.sizes) {
            const std::string bytes = payload(size, index++);
            model.datagram(bytes);
            if (step.kind == Step::Kind::Datagrams) {
                sendAndWait(bytes, 0, 1);
            } else {
                together += bytes;
            }
        }
        if (step.kind == Step::Kind::Train) {
            sendAndWait(together, step.sizes.front(), step.sizes.size());
            trainsSent = trainsSent || step.sizes.size() > 1;
        }
    }
    actual.bytesReceived = receiver.bytesReceived();
    actual.wraps = receiver.bufferWrapCount();
    actual.full = receiver.bufferFull();
    actual.fullOccurred = receiver.bufferFullOccurred();
    receiver.stop();
    actual.loss = receiver.loss();
    drainInto(receiver, actual.consumed);
    Outcome expected = model.outcome();
    model.drain();
    expected.consumed = model.outcome().consumed;

    EXPECT_EQ(actual.bytesReceived, expected.bytesReceived);
    EXPECT_EQ(actual.wraps, expected.wraps);
    EXPECT_EQ(actual.full, expected.full);
    EXPECT_EQ(actual.fullOccurred, expected.fullOccurred);
    EXPECT_EQ(actual.loss.kernelDropped, 0u);
    EXPECT_EQ(actual.loss.cut, expected.loss.cut);
    EXPECT_EQ(actual.loss.cutBytes, expected.loss.cutBytes);
    EXPECT_EQ(actual.loss.empty, expected.loss.empty);
    EXPECT_EQ(actual.loss.refused, expected.loss.refused);
    ASSERT_EQ(actual.consumed.size(), expected.consumed.size());
    EXPECT_TRUE(actual.consumed == expected.consumed)
        << "first difference at byte "
        << std::mismatch(actual.consumed.begin(), actual.consumed.end(), expected.consumed.begin()).first -
               actual.consumed.begin();
    if (receive == Receive::Trains && trainsSent) {
        EXPECT_GT(VarekIpReceiverPeer::trainsTaken(receiver), 0u) << "no call returned a coalesced train";
    }
    if (receive == Receive::Datagrams) {
        EXPECT_EQ(VarekIpReceiverPeer::trainsTaken(receiver), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, IpReceiverPaths,
                         ::testing::Combine(::testing::Values(Receive::Trains, Receive::Datagrams),
                                            ::testing::ValuesIn(CASES)),
                         [](const ::testing::TestParamInfo<IpReceiverPaths::ParamType>& item) {
                             const char* path = std::get<0>(item.param) == Receive::Trains ? "Trains" : "Datagrams";
                             return std::string(path) + "_" + std::get<1>(item.param).name;
                         });

struct DropCase {
    const char* name;
    // Datagrams per send: 1 sends them one by one, more sends each group as one train.
    std::size_t train;
};

void PrintTo(const DropCase& c, std::ostream* out)
{
    *out << c.name;
}

class IpReceiverKernelDrops : public ::testing::TestWithParam<DropCase> {};

// The kernel counts what it drops in the pieces it queued, and a coalesced train is one piece.
// Whatever the pieces, the count of drops never exceeds the datagrams missing, and the bound made
// from it and the longest train covers every one of them.
TEST_P(IpReceiverKernelDrops, BoundCoversEveryMissingDatagram)
{
    constexpr std::size_t DATAGRAM = 1000;
    // About fourteen trains of eight fill it; each send is a single packet on loopback, and the
    // sends stay far below the backlog of the loopback device, so only the socket drops.
    constexpr int SOCKET_BUFFER = 65536;
    constexpr std::size_t DATAGRAMS = 480;
    constexpr int MARKERS = 10000;
    const DropCase& c = GetParam();
    std::ostringstream log;
    VarekIpReceiver receiver("127.0.0.1", 0, 4194304, log, Receive::Trains);
    ASSERT_FALSE(receiver.hasError()) << receiver.errorString();
    if (!VarekIpReceiverPeer::receivesTrains(receiver)) {
        GTEST_SKIP() << "the kernel offers no coalesced receive: " << log.str();
    }
    VarekIpReceiverPeer::limitReceiveBuffer(receiver, SOCKET_BUFFER);
    const unsigned short port = VarekIpReceiverPeer::boundPort(receiver);

    // Nothing reads the socket yet: most of this overflows it.
    const Sender sender;
    const std::string train = payload(DATAGRAM * c.train, 0);
    const int segment = c.train > 1 ? static_cast<int>(DATAGRAM) : 0;
    std::uint64_t sent = 0;
    while (sent < DATAGRAMS) {
        ASSERT_TRUE(sender.send(port, train, segment));
        sent += c.train;
    }
    receiver.start();
    ASSERT_TRUE(waitFor([&] { return VarekIpReceiverPeer::datagramsTaken(receiver) != 0; }))
        << "the receiver reads nothing";
    // A one-byte marker that is taken comes after everything sent before it, so once one is taken
    // the socket holds nothing more of what was sent. A marker sent while the socket is still full
    // is dropped, and another follows.
    bool markerTaken = false;
    for (int i = 0; i < MARKERS && !markerTaken; ++i) {
        const std::uint64_t dropsBefore = receiver.loss().kernelDropped;
        const auto takenOrDropped = [&] {
            return receiver.bytesReceived() % DATAGRAM != 0 || receiver.loss().kernelDropped != dropsBefore;
        };
        ASSERT_TRUE(sender.send(port, "m", 0));
        ++sent;
        ASSERT_TRUE(waitFor(takenOrDropped)) << "marker " << i << " neither taken nor dropped";
        markerTaken = receiver.bytesReceived() % DATAGRAM != 0;
    }
    ASSERT_TRUE(markerTaken) << MARKERS << " markers dropped";
    receiver.stop();

    const VarekIpReceiver::Loss loss = receiver.loss();
    const std::uint64_t missing = sent - VarekIpReceiverPeer::datagramsTaken(receiver);
    ASSERT_GT(loss.kernelDropped, 0u) << "the socket never overflowed";
    EXPECT_EQ(loss.longestTrain, c.train);
    EXPECT_LE(loss.kernelDropped, missing);
    EXPECT_GE(loss.kernelDropped * loss.longestTrain, missing)
        << loss.kernelDropped << " drops in trains of up to " << loss.longestTrain;
    EXPECT_EQ(loss.refused, 0u) << "the ring had room for all the socket held";
}

INSTANTIATE_TEST_SUITE_P(Table, IpReceiverKernelDrops,
                         ::testing::Values(DropCase{"OneByOne", 1}, DropCase{"TrainsOfThree", 3},
                                           DropCase{"TrainsOfEight", 8}),
                         [](const ::testing::TestParamInfo<DropCase>& item) { return item.param.name; });

}  // namespace
}  // namespace varek::test
