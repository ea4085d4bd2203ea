#include "tests/unit/CounterFeed.h"
#include "tools/CounterPattern.h"
#include "tests/unit/FedReceiver.h"
#include "net/UniqueFd.h"
#include "tests/WaitFor.h"
#include "tests/ZmqChunkReader.h"
#include "consumers/ZmqContext.h"
#include "consumers/ZmqPublisher.h"
#include "consumers/ZmqPusher.h"

#include <gtest/gtest.h>
#include <zmq.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace varek::test {
namespace {

namespace fs = std::filesystem;
using varek::test::ChunkReader;
using varek::tools::CounterPattern;

constexpr std::uint64_t MIB = 1048576;

ZmqSettings settingsOn(const std::shared_ptr<ZmqContext>& context, std::uint64_t chunk, int highWaterMark = 0)
{
    ZmqSettings s;
    s.endpoint = "tcp://127.0.0.1:*";
    s.chunkSize = chunk;
    s.highWaterMark = highWaterMark;
    s.context = context;
    return s;
}

unsigned short portOf(const std::string& endpoint)
{
    return static_cast<unsigned short>(std::stoul(endpoint.substr(endpoint.rfind(':') + 1)));
}

std::uint64_t residentBytes()
{
    std::ifstream statm("/proc/self/statm");
    std::uint64_t size = 0;
    std::uint64_t resident = 0;
    statm >> size >> resident;
    return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

std::size_t entries(const char* directory)
{
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(directory)) {
        ++count;
    }
    return count;
}

// A TCP socket connected to the port on loopback, blocking or not.
UniqueFd connectTo(unsigned short port, bool blocking)
{
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (blocking ? 0 : SOCK_NONBLOCK), 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    if (rc != 0 && !(errno == EINPROGRESS && !blocking)) {
        return UniqueFd();
    }
    return fd;
}

// Whether the peer has ended the connection: readable with nothing to read, or reset.
bool endedByPeer(int fd)
{
    pollfd item{fd, POLLIN, 0};
    if (::poll(&item, 1, 0) != 1) {
        return false;
    }
    char byte = 0;
    const ssize_t got = ::recv(fd, &byte, 1, MSG_DONTWAIT);
    return got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// What a ZeroMQ peer of the given socket type says first: the greeting of the NULL mechanism and
// its READY command.
std::vector<char> nullHandshake(const std::string& socketType)
{
    std::vector<char> bytes(64, '\0');
    bytes[0] = static_cast<char>(0xff);
    bytes[9] = 0x7f;
    bytes[10] = 3;
    const std::string mechanism = "NULL";
    std::copy(mechanism.begin(), mechanism.end(), bytes.begin() + 12);
    std::string body = "\x05READY\x0bSocket-Type";
    body += std::string("\0\0\0", 3) + static_cast<char>(socketType.size()) + socketType;
    bytes.push_back(0x04);
    bytes.push_back(static_cast<char>(body.size()));
    bytes.insert(bytes.end(), body.begin(), body.end());
    return bytes;
}

// Sends all of bytes within the deadline; false when the connection ended or stayed full.
bool sendAll(int fd, const char* bytes, std::size_t n, std::chrono::steady_clock::time_point deadline)
{
    while (n > 0) {
        pollfd item{fd, POLLOUT, 0};
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || ::poll(&item, 1, static_cast<int>(left.count())) != 1) {
            return false;
        }
        const ssize_t sent = ::send(fd, bytes, n, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            continue;
        }
        if (sent <= 0) {
            return false;
        }
        bytes += sent;
        n -= static_cast<std::size_t>(sent);
    }
    return true;
}

struct Kind {
    const char* name;
    bool push;
    const char* peerType;
};

void PrintTo(const Kind& kind, std::ostream* out)
{
    *out << kind.name;
}

std::unique_ptr<ZmqConsumer> makeConsumer(const Kind& kind, ZmqSettings settings, VarekReceiver* receiver,
                                          std::ostream& log)
{
    if (kind.push) {
        return std::make_unique<ZmqPusher>(std::move(settings), receiver, log);
    }
    return std::make_unique<ZmqPublisher>(std::move(settings), receiver, log);
}

class StrangerPeer : public ::testing::TestWithParam<Kind> {};

// A peer that finishes the handshake and then announces one message of 1 GiB, sending its bytes as
// fast as it can, is cut off at the frame's header: the consumer's process takes none of it.
TEST_P(StrangerPeer, AnnouncingAHugeMessageIsCutOffWithoutTheMemory)
{
    constexpr std::uint64_t ANNOUNCED = 1ULL << 30;
    constexpr std::uint64_t MOST_SENT = 256 * MIB;
    constexpr std::uint64_t MEMORY_SLACK = 64 * MIB;
    auto context = std::make_shared<ZmqContext>();
    std::ostringstream log;
    FedReceiver receiver(MIB, 0, log);
    const auto consumer = makeConsumer(GetParam(), settingsOn(context, 64 * 1024), &receiver, log);
    ASSERT_FALSE(consumer->hasError()) << consumer->errorString();

    const std::uint64_t before = residentBytes();
    const UniqueFd peer = connectTo(portOf(consumer->artifacts()[0]), false);
    ASSERT_TRUE(peer.valid());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    const std::vector<char> hello = nullHandshake(GetParam().peerType);
    ASSERT_TRUE(sendAll(peer.get(), hello.data(), hello.size(), deadline));
    std::array<char, 9> header{0x02};
    for (int i = 0; i < 8; ++i) {
        header[static_cast<std::size_t>(8 - i)] = static_cast<char>((ANNOUNCED >> (8 * i)) & 0xff);
    }
    ASSERT_TRUE(sendAll(peer.get(), header.data(), header.size(), deadline));
    const std::vector<char> piece(MIB);
    std::uint64_t sent = 0;
    bool cutOff = false;
    while (sent < MOST_SENT && !cutOff) {
        cutOff = !sendAll(peer.get(), piece.data(), piece.size(), deadline) || endedByPeer(peer.get());
        sent += cutOff ? 0 : piece.size();
    }
    const std::uint64_t after = residentBytes();
    EXPECT_TRUE(cutOff) << "the peer sent " << sent / MIB << " MiB of its message";
    EXPECT_LT(after, before + MEMORY_SLACK) << "resident memory grew by " << (after - before) / MIB << " MiB";
}

INSTANTIATE_TEST_SUITE_P(Consumers, StrangerPeer,
                         ::testing::Values(Kind{"Pusher", true, "PULL"}, Kind{"Publisher", false, "SUB"}),
                         [](const auto& item) { return std::string(item.param.name); });

// Many idle connections beyond the cap are closed as soon as they are accepted, so that the
// process keeps its descriptors, while a worker connected before them gets every byte.
TEST(ZmqContext, ConnectionsBeyondTheCapAreClosedWhileAWorkerGetsEveryByte)
{
    constexpr int CAP = 16;
    constexpr std::size_t WANTED = 2000;
    constexpr std::uint64_t TOTAL = 8 * MIB;
    constexpr std::uint64_t FIRST = 64 * 1024;
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 8192);
    ::setrlimit(RLIMIT_NOFILE, &limit);
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    // Each connection is two descriptors of this process: the peer's end and the accepted one.
    const std::size_t room = (static_cast<std::size_t>(limit.rlim_cur) - entries("/proc/self/fd") - 64) / 2;
    const std::size_t count = std::min(WANTED, room);
    ASSERT_GT(count, static_cast<std::size_t>(4 * CAP)) << "too few descriptors for the test";

    ZmqAccess access;
    access.maxConnections = CAP;
    // Long enough that only the cap can end an idle connection during the test.
    access.handshakeMs = 60000;
    auto context = std::make_shared<ZmqContext>(access);
    std::ostringstream log;
    FedReceiver receiver(4 * MIB, 0, log);
    ZmqPusher pusher(settingsOn(context, 64 * 1024), &receiver, log);
    ASSERT_FALSE(pusher.hasError()) << pusher.errorString();
    zmq::context_t peers;
    ChunkReader worker(peers, zmq::socket_type::pull, pusher.artifacts()[0]);
    // The worker's handshake is done once a first chunk has reached it.
    pusher.start();
    ASSERT_EQ(feedCounterStream(receiver, 0, FIRST, FIRST), FIRST);
    ASSERT_TRUE(waitFor([&] { return worker.bytes() == FIRST; })) << "the worker never got a chunk";
    const std::size_t descriptorsBefore = entries("/proc/self/fd");

    std::vector<UniqueFd> strangers;
    for (std::size_t i = 0; i < count; ++i) {
        strangers.push_back(connectTo(portOf(pusher.artifacts()[0]), false));
        ASSERT_TRUE(strangers.back().valid()) << "connection " << i << ": " << std::strerror(errno);
    }
    // A first byte of a greeting makes the kernel hand over a connection that it had answered
    // with a cookie only, while the listening queue was full.
    const char first = static_cast<char>(0xff);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (const UniqueFd& stranger : strangers) {
        ASSERT_TRUE(sendAll(stranger.get(), &first, 1, deadline) || endedByPeer(stranger.get()));
    }
    // The worker and CAP - 1 strangers stay; every other stranger is cut off.
    const std::uint64_t beyond = count + 1 - CAP;
    std::size_t ended = 0;
    ASSERT_TRUE(waitFor(
        [&] {
            for (UniqueFd& stranger : strangers) {
                if (stranger.valid() && endedByPeer(stranger.get())) {
                    stranger = UniqueFd();
                    ++ended;
                }
            }
            return ended >= beyond;
        },
        std::chrono::seconds(30)))
        << ended << " of " << beyond << " strangers beyond the cap were cut off; refused " << context->refused()
        << ", connections " << context->connections();
    EXPECT_GE(context->refused(), beyond);
    EXPECT_LE(context->connections(), static_cast<std::uint64_t>(CAP));
    // This process holds both ends of the CAP - 1 that stay, and a few of ZeroMQ's own.
    EXPECT_LT(entries("/proc/self/fd"), descriptorsBefore + 4 * CAP);

    ASSERT_EQ(feedCounterStream(receiver, FIRST, TOTAL, 64 * 1024), TOTAL);
    ASSERT_TRUE(waitFor([&] { return worker.bytes() >= TOTAL; })) << "the worker got " << worker.bytes();
    pusher.stop();
    worker.finish();
    EXPECT_EQ(worker.bytes(), TOTAL);
    EXPECT_EQ(pusher.bytesHandled(), TOTAL);
}

// A viewer that connects and never reads loses the chunks its queue cannot take, while a viewer
// that reads gets (nearly) all of them: the stuck one does not hold the others back.
TEST(ZmqContext, AStuckViewerDoesNotStarveAReadingOne)
{
    constexpr std::uint64_t PIECE = 64 * 1024;
    constexpr std::uint64_t TOTAL = 48 * MIB;
    auto context = std::make_shared<ZmqContext>();
    std::ostringstream log;
    FedReceiver receiver(4 * MIB, 0, log);
    ZmqPublisher publisher(settingsOn(context, PIECE, 4), &receiver, log);
    ASSERT_FALSE(publisher.hasError()) << publisher.errorString();

    zmq::context_t peers;
    zmq::socket_t stuck(peers, zmq::socket_type::sub);
    stuck.set(zmq::sockopt::subscribe, "");
    stuck.set(zmq::sockopt::rcvhwm, 1);
    stuck.set(zmq::sockopt::rcvbuf, 4096);
    stuck.set(zmq::sockopt::linger, 0);
    stuck.connect(publisher.artifacts()[0]);
    ChunkReader reader(peers, zmq::socket_type::sub, publisher.artifacts()[0], std::chrono::milliseconds(0),
                       [](zmq::socket_t& socket) { socket.set(zmq::sockopt::rcvhwm, 1000); });
    publisher.start();
    // Both subscriptions must have arrived before the count starts: chunks before go to nobody.
    std::vector<std::byte> bytes(PIECE);
    std::uint64_t fed = 0;
    const auto feedPiece = [&] {
        CounterPattern::fill(fed, bytes);
        const bool taken = waitFor([&] { return receiver.feed(reinterpret_cast<const char*>(bytes.data()), PIECE); });
        fed += PIECE;
        return taken && waitFor([&] { return publisher.bytesHandled() + publisher.bytesDropped() == fed; });
    };
    ASSERT_TRUE(waitFor([&] { return context->connections() == 2; })) << "the viewers never connected";
    while (reader.chunkCount() == 0 && fed < TOTAL) {
        ASSERT_TRUE(feedPiece());
        waitFor([&] { return reader.chunkCount() > 0; }, std::chrono::milliseconds(20));
    }
    const std::uint64_t start = fed;
    const std::uint64_t seenBefore = reader.chunkCount();
    // Fed at the pace of the reading viewer, which a healthy viewer keeps: a piece once it has the
    // one before. Once the stuck viewer holds the publisher's share of the ring, every viewer is
    // disconnected once, and the reader misses what comes while it connects again.
    while (fed < start + TOTAL) {
        const std::uint64_t seen = reader.chunkCount();
        ASSERT_TRUE(feedPiece());
        waitFor([&] { return reader.chunkCount() > seen; }, std::chrono::milliseconds(200));
    }
    waitFor([&] { return reader.chunkCount() - seenBefore >= TOTAL / PIECE; }, std::chrono::seconds(2));
    publisher.stop();
    reader.finish();
    const std::uint64_t got = reader.chunkCount() - seenBefore;
    EXPECT_GE(got * 10, (TOTAL / PIECE) * 9)
        << "the reading viewer got " << got << " of " << TOTAL / PIECE << " chunks";
    EXPECT_FALSE(reader.malformed());
}

// Every ZeroMQ consumer binds on the one context: more consumers add no ZeroMQ threads.
TEST(ZmqContext, ConsumersShareTheContextsThreads)
{
    auto context = std::make_shared<ZmqContext>();
    std::ostringstream log;
    std::vector<std::unique_ptr<FedReceiver>> receivers;
    std::vector<std::unique_ptr<ZmqConsumer>> consumers;
    const auto add = [&](bool push) {
        receivers.push_back(std::make_unique<FedReceiver>(MIB, static_cast<int>(receivers.size()), log));
        consumers.push_back(
            makeConsumer(Kind{"", push, ""}, settingsOn(context, 64 * 1024), receivers.back().get(), log));
        ASSERT_FALSE(consumers.back()->hasError()) << consumers.back()->errorString();
    };
    add(true);
    const std::size_t threads = entries("/proc/self/task");
    for (int i = 0; i < 8; ++i) {
        add(i % 2 == 0);
    }
    EXPECT_EQ(entries("/proc/self/task"), threads) << "threads grew with the consumers";
}

// A pair of CURVE keys in Z85 text.
struct KeyPair {
    std::string publicKey;
    std::string secretKey;

    static KeyPair make()
    {
        std::array<char, 41> pub{};
        std::array<char, 41> sec{};
        EXPECT_EQ(::zmq_curve_keypair(pub.data(), sec.data()), 0);
        return {pub.data(), sec.data()};
    }
};

// With CURVE on, only a worker whose key is allowed gets chunks, and it gets every byte; a worker
// without CURVE or with another key gets nothing.
TEST(ZmqContext, CurveAdmitsTheAllowedKeysOnly)
{
    constexpr std::uint64_t TOTAL = 4 * MIB;
    const KeyPair server = KeyPair::make();
    const KeyPair allowed = KeyPair::make();
    const KeyPair other = KeyPair::make();
    ZmqAccess access;
    access.serverSecretKey = ZmqContext::decodeKey(server.secretKey);
    access.clientKeys = {ZmqContext::decodeKey(allowed.publicKey)};
    auto context = std::make_shared<ZmqContext>(access);
    std::ostringstream log;
    FedReceiver receiver(2 * MIB, 0, log);
    ZmqPusher pusher(settingsOn(context, 64 * 1024), &receiver, log);
    ASSERT_FALSE(pusher.hasError()) << pusher.errorString();

    struct Case {
        const char* name;
        const KeyPair* keys;
        bool admitted;
    };
    const std::vector<Case> cases = {
        {"no CURVE", nullptr, false}, {"a key not allowed", &other, false}, {"the allowed key", &allowed, true}};
    zmq::context_t peers;
    std::vector<std::unique_ptr<ChunkReader>> workers;
    for (const Case& c : cases) {
        workers.push_back(
            std::make_unique<ChunkReader>(peers, zmq::socket_type::pull, pusher.artifacts()[0],
                                          std::chrono::milliseconds(0), [&c, &server](zmq::socket_t& socket) {
                                              if (c.keys != nullptr) {
                                                  socket.set(zmq::sockopt::curve_serverkey, server.publicKey);
                                                  socket.set(zmq::sockopt::curve_publickey, c.keys->publicKey);
                                                  socket.set(zmq::sockopt::curve_secretkey, c.keys->secretKey);
                                              }
                                          }));
    }
    ASSERT_TRUE(waitFor([&] { return context->refused() >= 1 && context->connections() >= 1; }));
    pusher.start();
    ASSERT_EQ(feedCounterStream(receiver, 0, TOTAL, 64 * 1024), TOTAL);
    ASSERT_TRUE(waitFor([&] { return pusher.bytesHandled() == TOTAL && workers[2]->bytes() == TOTAL; }))
        << pusher.bytesHandled() << " sent, " << workers[2]->bytes() << " taken";
    pusher.stop();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        workers[i]->finish();
        EXPECT_EQ(workers[i]->bytes(), cases[i].admitted ? TOTAL : 0u);
    }
}

// The keys come from files of the operator's; a secret key that others may read, a public key
// that does not match it, a malformed key or no client key at all stop the daemon's start.
TEST(ZmqContext, LoadsCurveKeysOnlyFromAProperDirectory)
{
    const KeyPair server = KeyPair::make();
    const KeyPair client = KeyPair::make();
    const KeyPair stray = KeyPair::make();
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> change;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"complete", [](const fs::path&) {}, ""},
        {"secret key readable by others",
         [](const fs::path& dir) {
             fs::permissions(dir / "server.key", fs::perms::others_read, fs::perm_options::add);
         },
         "others may access it (mode 0604"},
        {"secret key a link",
         [](const fs::path& dir) {
             fs::rename(dir / "server.key", dir / "real.key");
             fs::create_symlink(dir / "real.key", dir / "server.key");
         },
         "server.key: Too many levels of symbolic links"},
        {"public key of another pair",
         [&stray](const fs::path& dir) { std::ofstream(dir / "server.pub") << stray.publicKey << "\n"; },
         "is not the public key of server.key"},
        {"malformed client key", [](const fs::path& dir) { std::ofstream(dir / "clients" / "bad.pub") << "short\n"; },
         "bad.pub holds no key"},
        {"no client key", [](const fs::path& dir) { fs::remove(dir / "clients" / "worker.pub"); },
         "holds no client key"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dir = fs::temp_directory_path() / ("zmq_keys_" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir / "clients");
        std::ofstream(dir / "server.key") << server.secretKey << "\n";
        fs::permissions(dir / "server.key", fs::perms::owner_read | fs::perms::owner_write);
        std::ofstream(dir / "server.pub") << server.publicKey << "\n";
        std::ofstream(dir / "clients" / "worker.pub") << client.publicKey << "\n";
        c.change(dir);
        ZmqAccess access;
        const std::string why = ZmqContext::loadCurveKeys(dir, access);
        if (std::string(c.error).empty()) {
            EXPECT_EQ(why, "");
            EXPECT_EQ(access.serverSecretKey, ZmqContext::decodeKey(server.secretKey));
            EXPECT_EQ(access.clientKeys, std::set<std::string>{ZmqContext::decodeKey(client.publicKey)});
        } else {
            EXPECT_NE(why.find(c.error), std::string::npos) << why;
            EXPECT_TRUE(access.serverSecretKey.empty());
        }
        fs::remove_all(dir);
    }
}

}  // namespace
}  // namespace varek::test
