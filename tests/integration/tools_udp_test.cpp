// The UDP source and sink tools: clean streams pass, every kind of fault is found and named,
// whether datagrams arrive one by one or coalesced into trains.

#include "tests/integration/ChildProcess.h"
#include "tests/integration/LoopbackSocket.h"
#include "tests/integration/StreamTools.h"

#include "tools/CounterPattern.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <map>

namespace {

using namespace std::chrono_literals;
using varek::test::binary;
using varek::test::ChildProcess;
using varek::test::StreamTools;

// Runs the UDP source and sink as child processes and judges the sink by its printed summary and
// exit status. Tables of cases drive most tests: a StreamTools object is built with the sink's
// options, datagrams go to its port, and summary() then gives the key and value texts to compare.
// Clean streams come from the real source tool, while faulty ones are built here from pattern()
// and sent one by one or through sendTrain(). Sending must come after the StreamTools object
// exists, because its port is known only then. The last suite sends no stream and checks only
// command lines.
struct CleanCase {
    const char* name;
    std::vector<std::string> sinkOptions;
    std::vector<std::string> sourceOptions;
    // Decimal text, not a number, because it is compared directly with the summary's text.
    std::string bytes;
};

// GoogleTest finds this overload through the argument's type, so it must stay in the same
// namespace as CleanCase. Without it a failure would print the raw bytes of the struct.
void PrintTo(const CleanCase& c, std::ostream* os)
{
    *os << c.name;
}

class ToolsCleanStream : public testing::TestWithParam<CleanCase> {};

TEST_P(ToolsCleanStream, SinkPassesWhatTheSourceSent)
{
    const CleanCase& c = GetParam();
    StreamTools tools(c.sinkOptions);
    // An ASSERT, so that a failed source ends the test here instead of leaving it to wait for a
    // summary of a stream that was never fully sent.
    ASSERT_EQ(StreamTools::send(tools.port(), c.sourceOptions), 0);
    auto summary = tools.summary(30s);
    EXPECT_EQ(summary["verdict"], "PASS") << tools.sink().out();
    EXPECT_EQ(summary["bytes"], c.bytes);
    EXPECT_EQ(tools.sink().waitForExit(1s), 0);
    EXPECT_NE(tools.sink().out().find("verdict: PASS"), std::string::npos);
}

// The sink's -e equals the bytes the source sends: 10 datagrams of 100 make 1000. Sizes that do
// not divide the limit leave a short last datagram: 500000 is 499 datagrams of 1001 (499499) and
// one of 501. In SegmentedTrainsCutByByteLimit, -m 1001 also shows that the size limit applies to
// a datagram and not to a whole train of 7007 bytes.
INSTANTIATE_TEST_SUITE_P(
    Tools, ToolsCleanStream,
    testing::Values(
        CleanCase{"JumboDatagrams", {"-e", "4000000", "-t", "20"}, {"-s", "8000", "-b", "4000000"}, "4000000"},
        CleanCase{"OddSizesCutByByteLimit", {"-e", "500000", "-t", "20"}, {"-s", "1001", "-b", "500000"}, "500000"},
        CleanCase{"StartingMidStream",
                  {"-o", "12345", "-e", "10000", "-t", "20"},
                  {"-o", "12345", "-s", "777", "-b", "10000"},
                  "10000"},
        CleanCase{"CountOfDatagrams", {"-e", "1000", "-m", "100", "-t", "20"}, {"-s", "100", "-n", "10"}, "1000"},
        CleanCase{
            "SegmentedTrains", {"-e", "4000000", "-t", "20"}, {"-s", "8000", "-g", "8", "-b", "4000000"}, "4000000"},
        CleanCase{"SegmentedTrainsReadOneByOne",
                  {"-G", "-e", "4000000", "-t", "20"},
                  {"-s", "8000", "-g", "8", "-b", "4000000"},
                  "4000000"},
        CleanCase{"SegmentedTrainsCutByByteLimit",
                  {"-e", "500000", "-m", "1001", "-t", "20"},
                  {"-s", "1001", "-g", "7", "-b", "500000", "-r", "50"},
                  "500000"}),
    [](const testing::TestParamInfo<CleanCase>& item) { return item.param.name; });

// Stopped once its sender has ended, the sink still counts what was queued in its socket: the
// sink is held (SIGSTOP) while the datagrams arrive, and the stop comes before it reads any.
TEST(ToolsCleanStreamStop, AStopReadsWhatHadArrivedFirst)
{
    StreamTools tools({"-t", "20"});
    // Must come before the send: a running sink could read the datagrams as they arrive, and the
    // test would no longer show what happens to queued ones.
    tools.sink().signal(SIGSTOP);
    // The total is kept small, 20 times 1000 bytes, since a UDP socket drops what its buffer
    // cannot hold while nobody reads.
    ASSERT_EQ(StreamTools::send(tools.port(), {"-s", "1000", "-n", "20"}), 0);
    // SIGINT stays pending while the process is stopped and takes effect once SIGCONT resumes it.
    // Swapping the two would let the sink read datagrams before it is told to stop.
    tools.sink().signal(SIGINT);
    tools.sink().signal(SIGCONT);
    auto summary = tools.summary(30s);
    EXPECT_EQ(summary["verdict"], "PASS") << tools.sink().out();
    EXPECT_EQ(summary["bytes"], "20000") << tools.sink().out();
}

TEST(ToolsCleanStreamDuration, BytesArriveWithoutCount)
{
    StreamTools tools({"-i", "1", "-t", "20"});
    // The run is bounded by time (-d) instead of by -n or -b, so the byte total varies with
    // timing. That is why the sink gets no -e and the check below asks only for more than zero.
    ASSERT_EQ(StreamTools::send(tools.port(), {"-s", "1000", "-r", "1", "-d", "0.3"}), 0);
    auto summary = tools.summary(30s);
    EXPECT_EQ(summary["verdict"], "PASS") << tools.sink().out();
    // stoull throws on text that does not start with a number, so a missing count fails the test
    // as well.
    EXPECT_GT(std::stoull(summary["bytes"]), 0u);
}

// Gives the `size` bytes of the counter stream that start at position `offset`. Datagrams join up
// when each offset is the end of the one before: pattern(800, 0) is followed by pattern(800, 800).
// A size of 0 gives an empty datagram.
std::vector<std::byte> pattern(std::size_t size, std::uint64_t offset)
{
    std::vector<std::byte> bytes(size);
    varek::tools::CounterPattern::fill(offset, bytes);
    return bytes;
}

struct FaultCase {
    const char* name;
    std::vector<std::string> sinkOptions;
    // Sent in this order, one datagram per entry; the order itself is the fault in some cases.
    std::vector<std::vector<std::byte>> datagrams;
    // Only the keys listed are compared. "verdict" must be among them, because the test reads it
    // with at(), which throws when it is absent.
    std::map<std::string, std::string> expected;
};

void PrintTo(const FaultCase& c, std::ostream* os)
{
    *os << c.name;
}

// The middle datagram of the Corrupt case, covering stream positions 800 to 1599. Its place in the
// stream is right and only its content is wrong, so the case expects one corrupt datagram and no
// gap.
std::vector<std::byte> corrupted()
{
    auto bytes = pattern(800, 800);
    // XOR with a non-zero value changes the byte whatever it was. Index 333 is stream position
    // 1133.
    bytes[333] ^= std::byte{0x40};
    return bytes;
}

class ToolsFault : public testing::TestWithParam<FaultCase> {};

TEST_P(ToolsFault, SinkNamesTheFault)
{
    const FaultCase& c = GetParam();
    // A copy, since the parameter is const and shared by the whole test case.
    std::vector<std::string> options = c.sinkOptions;
    options.insert(options.end(), {"-i", "1", "-t", "20"});
    StreamTools tools(options);
    for (const auto& datagram : c.datagrams) {
        StreamTools::sendBytes(tools.port(), datagram);
    }
    auto summary = tools.summary(30s);
    for (const auto& [key, value] : c.expected) {
        EXPECT_EQ(summary[key], value) << key << "\n" << tools.sink().out();
    }
    const bool pass = c.expected.at("verdict") == "PASS";
    // The exit status must agree with the printed verdict: 0 for PASS and 1 for FAIL. Status 2 is
    // what the usage tests expect for a bad command line.
    EXPECT_EQ(tools.sink().waitForExit(1s), pass ? 0 : 1);
}

// In Gap the first datagram ends at 800 and the second starts at 1600, so 800 bytes are missing.
// In LateDatagram the missing piece arrives after the stream has reached 2400: it counts as
// reordered, the gap stays counted and "next" does not move back. A duplicate also lies behind the
// expected position, hence "reordered". The empty datagram adds nothing to the bytes: 5 + 0 + 11 =
// 16.
INSTANTIATE_TEST_SUITE_P(
    Tools, ToolsFault,
    testing::Values(
        FaultCase{
            "Gap", {}, {pattern(800, 0), pattern(800, 1600)}, {{"gaps", "1"}, {"missing", "800"}, {"verdict", "FAIL"}}},
        FaultCase{"LateDatagram",
                  {},
                  {pattern(800, 0), pattern(800, 1600), pattern(800, 800)},
                  {{"gaps", "1"}, {"reordered", "1"}, {"next", "2400"}, {"verdict", "FAIL"}}},
        FaultCase{"Duplicate", {}, {pattern(800, 0), pattern(800, 0)}, {{"reordered", "1"}, {"verdict", "FAIL"}}},
        FaultCase{"Corrupt",
                  {},
                  {pattern(800, 0), corrupted(), pattern(800, 1600)},
                  {{"corrupt", "1"}, {"gaps", "0"}, {"verdict", "FAIL"}}},
        FaultCase{"Oversize", {"-m", "1000"}, {pattern(1024, 0)}, {{"oversize", "1"}, {"verdict", "FAIL"}}},
        FaultCase{"ShortOfExpected", {"-e", "2000"}, {pattern(1000, 0)}, {{"bytes", "1000"}, {"verdict", "FAIL"}}},
        FaultCase{"NothingArrived", {}, {}, {{"datagrams", "0"}, {"verdict", "FAIL"}}},
        FaultCase{"EmptyDatagramIsCountedNotFaulted",
                  {},
                  {pattern(5, 0), pattern(0, 5), pattern(11, 5)},
                  {{"empty", "1"}, {"bytes", "16"}, {"verdict", "PASS"}}}),
    [](const testing::TestParamInfo<FaultCase>& item) { return item.param.name; });

// Sends the payload as one train of `segment`-byte datagrams (the last may be shorter), which a
// receiver that asked for UDP_GRO gets with a single read.
void sendTrain(int port, const std::vector<std::byte>& payload, std::uint16_t segment)
{
    const varek::test::LoopbackSocket sender;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    // iovec serves reading and writing alike and so holds a non-const pointer; sendmsg only reads
    // through it.
    iovec vector{const_cast<std::byte*>(payload.data()), payload.size()};
    // A plain byte array may start at any address, but it is accessed as a cmsghdr below, hence
    // the alignas. CMSG_SPACE includes the padding after the two-byte value, while CMSG_LEN
    // further down does not.
    alignas(cmsghdr) std::byte control[CMSG_SPACE(sizeof segment)] = {};
    msghdr header{};
    header.msg_name = &to;
    header.msg_namelen = sizeof to;
    header.msg_iov = &vector;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    // CMSG_FIRSTHDR reads msg_control and msg_controllen, so both must be set before it.
    cmsghdr* slot = CMSG_FIRSTHDR(&header);
    slot->cmsg_level = IPPROTO_UDP;
    // UDP_SEGMENT makes the kernel cut the payload into datagrams of the given size. It expects a
    // 16-bit value, which is why `segment` is a std::uint16_t.
    slot->cmsg_type = UDP_SEGMENT;
    slot->cmsg_len = CMSG_LEN(sizeof segment);
    std::memcpy(CMSG_DATA(slot), &segment, sizeof segment);
    // sendmsg returns the length of the whole payload, not of one datagram. ASSERT_EQ leaves only
    // this function, so after a failure the calling test still goes on to its summary.
    ASSERT_EQ(sendmsg(sender.fd(), &header, 0), static_cast<ssize_t>(payload.size())) << std::strerror(errno);
}

struct Train {
    // Payload of the whole train: 7123 bytes in segments of 1400 make five full datagrams and one
    // of 123.
    std::size_t bytes;
    std::uint16_t segment;
    std::uint64_t offset;
    // Stream position of a byte to flip, if any.
    std::optional<std::uint64_t> flip;
};

struct TrainCase {
    const char* name;
    std::vector<std::string> sinkOptions;
    std::vector<Train> trains;
    std::map<std::string, std::string> expected;
};

void PrintTo(const TrainCase& c, std::ostream* os)
{
    *os << c.name;
}

struct ReadPath {
    const char* name;
    std::vector<std::string> sinkOptions;
    // The text expected under "gro" in the summary; it also decides how many trains the test
    // expects.
    const char* gro;
};

void PrintTo(const ReadPath& p, std::ostream* os)
{
    *os << p.name;
}

// Combine pairs each read path with each train case, so the same expected counts must hold with
// and without coalescing.
class ToolsTrain : public testing::TestWithParam<std::tuple<ReadPath, TrainCase>> {};

// However the sink reads, every datagram of a train is checked on its own: the counts, sizes and
// faults match what was sent datagram by datagram.
TEST_P(ToolsTrain, SinkChecksEveryDatagramOfATrain)
{
    const auto& [path, c] = GetParam();
    std::vector<std::string> options = path.sinkOptions;
    options.insert(options.end(), c.sinkOptions.begin(), c.sinkOptions.end());
    options.insert(options.end(), {"-i", "1", "-t", "20"});
    StreamTools tools(options);
    for (const Train& train : c.trains) {
        auto payload = pattern(train.bytes, train.offset);
        if (train.flip) {
            // `flip` is a position in the stream, so the train's offset is taken off to get an
            // index. at() throws if the position lies outside the train, on either side.
            payload.at(*train.flip - train.offset) ^= std::byte{0x01};
        }
        sendTrain(tools.port(), payload, train.segment);
    }
    auto summary = tools.summary(30s);
    for (const auto& [key, value] : c.expected) {
        EXPECT_EQ(summary[key], value) << key << "\n" << tools.sink().out();
    }
    EXPECT_EQ(summary["gro"], path.gro) << tools.sink().out();
    // Trains reach a reader that asked for them whole, one read each; the other reader gets none.
    EXPECT_EQ(summary["trains"], std::string(path.gro) == "on" ? std::to_string(c.trains.size()) : "0")
        << tools.sink().out();
    const bool pass = c.expected.at("verdict") == "PASS";
    EXPECT_EQ(tools.sink().waitForExit(1s), pass ? 0 : 1);
}

// TrainsInARow carries 3072 + 1559 = 4631 bytes in 3 + 3 datagrams. In BadByteInTheMiddle position
// 2500 falls in the third of four datagrams, and only that one may count as corrupt.
// LostTrainBetween ends at 2000 and resumes at 5000, so 3000 bytes are missing in one gap. The
// oversize case expects 3, not 1, which fails if a coalesced read is measured as a single
// datagram.
INSTANTIATE_TEST_SUITE_P(
    Tools, ToolsTrain,
    testing::Combine(
        testing::Values(ReadPath{"Coalesced", {}, "on"}, ReadPath{"OneByOne", {"-G"}, "off"}),
        testing::Values(
            TrainCase{"EvenTrain",
                      {"-e", "8000"},
                      {{8000, 1000, 0, std::nullopt}},
                      {{"datagrams", "8"},
                       {"bytes", "8000"},
                       {"min_datagram", "1000"},
                       {"max_datagram", "1000"},
                       {"verdict", "PASS"}}},
            TrainCase{"ShortLastDatagram",
                      {},
                      {{5 * 1400 + 123, 1400, 0, std::nullopt}},
                      {{"datagrams", "6"},
                       {"bytes", "7123"},
                       {"min_datagram", "123"},
                       {"max_datagram", "1400"},
                       {"verdict", "PASS"}}},
            TrainCase{"TrainsInARow",
                      {},
                      {{3 * 1024, 1024, 0, std::nullopt}, {2 * 777 + 5, 777, 3 * 1024, std::nullopt}},
                      {{"datagrams", "6"}, {"bytes", "4631"}, {"gaps", "0"}, {"verdict", "PASS"}}},
            TrainCase{"BadByteInTheMiddle",
                      {},
                      {{4 * 1000, 1000, 0, 2500}},
                      {{"datagrams", "4"}, {"corrupt", "1"}, {"gaps", "0"}, {"next", "4000"}, {"verdict", "FAIL"}}},
            TrainCase{"LostTrainBetween",
                      {},
                      {{2 * 1000, 1000, 0, std::nullopt}, {2 * 1000, 1000, 5000, std::nullopt}},
                      {{"datagrams", "4"}, {"gaps", "1"}, {"missing", "3000"}, {"verdict", "FAIL"}}},
            TrainCase{"EveryOversizedDatagramCounted",
                      {"-m", "1000"},
                      {{3 * 1024, 1024, 0, std::nullopt}},
                      {{"datagrams", "3"}, {"oversize", "3"}, {"verdict", "FAIL"}}})),
    [](const testing::TestParamInfo<std::tuple<ReadPath, TrainCase>>& item) {
        // Test names must be unique within the suite, so both halves are joined, as in
        // Coalesced_EvenTrain.
        return std::string(std::get<0>(item.param).name) + "_" + std::get<1>(item.param).name;
    });

struct UsageCase {
    const char* name;
    // The first entry is the bare tool name, which the test replaces with the path from binary();
    // the list must not be empty.
    std::vector<std::string> argv;
    int status;
    // A part of the output that must appear, not the whole of it.
    const char* text;
};

void PrintTo(const UsageCase& c, std::ostream* os)
{
    *os << c.name;
}

class ToolsUsage : public testing::TestWithParam<UsageCase> {};

TEST_P(ToolsUsage, HelpAndErrors)
{
    const UsageCase& c = GetParam();
    std::vector<std::string> argv = c.argv;
    argv[0] = binary(argv[0]);
    ChildProcess tool(argv);
    ASSERT_EQ(tool.waitForExit(10s), c.status) << tool.out() << tool.err();
    // Both outputs are searched as one text, so a case does not pin which stream the message went
    // to.
    EXPECT_NE((tool.out() + tool.err()).find(c.text), std::string::npos) << tool.out() << tool.err();
}

// Help and version exit with 0, usage errors with 2. The two --segments cases reach different
// limits: 9 times 8000 is 72000 bytes, more than one UDP send can carry, while 65 times 100 is
// only 6500 bytes and is refused for the number of segments. VORQI_VERSION_TEXT must be a string
// literal, because it is joined to its neighbours at compile time.
INSTANTIATE_TEST_SUITE_P(
    Tools, ToolsUsage,
    testing::Values(
        UsageCase{"SourceHelp", {"vorqi-udp-source", "--help"}, 0, "Usage: vorqi-udp-source"},
        UsageCase{"SinkHelp", {"vorqi-udp-sink", "-h"}, 0, "Usage: vorqi-udp-sink"},
        UsageCase{"SourceSizeTooLarge", {"vorqi-udp-source", "-s", "70000", "127.0.0.1:9"}, 2, "--size"},
        UsageCase{"SourceWithoutDestination", {"vorqi-udp-source", "-n", "1"}, 2, "destination"},
        UsageCase{"SourcePortOutOfRange", {"vorqi-udp-source", "-n", "1", "127.0.0.1:70000"}, 2, "invalid port"},
        UsageCase{"SourceTrainTooLong", {"vorqi-udp-source", "-s", "8000", "-g", "9", "127.0.0.1:9"}, 2, "--segments"},
        UsageCase{
            "SourceTooManySegments", {"vorqi-udp-source", "-s", "100", "-g", "65", "127.0.0.1:9"}, 2, "--segments"},
        UsageCase{"SinkBadNumber", {"vorqi-udp-sink", "-e", "lots", "0"}, 2, "-e needs a whole number"},
        UsageCase{"SinkWithoutPort", {"vorqi-udp-sink"}, 2, "[<host>:]<port>"},
        // Every tool: one version, one form of usage error (the complaint, a hint, status 2).
        UsageCase{"SourceVersion", {"vorqi-udp-source", "--version"}, 0, "vorqi-udp-source version " VORQI_VERSION_TEXT "\n"},
        UsageCase{"SinkVersion", {"vorqi-udp-sink", "-V"}, 0, "vorqi-udp-sink version " VORQI_VERSION_TEXT "\n"},
        UsageCase{"ZmqSinkVersion", {"vorqi-zmq-sink", "-V"}, 0, "vorqi-zmq-sink version " VORQI_VERSION_TEXT "\n"},
        UsageCase{"CardVersion", {"vorqi-card", "--version"}, 0, "vorqi-card version " VORQI_VERSION_TEXT "\n"},
        UsageCase{"SourceUnknownOption",
                  {"vorqi-udp-source", "-x", "127.0.0.1:9"},
                  2,
                  "### vorqi-udp-source: unknown option or missing value: -x\nTry 'vorqi-udp-source --help'.\n"},
        UsageCase{"SinkMissingValue",
                  {"vorqi-udp-sink", "--timeout"},
                  2,
                  "### vorqi-udp-sink: unknown option or missing value: \"--timeout\"\nTry 'vorqi-udp-sink --help'.\n"},
        UsageCase{"ZmqSinkUnknownOption",
                  {"vorqi-zmq-sink", "--frob=1", "tcp://127.0.0.1:9"},
                  2,
                  "### vorqi-zmq-sink: unknown option or missing value: \"--frob\"\nTry 'vorqi-zmq-sink --help'.\n"},
        UsageCase{"CardUnknownOption",
                  {"vorqi-card", "-x", "info"},
                  2,
                  "### vorqi-card: Unknown option -x\nTry 'vorqi-card --help'.\n"}),
    [](const testing::TestParamInfo<UsageCase>& item) { return item.param.name; });

}  // namespace
