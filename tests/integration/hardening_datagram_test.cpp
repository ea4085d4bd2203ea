// Datagrams of every awkward size, mixed in one stream through vorqi: what arrives at the
// destination is the stream vorqi took in, with empty datagrams skipped and each datagram cut to
// the receiver's 16384-byte limit, re-cut into datagrams of at most 1024 bytes.

#include "tests/integration/ChildProcess.h"
#include "tests/integration/LoopbackSocket.h"
#include "tests/integration/StreamTools.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using varek::test::binary;
using varek::test::ChildProcess;
using varek::test::inputPort;
using varek::test::LoopbackSocket;
using varek::test::StreamTools;

constexpr std::size_t RECEIVE_LIMIT = 16384;
constexpr std::size_t DATAGRAM_OUT = 1024;

// A loopback socket the test reads vorqi's output from.
class Destination {
public:
    Destination() = default;
    Destination(const Destination&) = delete;
    Destination& operator=(const Destination&) = delete;

    int port() const { return m_socket.port(); }

    // Reads datagrams until at least `bytes` have arrived in total or the timeout passes.
    void receiveUntil(std::size_t bytes, std::chrono::milliseconds timeout)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (m_stream.size() < bytes && std::chrono::steady_clock::now() < deadline) {
            drain(20ms);
        }
    }

    // Reads whatever arrives within the quiet time.
    void drain(std::chrono::milliseconds quiet)
    {
        pollfd fd{m_socket.fd(), POLLIN, 0};
        while (poll(&fd, 1, static_cast<int>(quiet.count())) > 0) {
            std::vector<std::byte> datagram(65536);
            const ssize_t got = recv(m_socket.fd(), datagram.data(), datagram.size(), 0);
            if (got < 0) {
                return;
            }
            m_sizes.push_back(static_cast<std::size_t>(got));
            m_stream.insert(m_stream.end(), datagram.begin(), datagram.begin() + got);
        }
    }

    const std::vector<std::byte>& stream() const { return m_stream; }
    const std::vector<std::size_t>& sizes() const { return m_sizes; }

private:
    LoopbackSocket m_socket{8 << 20};
    std::vector<std::byte> m_stream;
    std::vector<std::size_t> m_sizes;
};

// Bytes that differ between datagrams and along each one, so a cut in the wrong place, a lost
// or repeated piece and a skipped datagram all show in the comparison.
std::vector<std::byte> payload(std::size_t index, std::size_t size)
{
    std::vector<std::byte> bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<std::byte>((index * 151 + i * 7 + i / 251) & 0xff);
    }
    return bytes;
}

TEST(HardeningDatagrams, EverySizeMixedInOneStreamArrivesAsTheRulesSay)
{
    const std::vector<std::size_t> sizes = {0, 1, 7, 8, 1023, 1024, 1025, 16383, 16384, 16385, 65507};
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("shuffle seed " + std::to_string(seed));
    std::vector<std::size_t> order;
    for (int round = 0; round < 3; ++round) {
        order.insert(order.end(), sizes.begin(), sizes.end());
    }
    std::mt19937 random(seed);
    std::shuffle(order.begin(), order.end(), random);

    Destination destination;
    ChildProcess vorqi({binary("vorqi"), "-b", "8", "127.0.0.1:0", "127.0.0.1:" + std::to_string(destination.port())});
    const int in = inputPort(vorqi, "DataSender");
    ASSERT_NE(in, 0) << vorqi.out();

    std::vector<std::byte> expected;
    for (std::size_t i = 0; i < order.size(); ++i) {
        const auto bytes = payload(i, order[i]);
        StreamTools::sendBytes(in, bytes);
        expected.insert(expected.end(), bytes.begin(), bytes.begin() + std::min(bytes.size(), RECEIVE_LIMIT));
        // Paced by what came out, so the socket never overflows; a tail under one datagram may
        // be held back for merging.
        destination.receiveUntil(expected.size() >= DATAGRAM_OUT ? expected.size() - (DATAGRAM_OUT - 1) : 0, 5s);
    }
    destination.receiveUntil(expected.size(), 5s);
    destination.drain(300ms);

    EXPECT_EQ(destination.stream().size(), expected.size());
    EXPECT_TRUE(destination.stream() == expected) << "the bytes out differ from the bytes the rules let in";
    for (const std::size_t size : destination.sizes()) {
        EXPECT_GT(size, 0u);
        EXPECT_LE(size, DATAGRAM_OUT);
    }

    vorqi.signal(SIGINT);
    ASSERT_EQ(vorqi.waitForExit(20s), 0) << vorqi.out();
    const std::string bytes = "(" + std::to_string(expected.size()) + " B)";
    const std::string totals = "-> Totals #0: Recvd 0 MB " + bytes + ", Sent 0 MB " + bytes;
    EXPECT_NE(vorqi.out().find(totals), std::string::npos) << "expected " << totals << "\n" << vorqi.out();
}

}  // namespace
