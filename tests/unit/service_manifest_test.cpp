// The run manifest over real files in a temporary directory: what RunManifest writes (read back
// with a JSON parser, never by matching text), that each write replaces the document whole, and
// what verifyManifest() says of a recording that has been changed in each way that matters.

#include "receivers/VarekIpReceiver.h"
#include "service/ManifestCheck.h"
#include "service/RunManifest.h"
#include "tests/IsOk.h"

#include <google/protobuf/struct.pb.h>
#include <google/protobuf/util/json_util.h>
#include <xxhash.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace varek::service {
namespace {

namespace fs = std::filesystem;
using google::protobuf::Struct;
using google::protobuf::Value;
using varek::test::isOk;

// The same number is written into both names below, padded to six digits: 42 becomes run000042.
constexpr std::uint32_t RUN_NO = 42;
const char* const MANIFEST_NAME = "run_20261214-031000_run000042.json";
// The spare the manifest keeps its room in while the run goes on.
const char* const SPARE_NAME = ".run_20261214-031000_run000042.json.tmp";

// Binary mode keeps the bytes as they are. A file that cannot be opened reads as an empty string,
// so the failure shows up in the caller's comparison or parse.
std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Makes the missing parent directories first, so a test may write into "runs" before any manifest
// has created it. The stream closes on return, which puts the bytes in the file before the caller
// goes on to check it.
void writeFile(const fs::path& path, const std::string& bytes)
{
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// The same length and seed give the same bytes, so a test can work out the expected checksum again
// instead of storing it. A byte does not depend on n: with seed 1, byte 2 is (262 + 7 + 0) & 0xff
// = 13 at any length. The i / 251 term keeps the sequence from simply repeating every 256 bytes.
std::string pattern(std::size_t n, unsigned seed)
{
    std::string bytes(n, '\0');
    for (std::size_t i = 0; i < n; ++i) {
        bytes[i] = static_cast<char>((i * 131 + seed * 7 + i / 251) & 0xff);
    }
    return bytes;
}

// The manifest as any JSON reader sees it.
Struct parseJson(const fs::path& path)
{
    // A Struct takes any JSON object, so the tests see field names and value types as they stand
    // in the text. That is why 64-bit counters are compared as strings further down: protobuf's
    // JSON writes them quoted, and 32-bit numbers bare.
    Struct document;
    const auto status = google::protobuf::util::JsonStringToMessage(readFile(path), &document);
    EXPECT_TRUE(status.ok()) << path << ": " << status.message();
    return document;
}

// The result refers into `object`, which must therefore outlive it. A missing field is recorded as
// a failure and answered with an empty static value, whose accessors return defaults, so the test
// goes on to its other checks instead of reading past the end of the map.
const Value& field(const Struct& object, const std::string& name)
{
    static const Value missing;
    const auto found = object.fields().find(name);
    EXPECT_NE(found, object.fields().end()) << "no field " << name;
    return found == object.fields().end() ? missing : found->second;
}

// Works like field(), for an object inside a list: an index past the end fails the test and yields
// an empty object. A value that is no list counts as one of length 0. The list must outlive the
// returned reference.
const Struct& at(const Value& list, int index)
{
    static const Struct missing;
    EXPECT_GT(list.list_value().values_size(), index);
    return list.list_value().values_size() > index ? list.list_value().values(index).struct_value() : missing;
}

// Two streams that differ on purpose: the first has a file destination named "x", the second sits
// on PCI channel 1 and has no consumer. The creation test looks for exactly these values under
// "pipeline".
varek::rpc::PipelineConfig pipelineConfig()
{
    varek::rpc::PipelineConfig pipeline;
    auto& stream = *pipeline.add_streams();
    stream.mutable_receiver()->set_buffer_size(1u << 20);
    stream.add_consumers()->mutable_file_destination()->set_basename("x");
    auto& pcie = *pipeline.add_streams();
    pcie.mutable_receiver()->set_pci_channel(1);
    return pipeline;
}

// A data root per test, with the manifest's directory "runs" below it, removed afterwards.
class ManifestTest : public ::testing::Test {
protected:
    ManifestTest()
    {
        // Parameterised tests have names such as "Status/ByteChanged"; the slash would otherwise
        // split the directory name in two. The process id below keeps two runs of the test program
        // at the same time apart.
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::replace(name.begin(), name.end(), '/', '_');
        m_root = fs::temp_directory_path() / ("service_manifest_" + name + "_" + std::to_string(::getpid()));
        // Process ids are reused, so a directory left by a run that was cut short could bear the
        // same name.
        fs::remove_all(m_root);
        fs::create_directories(m_root);
        // RunManifest::create() is given this descriptor along with the relative name "runs", so
        // it has to be open before tryCreate() is called. "runs" itself is not made here.
        m_rootFd = ::open(m_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    ~ManifestTest() override
    {
        ::close(m_rootFd);
        // remove_all() deletes a symbolic link itself and does not follow it, which matters for
        // the test case that links from "runs" back up to this root.
        fs::remove_all(m_root);
    }

    fs::path runs() const { return m_root / "runs"; }
    fs::path manifestPath() const { return runs() / MANIFEST_NAME; }

    // Hands back the status untouched, for the tests that expect a refusal; create() below is for
    // those that need a manifest to go on with.
    varek::StatusOr<std::unique_ptr<RunManifest>> tryCreate(const std::string& name = MANIFEST_NAME)
    {
        return RunManifest::create(m_rootFd, "runs", runs(), name, pipelineConfig(), RUN_NO);
    }
    // A fatal assertion cannot be used in a function that returns a value, so a failure is
    // recorded here and null returned. Callers must check for null before they use the manifest.
    std::unique_ptr<RunManifest> create()
    {
        auto made = tryCreate();
        EXPECT_TRUE(made.ok()) << made.status().message();
        return made.ok() ? std::move(made).value() : nullptr;
    }

    // A file of the recording, and its record with the first `synced` bytes vouched for.
    varek::RecordedFile record(const fs::path& path, const std::string& bytes, std::size_t synced, bool closed)
    {
        // The whole of `bytes` goes to disk, but the checksum covers the first `synced` of them:
        // with 2000 bytes and 1500 synced, the last 500 are in the file without being vouched for.
        // `synced` must not exceed the length of `bytes`, since the hash reads that many.
        writeFile(path, bytes);
        return {path.string(), synced, XXH3_64bits(bytes.data(), synced), closed};
    }

    // One UDP stream recording into `files`, and one PCIe stream that records nothing.
    static varek::Pipeline::Snapshot snapshotOf(std::vector<varek::RecordedFile> files)
    {
        varek::Pipeline::Snapshot snapshot;
        auto& udp = snapshot.streams.emplace_back();
        udp.id = 0;
        udp.received = 5000;
        // Setting the loss, even to zeros, is what marks this stream as one that counts losses.
        // The PCIe stream below leaves it unset, and its record is expected to have no "loss"
        // field at all.
        udp.loss = varek::VarekIpReceiver::Loss{};
        auto& writer = udp.consumers.emplace_back();
        writer.kind = "FileWriter";
        // handled and durable differ, so a manifest that wrote one in place of the other would be
        // noticed.
        writer.handled = 5000;
        writer.durable = 4000;
        writer.files = std::move(files);
        auto& pcie = snapshot.streams.emplace_back();
        pcie.id = 1;
        pcie.received = 77;
        pcie.consumers.emplace_back().kind = "DataSender";
        return snapshot;
    }

    // The order in which a directory is listed is not defined, so the names are sorted before they
    // are compared. A dot sorts before the letters, which puts the spare first in the expected
    // lists.
    std::vector<std::string> directoryEntries() const
    {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(runs())) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path m_root;
    int m_rootFd = -1;
};

TEST_F(ManifestTest, CreateWritesAnIncompleteManifestWithTheRunAndThePipeline)
{
    const auto manifest = create();
    ASSERT_NE(manifest, nullptr);
    EXPECT_EQ(manifest->path(), manifestPath());

    const Struct document = parseJson(manifestPath());
    // The run number is 32 bits wide in the JSON and so reads as a number, unlike the byte
    // counters.
    EXPECT_EQ(field(document, "run_no").number_value(), RUN_NO);
    EXPECT_FALSE(field(document, "complete").bool_value());
    EXPECT_EQ(field(document, "end_utc").string_value(), "");
    EXPECT_EQ(field(document, "error").string_value(), "");
    // "2026-12-14T03:10:00Z", read back whole.
    const std::string start = field(document, "start_utc").string_value();
    std::tm parsed{};
    const char* end = ::strptime(start.c_str(), "%Y-%m-%dT%H:%M:%SZ", &parsed);
    // strptime() also accepts numbers without their leading zeros, so the length is checked as
    // well: ten characters of date, "T", eight of time and "Z" make 20. The end pointer shows that
    // nothing follows.
    EXPECT_TRUE(start.size() == 20 && end != nullptr && *end == '\0') << start;
    // No snapshot has been passed in yet, so the list of recorded streams is empty, while the
    // configured ones already stand under "pipeline".
    EXPECT_EQ(field(document, "streams").list_value().values_size(), 0);

    const Struct& pipeline = field(document, "pipeline").struct_value();
    const Value& streams = field(pipeline, "streams");
    ASSERT_EQ(streams.list_value().values_size(), 2);
    const Struct& consumer = at(field(at(streams, 0), "consumers"), 0);
    EXPECT_EQ(field(field(consumer, "file_destination").struct_value(), "basename").string_value(), "x");
    EXPECT_EQ(field(field(at(streams, 1), "receiver").struct_value(), "pci_channel").number_value(), 1);

    struct stat status {};
    ASSERT_EQ(::stat(manifestPath().c_str(), &status), 0);
    // 0137 covers execute for the owner, write and execute for the group, and all rights for
    // others. None of them may be set, which leaves 0640 as the widest mode that passes.
    EXPECT_EQ(status.st_mode & 0137, 0u) << std::oct << status.st_mode;
    EXPECT_EQ(directoryEntries(), (std::vector<std::string>{SPARE_NAME, MANIFEST_NAME}));
}

TEST_F(ManifestTest, CreateNeverReplacesAnExistingManifest)
{
    // This also creates "runs", so create() meets both an existing directory and an existing
    // manifest.
    writeFile(manifestPath(), "an earlier run's manifest");
    const auto made = tryCreate();
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(made.status().code(), varek::StatusCode::alreadyExists);
    EXPECT_NE(made.status().message().find("exists already"), std::string::npos) << made.status().message();
    // The refusal alone is not enough: the earlier run's bytes must still be there.
    EXPECT_EQ(readFile(manifestPath()), "an earlier run's manifest");
}

TEST_F(ManifestTest, CreateRefusesANameThatIsNotAPlainFileName)
{
    // The names fail for different reasons: empty, the two directory entries, one with a
    // separator, and one of 300 characters, longer than the 255 bytes that Linux file systems
    // commonly allow.
    for (const std::string& name : std::vector<std::string>{"", ".", "..", "sub/run.json", std::string(300, 'n')}) {
        const auto made = tryCreate(name);
        ASSERT_FALSE(made.ok()) << name;
        EXPECT_EQ(made.status().code(), varek::StatusCode::invalidArgument) << name;
        EXPECT_FALSE(made.status().message().empty()) << name;
    }
}

TEST_F(ManifestTest, UpdateRecordsTheFilesAndFinishCompletesTheRun)
{
    auto manifest = create();
    ASSERT_NE(manifest, nullptr);
    const std::string bytes = pattern(1000, 1);
    auto snapshot = snapshotOf({record(runs() / "x_run000042_s0_0000.dat", bytes, 1000, true)});
    // Set to something other than what snapshotOf() leaves, so that the "lag_policy" read back
    // below must come from this snapshot.
    snapshot.streams[0].consumers[0].lagPolicy = varek::LagPolicy::detach;
    // What a write that failed before its rename left behind must not stop the next one.
    writeFile(runs() / (std::string(".") + MANIFEST_NAME + ".tmp"), "stale");

    // Six different numbers, so that fields written in the wrong order would show: the first, 3,
    // must come back as "kernel_dropped" and the last, 8, as "refused".
    snapshot.streams[0].loss = varek::VarekIpReceiver::Loss{3, 4, 5, 6, 7, 8};
    ASSERT_TRUE(isOk(manifest->update(snapshot)));
    Struct document = parseJson(manifestPath());
    EXPECT_FALSE(field(document, "complete").bool_value());
    EXPECT_EQ(field(document, "verdict").string_value(), "") << "a running run has no verdict";
    EXPECT_EQ(field(document, "end_utc").string_value(), "");
    const Value& streams = field(document, "streams");
    ASSERT_EQ(streams.list_value().values_size(), 2);
    const Struct& udp = at(streams, 0);
    EXPECT_EQ(field(udp, "received").string_value(), "5000");
    const Struct& loss = field(udp, "loss").struct_value();
    EXPECT_EQ(field(loss, "kernel_dropped").string_value(), "3");
    EXPECT_EQ(field(loss, "refused").string_value(), "8");
    // The count of fields is looked up directly, because field() would report the absence as a
    // failure.
    EXPECT_EQ(at(streams, 1).fields().count("loss"), 0u) << "a PCIe stream loses no datagrams";
    const Struct& writer = at(field(udp, "consumers"), 0);
    EXPECT_EQ(field(writer, "kind").string_value(), "FileWriter");
    EXPECT_EQ(field(writer, "lag_policy").string_value(), "detach");
    EXPECT_EQ(field(writer, "durable").string_value(), "4000");
    const Struct& file = at(field(writer, "files"), 0);
    EXPECT_EQ(field(file, "name").string_value(), "x_run000042_s0_0000.dat");
    EXPECT_EQ(field(file, "bytes").string_value(), "1000");
    char hex[17];
    // Sixteen hex digits with leading zeros, plus the terminating NUL, fill the 17 bytes of the
    // buffer exactly.
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(XXH3_64bits(bytes.data(), 1000)));
    EXPECT_EQ(field(file, "xxh3").string_value(), hex);
    EXPECT_TRUE(field(file, "closed").bool_value());

    // Any counted loss would make the verdict "lost", so the counters go back to zero before the
    // run is finished as a clean one.
    snapshot.streams[0].loss = varek::VarekIpReceiver::Loss{};
    ASSERT_TRUE(isOk(manifest->finish(snapshot, "", RunEnd::stop)));
    document = parseJson(manifestPath());
    EXPECT_TRUE(field(document, "complete").bool_value());
    EXPECT_EQ(field(document, "verdict").string_value(), "clean");
    EXPECT_EQ(field(document, "ended_by").string_value(), "stop");
    // Kept for comparison after the late update below, which must report success and still leave
    // both "complete" and this time as they are.
    const std::string end = field(document, "end_utc").string_value();
    EXPECT_FALSE(end.empty());

    // A supervisor tick that comes after the end must not reopen the run.
    EXPECT_TRUE(isOk(manifest->update(snapshot)));
    document = parseJson(manifestPath());
    EXPECT_TRUE(field(document, "complete").bool_value());
    EXPECT_EQ(field(document, "end_utc").string_value(), end);

    EXPECT_EQ(directoryEntries(), (std::vector<std::string>{SPARE_NAME, MANIFEST_NAME, "x_run000042_s0_0000.dat"}));
    // Its room goes back to the disk once no write can come.
    manifest.reset();
    // Destroying the manifest removes the spare and nothing else; the check after this one makes
    // sure the finished document can still be read.
    EXPECT_EQ(directoryEntries(), (std::vector<std::string>{MANIFEST_NAME, "x_run000042_s0_0000.dat"}));
    EXPECT_TRUE(field(parseJson(manifestPath()), "complete").bool_value());
}

// rfind() with position 0 can match only at the very start of a line, so a line that mentions the
// text further on is not counted.
std::size_t linesStartingWith(const std::string& text, const std::string& start)
{
    std::istringstream lines(text);
    std::size_t n = 0;
    for (std::string line; std::getline(lines, line);) {
        n += line.rfind(start, 0) == 0 ? 1 : 0;
    }
    return n;
}

// The reasons of a record's losses, in order.
std::vector<std::string> reasons(const Struct& record)
{
    std::vector<std::string> names;
    // `record` may be a stream or a consumer, as both carry a "losses" list in the same form.
    for (const Value& loss : field(record, "losses").list_value().values()) {
        names.push_back(field(loss.struct_value(), "reason").string_value());
    }
    return names;
}

// What one final snapshot and one end make of the verdict, the losses and what verify says.
struct VerdictCase {
    const char* what;
    // A plain function pointer, so the lambdas in the table cannot capture anything. It alters
    // what snapshotOf() built, before finish() sees it.
    void (*change)(varek::Pipeline::Snapshot& snapshot);
    // The error the caller passes to finish(), as distinct from the errors held in the snapshot.
    std::string error;
    RunEnd end;
    // Expected under "verdict"; the test derives the expected "complete" from it, true for "clean"
    // alone.
    const char* verdict;
    // The recorded error, or the start of it.
    std::string recordedError;
    // Expected reasons, in order, for stream 0; consumerLosses holds those of its first consumer.
    // Stream 1 is expected to have none in any case.
    std::vector<std::string> streamLosses;
    std::vector<std::string> consumerLosses;
    int verifyStatus;
    // A line verify prints, "" for none to look for.
    const char* verifyLine;
};

// GoogleTest finds this through argument-dependent lookup when it prints a parameter; without it,
// a failure would show the raw bytes of the struct.
void PrintTo(const VerdictCase& c, std::ostream* out)
{
    *out << c.what;
}

// A feed of a recorded stream that had read `behind` back from the recording, within a limit of
// 1024 B or a minute, and has ended.
void catchingUp(varek::Pipeline::ConsumerStatus& consumer, std::uint64_t behind)
{
    consumer.kind = "ZmqPusher";
    consumer.lagPolicy = varek::LagPolicy::catchUp;
    consumer.catchUpLimit = {1024, std::chrono::seconds(60)};
    // The positional fields are: reading from the recording, how many bytes behind, how many
    // seconds behind, and the bytes read back so far.
    consumer.feed = {true, behind, 2.5, 4000};
    // The feed position above still says that it reads from the recording, as a position taken
    // just before the end would.
    consumer.ended = true;
}

// The table also fixes which verdict wins when several apply. A failure outranks a loss:
// TheCallersError has a cut datagram and still ends as "failed", with the cut listed among its
// losses. For verify, "clean" maps to VERIFY_OK, "lost" to VERIFY_LOST, and both "failed" and
// "interrupted" to VERIFY_INCOMPLETE.
const VerdictCase VERDICT_CASES[] = {
    {"CleanStop", [](varek::Pipeline::Snapshot&) {}, "", RunEnd::stop, "clean", "", {}, {}, VERIFY_OK,
     "the run ended cleanly"},
    {"CleanEndByItself", [](varek::Pipeline::Snapshot&) {}, "", RunEnd::itself, "clean", "", {}, {}, VERIFY_OK, ""},
    {"CutDatagrams",
     [](varek::Pipeline::Snapshot& s) {
         // Two datagrams give the plural in the text; TheCallersError further down has one and
         // expects "1 datagram cut".
         s.streams[0].loss->cut = 2;
         s.streams[0].loss->cutBytes = 3617;
     },
     "", RunEnd::stop, "lost", "it lost data: stream 0: 2 datagrams cut to 16384 bytes (3617 B cut off)", {"cut"},
     {}, VERIFY_LOST, "### lost: stream 0: 2 datagrams cut to 16384 bytes (3617 B cut off)"},
    {"KernelDropsAndEmptyDatagrams",
     [](varek::Pipeline::Snapshot& s) {
         // Two kinds of loss on one stream give two reasons and two printed lines. The recorded
         // error begins with the first of them, and the test compares just that beginning.
         s.streams[0].loss->kernelDropped = 3;
         s.streams[0].loss->longestTrain = 8;
         s.streams[0].loss->empty = 1;
     },
     "", RunEnd::itself, "lost", "it lost data: stream 0: 3 trains dropped by the kernel", {"kernel_dropped", "empty"},
     {}, VERIFY_LOST, "### lost: stream 0: 1 empty datagram"},
    {"AFullRing",
     [](varek::Pipeline::Snapshot& s) {
         // The full ring and the datagrams it refused are recorded as separate losses. The error
         // spells out the first and counts the other: "(and 1 more)".
         s.streams[0].full = true;
         s.streams[0].loss->refused = 12;
     },
     "", RunEnd::stop, "lost", "it lost data: stream 0: 12 datagrams refused by the full ring (and 1 more)",
     {"refused", "full"}, {}, VERIFY_LOST, "### lost: stream 0: the ring filled and the stream took no more data"},
    {"AnUndeliveredTail",
     [](varek::Pipeline::Snapshot& s) {
         // Undelivered bytes come with an error text here, yet the one expected reason is
         // "undelivered": the error describes the same loss and must not be counted again as a
         // write error.
         s.streams[0].consumers[0].undelivered = 500;
         s.streams[0].consumers[0].error = "FileWriter0: 500 B left undelivered when the drain time ran out";
     },
     "", RunEnd::stop, "lost", "it lost data: stream 0 consumer 0 (FileWriter): 500 B undelivered", {},
     {"undelivered"}, VERIFY_LOST, "### lost: stream 0 consumer 0 (FileWriter): 500 B undelivered"},
    {"DroppedByAPreview", [](varek::Pipeline::Snapshot& s) { s.streams[0].consumers[0].dropped = 70; }, "",
     RunEnd::stop, "lost", "it lost data: stream 0 consumer 0 (FileWriter): 70 B dropped", {}, {"dropped"},
     VERIFY_LOST, ""},
    {"AWriteError",
     [](varek::Pipeline::Snapshot& s) {
         // With an error and nothing undelivered, the reason becomes "write_error", and the
         // flushed bytes are reported as drained undelivered.
         s.streams[0].consumers[0].flushed = 900;
         s.streams[0].consumers[0].error = "write x.dat: No space left on device";
     },
     "", RunEnd::stop, "lost",
     "it lost data: stream 0 consumer 0 (FileWriter): its delivery failed (write x.dat: No space left on device); "
     "900 B drained undelivered",
     {}, {"write_error"}, VERIFY_LOST, "### lost: stream 0 consumer 0 (FileWriter): its delivery failed"},
    {"AnErrorWithNothingLeftToDrain", [](varek::Pipeline::Snapshot& s) { s.streams[0].consumers[0].error = "boom"; },
     "", RunEnd::stop, "lost", "it lost data: stream 0 consumer 0 (FileWriter): its delivery failed (boom)", {},
     {"write_error"}, VERIFY_LOST, ""},
    {"AFeedThatGaveUpPastItsCatchUpLimit",
     [](varek::Pipeline::Snapshot& s) {
         // 1800 B behind is past the limit of 1024 B that catchingUp() sets. Together with gaveUp
         // below, this is what adds the limit to the text of the loss.
         catchingUp(s.streams[0].consumers[0], 1800);
         s.streams[0].consumers[0].handled = 3200;
         s.streams[0].consumers[0].undelivered = 1800;
         s.streams[0].consumers[0].feed.gaveUp = true;
         s.streams[0].consumers[0].error = "ZmqPusher0: 1800 B (3.0 s) behind the stream, past its catch-up limit "
                                           "of 1024 B or 60 s; the rest of the stream is left undelivered";
     },
     "", RunEnd::stop, "lost",
     "it lost data: stream 0 consumer 0 (ZmqPusher): 1800 B undelivered: it fell further behind than its catch-up "
     "limit of 1024 B or 60 s",
     {}, {"undelivered"}, VERIFY_LOST,
     "### lost: stream 0 consumer 0 (ZmqPusher): 1800 B undelivered: it fell further behind than its catch-up limit "
     "of 1024 B or 60 s"},
    {"AFeedWhoseRecordingFailedUnderIt",
     [](varek::Pipeline::Snapshot& s) {
         // The same policy and limit, but gaveUp stays unset, so the limit must not be blamed. The
         // newline that ends the expected line checks that nothing follows "undelivered".
         catchingUp(s.streams[0].consumers[0], 0);
         s.streams[0].consumers[0].undelivered = 700;
         s.streams[0].consumers[0].error =
             "ZmqPusher0: lagged behind and let go of 700 B in 1 gaps between stream bytes 100 and 800";
     },
     "", RunEnd::stop, "lost", "it lost data: stream 0 consumer 0 (ZmqPusher): 700 B undelivered", {}, {"undelivered"},
     VERIFY_LOST, "### lost: stream 0 consumer 0 (ZmqPusher): 700 B undelivered\n"},
    {"AFeedThatCaughtUpInFull", [](varek::Pipeline::Snapshot& s) { catchingUp(s.streams[0].consumers[0], 0); }, "",
     RunEnd::stop, "clean", "", {}, {}, VERIFY_OK, "the run ended cleanly"},
    {"AFailedStream",
     [](varek::Pipeline::Snapshot& s) {
         // A failed stream decides the verdict without being a loss: no reasons are expected, and
         // the error names the stream by its id.
         s.streams[1].failed = true;
         s.streams[1].error = "card refused";
     },
     "", RunEnd::itself, "failed", "stream 1 failed: card refused", {}, {}, VERIFY_INCOMPLETE, "card refused"},
    {"TheCallersError", [](varek::Pipeline::Snapshot& s) { s.streams[0].loss->cut = 1; }, "set-up failed",
     RunEnd::stop, "failed", "set-up failed", {"cut"}, {}, VERIFY_INCOMPLETE, "### lost: stream 0: 1 datagram cut"},
    {"EndedByTheShutdown", [](varek::Pipeline::Snapshot&) {}, "", RunEnd::shutdown, "interrupted",
     "vorqid shut down during the run", {}, {}, VERIFY_INCOMPLETE, "vorqid shut down during the run"},
};

// Joins the temporary directory of ManifestTest with one row of the table, so each case starts
// from an empty data root.
class VerdictTest : public ManifestTest, public ::testing::WithParamInterface<VerdictCase> {};

// The verdict is clean only when nothing failed or was lost and the run ended by itself or by
// Stop; each loss is recorded where it happened, with its reason, and verify prints a line for it.
TEST_P(VerdictTest, RecordsTheLossesAndTheVerdictAndVerifySaysThem)
{
    const VerdictCase& c = GetParam();
    const auto manifest = create();
    ASSERT_NE(manifest, nullptr);
    auto snapshot = snapshotOf({record(runs() / "a.dat", pattern(100, 2), 100, true)});
    c.change(snapshot);
    ASSERT_TRUE(isOk(manifest->finish(snapshot, c.error, c.end)));

    const Struct document = parseJson(manifestPath());
    EXPECT_EQ(field(document, "verdict").string_value(), c.verdict);
    // "complete" has to agree with the verdict, so that a reader who knows only the older field is
    // not misled: a run that lost data is not complete.
    EXPECT_EQ(field(document, "complete").bool_value(), std::string(c.verdict) == "clean");
    EXPECT_EQ(field(document, "error").string_value().substr(0, c.recordedError.size()), c.recordedError)
        << field(document, "error").string_value();
    // With an empty recordedError the prefix comparison above compares two empty strings and
    // cannot fail, so this line checks that an error is present exactly when one is expected.
    EXPECT_EQ(c.recordedError.empty(), field(document, "error").string_value().empty());
    EXPECT_EQ(field(document, "ended_by").string_value(),
              c.end == RunEnd::stop ? "stop" : c.end == RunEnd::itself ? "itself" : "shutdown");
    EXPECT_FALSE(field(document, "end_utc").string_value().empty());
    const Struct& udp = at(field(document, "streams"), 0);
    EXPECT_EQ(reasons(udp), c.streamLosses);
    EXPECT_EQ(reasons(at(field(udp, "consumers"), 0)), c.consumerLosses);
    EXPECT_TRUE(reasons(at(field(document, "streams"), 1)).empty());

    std::ostringstream out;
    EXPECT_EQ(verifyManifest(manifestPath(), out), c.verifyStatus) << out.str();
    // Searching for an empty string succeeds at position 0, which is how a case with no verifyLine
    // passes.
    EXPECT_NE(out.str().find(c.verifyLine), std::string::npos) << out.str();
    // One printed line per recorded reason: KernelDropsAndEmptyDatagrams, for instance, expects 2
    // + 0.
    EXPECT_EQ(linesStartingWith(out.str(), "### lost: "), c.streamLosses.size() + c.consumerLosses.size())
        << out.str();
}

// GoogleTest builds the test names from `what`, so each must be unique and hold letters, digits or
// underscores alone.
INSTANTIATE_TEST_SUITE_P(Ends, VerdictTest, ::testing::ValuesIn(VERDICT_CASES),
                         [](const auto& item) { return std::string(item.param.what); });

// A manifest written before the verdict existed reads as it always did: complete is clean, and
// anything else did not end cleanly.
TEST_F(ManifestTest, AManifestWithoutAVerdictIsJudgedByComplete)
{
    // The type is spelled out for the first pair and carries over to the second. The two documents
    // differ in nothing but "complete".
    for (const auto& [complete, status] : {std::pair<const char*, int>{"true", VERIFY_OK}, {"false", VERIFY_INCOMPLETE}}) {
        SCOPED_TRACE(complete);
        writeFile(manifestPath(), std::string(R"({"run_no": 3, "start_utc": "2026-12-14T03:10:00Z", )") +
                                      R"("end_utc": "2026-12-14T03:11:00Z", "complete": )" + complete + "}");
        std::ostringstream out;
        EXPECT_EQ(verifyManifest(manifestPath(), out), status) << out.str();
        EXPECT_EQ(out.str().find("lost"), std::string::npos) << out.str();
    }
}

// Where a feed reads, how far behind it is and what it read back, while it runs; once it has
// ended, it reads from nowhere and is behind by nothing, and what it read back stays.
TEST_F(ManifestTest, RecordsWhereAFeedReadsHowFarBehindItIsAndItsLimit)
{
    const auto manifest = create();
    ASSERT_NE(manifest, nullptr);
    auto snapshot = snapshotOf({});
    // A reference into the vector: it stays valid for the changes below because no further
    // consumer is added. snapshotOf() has put the file writer at index 0, so this feed is consumer
    // 1.
    varek::Pipeline::ConsumerStatus& feed = snapshot.streams[0].consumers.emplace_back();
    feed.kind = "KafkaProducer";
    feed.lagPolicy = varek::LagPolicy::catchUp;
    // 8 * 1048576 = 8388608, the figure expected in the document.
    feed.catchUpLimit = {8 * 1048576, std::chrono::seconds(90)};
    feed.feed = {true, 3000, 12.5, 1500};
    feed.handled = 2000;
    ASSERT_TRUE(isOk(manifest->update(snapshot)));
    // Copied rather than bound to a reference: the parsed document is a temporary that is gone at
    // the end of this statement, and at() returns a reference into it.
    const Struct running = at(field(at(field(parseJson(manifestPath()), "streams"), 0), "consumers"), 1);
    EXPECT_EQ(field(running, "lag_policy").string_value(), "catch_up");
    EXPECT_EQ(field(running, "catch_up_limit_bytes").string_value(), "8388608");
    EXPECT_EQ(field(running, "catch_up_limit_seconds").number_value(), 90);
    EXPECT_TRUE(field(running, "from_recording").bool_value());
    EXPECT_EQ(field(running, "behind_bytes").string_value(), "3000");
    EXPECT_EQ(field(running, "behind_seconds").number_value(), 12.5);
    EXPECT_EQ(field(running, "from_recording_bytes").string_value(), "1500");
    const Struct writer = at(field(at(field(parseJson(manifestPath()), "streams"), 0), "consumers"), 0);
    EXPECT_FALSE(field(writer, "from_recording").bool_value());
    // The writer never had a limit set, so it shows zero and not the limit of the feed beside it.
    EXPECT_EQ(field(writer, "catch_up_limit_bytes").string_value(), "0");

    // A position read just as the feed ended.
    feed.ended = true;
    feed.handled = 5000;
    // The position still claims 7 bytes behind. `ended` must override it, giving false and "0",
    // while the 4500 bytes read back are a total and stay.
    feed.feed = {true, 7, 0.5, 4500};
    ASSERT_TRUE(isOk(manifest->finish(snapshot, "", RunEnd::stop)));
    const Struct ended = at(field(at(field(parseJson(manifestPath()), "streams"), 0), "consumers"), 1);
    EXPECT_FALSE(field(ended, "from_recording").bool_value());
    EXPECT_EQ(field(ended, "behind_bytes").string_value(), "0");
    EXPECT_EQ(field(ended, "from_recording_bytes").string_value(), "4500");
}

TEST_F(ManifestTest, FileNamesAreRelativeToTheManifestsDirectory)
{
    const auto manifest = create();
    ASSERT_NE(manifest, nullptr);
    // One file beside the manifest, one below it and one above it, which cover the three forms a
    // relative name can take.
    auto snapshot = snapshotOf({
        record(runs() / "a.dat", "a", 1, true),
        record(runs() / "sub" / "b.dat", "b", 1, true),
        record(m_root / "c.dat", "c", 1, true),
    });
    // The path of the user data is turned into a relative name in the same way as the files.
    snapshot.streams[0].consumers[0].userData = (runs() / "sub" / "b.userdata.jsonl").string();
    ASSERT_TRUE(isOk(manifest->update(snapshot)));

    const Struct document = parseJson(manifestPath());
    const Struct& writer = at(field(at(field(document, "streams"), 0), "consumers"), 0);
    const Value& files = field(writer, "files");
    EXPECT_EQ(field(at(files, 0), "name").string_value(), "a.dat");
    EXPECT_EQ(field(at(files, 1), "name").string_value(), "sub/b.dat");
    EXPECT_EQ(field(at(files, 2), "name").string_value(), "../c.dat");
    EXPECT_EQ(field(writer, "user_data").string_value(), "sub/b.userdata.jsonl");
    // What the names say is where verify finds the files, once it is told how far up they may
    // reach; by itself it reads nothing outside the manifest's directory.
    std::ostringstream out;
    // With the data root as the limit, "../c.dat" is allowed and all three files are found. The
    // status is still VERIFY_INCOMPLETE, because update() was called and finish() was not.
    EXPECT_EQ(verifyManifest(manifestPath(), out, m_root), VERIFY_INCOMPLETE) << out.str();
    std::ostringstream alone;
    EXPECT_EQ(verifyManifest(manifestPath(), alone), VERIFY_BAD_MANIFEST) << alone.str();
    EXPECT_NE(alone.str().find("files[2]: the name \"../c.dat\" is refused"), std::string::npos) << alone.str();
    // The refused name is the third, so the absence of any "ok " line shows that the names are
    // judged before the first file is read.
    EXPECT_EQ(alone.str().find("ok "), std::string::npos) << "a file was read before the refusal: " << alone.str();
}

TEST_F(ManifestTest, AFailedWriteLeavesThePreviousManifestWhole)
{
    const auto manifest = create();
    ASSERT_NE(manifest, nullptr);
    const std::string before = readFile(manifestPath());
    // A directory in place of the spare: the exchange must not swap it in for the manifest.
    fs::remove(runs() / SPARE_NAME);
    // A directory with something in it can be removed neither as a file nor as an empty directory,
    // so the write cannot clear it away and has to fail.
    fs::create_directories(runs() / SPARE_NAME / "in-the-way");

    const varek::Status written = manifest->finish(snapshotOf({}), "", RunEnd::stop);
    EXPECT_FALSE(written.ok());
    // The message must name the spare, since that is the path someone would have to look at.
    EXPECT_NE(written.message().find(".tmp"), std::string::npos) << written.message();
    EXPECT_EQ(readFile(manifestPath()), before);
    EXPECT_TRUE(fs::is_directory(runs() / SPARE_NAME / "in-the-way"));
}

TEST_F(ManifestTest, UpdatesFromAnotherThreadNeverTearTheDocumentNorReopenIt)
{
    const auto manifest = create();
    ASSERT_NE(manifest, nullptr);
    // Made before the thread starts and not changed afterwards, so both threads can read it
    // without a lock.
    const auto snapshot = snapshotOf({record(runs() / "a.dat", pattern(100, 2), 100, true)});
    std::thread ticks([&] {
        for (int i = 0; i < 20; ++i) {
            EXPECT_TRUE(isOk(manifest->update(snapshot)));
        }
    });
    // Runs while the other thread is still updating, so it may land before, between or after the
    // 20 updates. The outcome has to be the same: a complete document.
    EXPECT_TRUE(isOk(manifest->finish(snapshot, "", RunEnd::stop)));
    // Joined before the document is read, so that no late update is still on its way during the
    // checks.
    ticks.join();
    const Struct document = parseJson(manifestPath());
    EXPECT_TRUE(field(document, "complete").bool_value());
    std::ostringstream out;
    EXPECT_EQ(verifyManifest(manifestPath(), out), VERIFY_OK) << out.str();
}

// Makes this process's view of `at` a tmpfs of its own with `options`, in a private mount
// namespace (through a user namespace where the process is not root); why not, or "".
std::string privateTmpfs(const fs::path& at, const char* options)
{
    if (::geteuid() != 0) {
        // The ids are read before unshare(): in a new user namespace that has no mapping yet, the
        // process would see the overflow id instead of its own.
        const uid_t uid = ::geteuid();
        const gid_t gid = ::getegid();
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
            return std::string("neither root nor allowed a user namespace: ") + std::strerror(errno);
        }
        // Linux refuses an unprivileged write to gid_map until setgroups has been denied, so this
        // comes first.
        writeFile("/proc/self/setgroups", "deny");
        // The fields are the first id inside, the first id outside and how many: "0 1000 1" makes
        // user 1000 appear as root inside, and maps no one else.
        writeFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
        writeFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
    } else if (::unshare(CLONE_NEWNS) != 0) {
        return std::string("no mount namespace of its own: ") + std::strerror(errno);
    }
    // Private propagation has to be set before the tmpfs is mounted; with shared mounts, the new
    // one would also appear in the namespace outside.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", at.c_str(), "tmpfs", 0, options) != 0) {
        return std::string("cannot mount a tmpfs: ") + std::strerror(errno);
    }
    return "";
}

// Writes to a new file `path` until the file system has not a byte left; how many it took.
std::uint64_t fillUp(const fs::path& path)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    std::uint64_t total = 0;
    const std::string block(65536, 'f');
    // The block is halved from 65536 bytes down to 1, and each size is written until it no longer
    // goes in. The smaller sizes fill the gap that the larger ones leave, and 1 / 2 = 0 ends the
    // loop. If the file could not be opened, nothing is written and the result is 0.
    for (std::size_t size = block.size(); fd >= 0 && size != 0; size /= 2) {
        for (ssize_t n = 0; (n = ::write(fd, block.data(), size)) > 0;) {
            total += static_cast<std::uint64_t>(n);
        }
    }
    ::close(fd);
    return total;
}

// Whether a fresh file can take a single page more.
bool aPageFits(const fs::path& path)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    const std::string page(4096, 'p');
    // A write that takes part of the page counts as not fitting, as does a file that cannot be
    // opened. `path` must be new, because O_EXCL refuses an existing file.
    const bool fits = fd >= 0 && ::write(fd, page.data(), page.size()) == static_cast<ssize_t>(page.size());
    ::close(fd);
    return fits;
}

// The run on a small file system that the recording fills to its last byte: every later update
// and the final write land, so that the manifest on disk is the last one, with every file, the
// end, the error and the verdict. It runs in a child, in a mount namespace of its own; the child
// reports each step in a line, then the manifest, and the test judges the report.
TEST_F(ManifestTest, AFullDiskLeavesNoStaleManifest)
{
    // The tmpfs is mounted on "runs" before any manifest is created, so the mount point has to
    // exist already.
    fs::create_directories(runs());
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    // A child is used because unshare() and the mounts would otherwise stay in force for the tests
    // that follow in this process. The parent does not see the tmpfs, so all it learns comes
    // through the pipe.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0) << std::strerror(errno);
    if (child == 0) {
        ::close(report[0]);
        std::ostringstream out;
        // 256 KiB is small enough to be filled at once, yet holds the three recorded files, the
        // manifest and its spare.
        const std::string refused = privateTmpfs(runs(), "size=256k");
        if (!refused.empty()) {
            out << "skip " << refused << "\n";
        } else {
            // The root opened before belongs to the mounts of the namespace left behind.
            ::close(m_rootFd);
            m_rootFd = ::open(m_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            auto made = tryCreate();
            out << "create " << made.ok() << " " << made.status().message() << "\n";
            const auto manifest = made.ok() ? std::move(made).value() : nullptr;
            // All three are written now, as there will be no room for them later. c.dat has 7000
            // bytes of which 4096 are vouched for, like a file still open when the disk filled up.
            const std::vector<varek::RecordedFile> files = {
                record(runs() / "a.dat", pattern(5000, 1), 5000, true),
                record(runs() / "b.dat", pattern(6000, 2), 6000, true),
                record(runs() / "c.dat", pattern(7000, 3), 4096, false),
            };
            if (manifest != nullptr) {
                out << "update " << manifest->update(snapshotOf({files[0]})).ok() << "\n";
                // Reports 1 when the filler took something and a single page no longer fits
                // afterwards, which shows that the following writes really meet a full disk.
                out << "filled " << (fillUp(runs() / "filler") > 0 && !aPageFits(runs() / "probe")) << "\n";
                // This document has one file more than the previous one, so it needs room of its
                // own on a disk that has none to give.
                const varek::Status updated = manifest->update(snapshotOf({files[0], files[1]}));
                out << "update " << updated.ok() << " " << updated.message() << "\n";
                auto last = snapshotOf(files);
                // Bytes drained after a write error, as a recording that hits the full disk leaves
                // them; they are what makes the verdict "lost".
                last.streams[0].consumers[0].flushed = 3000;
                last.streams[0].consumers[0].error = "write c.dat: No space left on device";
                const varek::Status finished = manifest->finish(last, "", RunEnd::stop);
                out << "finish " << finished.ok() << " " << finished.message() << "\n";
                std::ostringstream verified;
                // Since C++17 the operands of << are evaluated from left to right, so
                // verifyManifest() has filled `verified` before its text is taken.
                out << "verify " << verifyManifest(manifestPath(), verified) << "\n" << verified.str();
                out << "manifest\n" << readFile(manifestPath());
            }
        }
        // A pipe may take just part of a write, so the loop goes on from where the last one
        // stopped. The child then leaves through _exit(), so the fixture's destructor does not
        // remove the directory under the parent and GoogleTest does not go on in two processes.
        const std::string text = out.str();
        for (std::size_t done = 0; done < text.size();) {
            const ssize_t n = ::write(report[1], text.data() + done, text.size() - done);
            if (n <= 0) {
                break;
            }
            done += static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(report[1]);
    std::string text;
    char block[4096];
    // Reads up to the end of the pipe, which comes only because the parent has closed its own
    // writing end. This is done before waitpid(): a child blocked on a full pipe would never exit.
    for (ssize_t n = 0; (n = ::read(report[0], block, sizeof block)) > 0;) {
        text.append(block, static_cast<std::size_t>(n));
    }
    ::close(report[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
    // A machine that allows neither root nor user namespaces cannot run this case, so it is
    // skipped with the reason and not failed.
    if (text.rfind("skip ", 0) == 0) {
        GTEST_SKIP() << text;
    }

    const std::size_t split = text.find("manifest\n");
    ASSERT_NE(split, std::string::npos) << text;
    const std::string steps = text.substr(0, split);
    // ok() prints as 1. Where a message follows, success leaves it empty, hence the space before
    // the line end in "create 1 \n"; an error text would stand in between and break the match.
    // c.dat is checked over its 4096 synced bytes, not its 7000.
    for (const char* line : {"create 1 \n", "update 1\n", "filled 1\n", "update 1 \n", "finish 1 \n", "verify 6\n",
                             "ok a.dat: 5000 bytes", "ok b.dat: 6000 bytes", "ok c.dat: 4096 bytes",
                             "### lost: stream 0 consumer 0 (FileWriter): its delivery failed (write c.dat"}) {
        EXPECT_NE(steps.find(line), std::string::npos) << "no \"" << line << "\" in:\n" << steps;
    }
    Struct document;
    // "manifest\n" is 9 characters long, so the document begins right after it.
    ASSERT_TRUE(google::protobuf::util::JsonStringToMessage(text.substr(split + 9), &document).ok()) << text;
    EXPECT_EQ(field(document, "verdict").string_value(), "lost");
    EXPECT_FALSE(field(document, "end_utc").string_value().empty());
    EXPECT_NE(field(document, "error").string_value().find("No space left"), std::string::npos);
    const Struct& writer = at(field(at(field(document, "streams"), 0), "consumers"), 0);
    // b.dat and c.dat were recorded after the disk was full, so a stale manifest would list fewer
    // than three.
    EXPECT_EQ(field(writer, "files").list_value().values_size(), 3);
}

// A recording of a closed file and an open one whose last bytes were not yet synced, then one
// change to it, and what verify must say.
struct VerifyCase {
    const char* name;
    // Chooses between finish() and update(), that is, between a run that ended cleanly and one
    // that never ended.
    bool finished;
    // Applied after the manifest has been written, so what it does to the files is not reflected
    // in their records.
    void (*change)(const fs::path& runs, const fs::path& manifest);
    int status;
    // A line verify must print.
    const char* line;
};

// Failures name the case, not its bytes.
void PrintTo(const VerifyCase& c, std::ostream* out)
{
    *out << c.name;
}

constexpr std::size_t CLOSED_BYTES = 3000;
constexpr std::size_t OPEN_BYTES = 2000;
// Bytes 0 to 1499 of open.dat are covered by its checksum; the 500 after them are on disk without
// being vouched for.
constexpr std::size_t OPEN_SYNCED = 1500;

// Changes one bit and keeps the length, so the checksum is all that can reveal it. The offset must
// lie within the file. The second seek is needed because get() has moved the position on, and a
// stream needs one between reading and writing.
void flipByte(const fs::path& path, std::size_t offset)
{
    std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
    file.seekg(static_cast<std::streamoff>(offset));
    const char c = static_cast<char>(file.get());
    file.seekp(static_cast<std::streamoff>(offset));
    file.put(static_cast<char>(c ^ 0x20));
}

// The stream is a temporary that closes at the end of the statement, so the bytes are in the file
// before verify runs.
void append(const fs::path& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary | std::ios::app) << bytes;
}

// Reads the checksum through the manifest's own message, so a test can find that exact text in the
// JSON without knowing how the document is laid out.
std::string printedXxh3(const fs::path& manifest)
{
    varek::manifest::RunManifest document;
    EXPECT_TRUE(google::protobuf::util::JsonStringToMessage(readFile(manifest), &document).ok());
    return document.streams(0).consumers(0).files(0).xxh3();
}

// The offsets sit on the boundaries. 2999 is the last byte of closed.dat; 1500 in open.dat is the
// first byte outside its checksum, so a change there goes unreported. A file still open may be
// longer than its record, as 2000 + 4 = 2004 shows, while one extra byte on a closed file is a
// mismatch. An unfinished run whose files match gives VERIFY_INCOMPLETE, not VERIFY_OK.
const VerifyCase VERIFY_CASES[] = {
    {"AllMatchComplete", true, [](const fs::path&, const fs::path&) {}, VERIFY_OK, "ok closed.dat: 3000 bytes"},
    {"AllMatchNotEnded", false, [](const fs::path&, const fs::path&) {}, VERIFY_INCOMPLETE,
     "the run did not end cleanly"},
    {"ByteChanged", true, [](const fs::path& runs, const fs::path&) { flipByte(runs / "closed.dat", 2999); },
     VERIFY_MISMATCH, "### closed.dat: checksum differs"},
    {"ByteChangedInTheSyncedPrefix", true,
     [](const fs::path& runs, const fs::path&) { flipByte(runs / "open.dat", 0); }, VERIFY_MISMATCH,
     "### open.dat: checksum differs"},
    {"ByteChangedAfterTheSyncedPrefix", false,
     [](const fs::path& runs, const fs::path&) { flipByte(runs / "open.dat", OPEN_SYNCED); }, VERIFY_INCOMPLETE,
     "ok open.dat: 1500 bytes"},
    {"Truncated", true, [](const fs::path& runs, const fs::path&) { fs::resize_file(runs / "closed.dat", 2999); },
     VERIFY_MISMATCH, "### closed.dat: short"},
    {"OpenTruncatedBelowItsRecord", true,
     [](const fs::path& runs, const fs::path&) { fs::resize_file(runs / "open.dat", OPEN_SYNCED - 1); },
     VERIFY_MISMATCH, "### open.dat: short"},
    {"LongerThanClosed", true, [](const fs::path& runs, const fs::path&) { append(runs / "closed.dat", "x"); },
     VERIFY_MISMATCH, "### closed.dat: too long"},
    {"Missing", true, [](const fs::path& runs, const fs::path&) { fs::remove(runs / "sub" / "open.dat"); },
     VERIFY_MISMATCH, "### sub/open.dat: missing"},
    {"LongerThanOpenNotEnded", false, [](const fs::path& runs, const fs::path&) { append(runs / "open.dat", "more"); },
     VERIFY_INCOMPLETE, "ok open.dat: 1500 bytes (the file holds 2004"},
    {"GarbageManifest", true, [](const fs::path&, const fs::path& manifest) { writeFile(manifest, "{ not json"); },
     VERIFY_BAD_MANIFEST, "not a run manifest"},
    {"ManifestMissing", true, [](const fs::path&, const fs::path& manifest) { fs::remove(manifest); },
     VERIFY_BAD_MANIFEST, "cannot read"},
    {"OtherJson", true, [](const fs::path&, const fs::path& manifest) { writeFile(manifest, R"({"streams": []})"); },
     VERIFY_BAD_MANIFEST, "not a run manifest"},
    {"ChecksumNotHex", true,
     [](const fs::path&, const fs::path& manifest) {
         std::string text = readFile(manifest);
         const std::string xxh3 = printedXxh3(manifest);
         // The replacement is 16 characters long too, so the "X" at its end is the one thing left
         // to object to.
         text.replace(text.find(xxh3), xxh3.size(), "0123456789abcdeX");
         writeFile(manifest, text);
     },
     VERIFY_BAD_MANIFEST, "is not 16 lowercase hex digits"},
};

class VerifyTest : public ManifestTest, public ::testing::WithParamInterface<VerifyCase> {};

TEST_P(VerifyTest, Status)
{
    const VerifyCase& c = GetParam();
    const auto manifest = create();
    ASSERT_NE(manifest, nullptr);
    // Three records: one closed, one open with an unsynced tail, and one open in a subdirectory
    // whose bytes are all synced.
    const auto snapshot = snapshotOf({
        record(runs() / "closed.dat", pattern(CLOSED_BYTES, 3), CLOSED_BYTES, true),
        record(runs() / "open.dat", pattern(OPEN_BYTES, 4), OPEN_SYNCED, false),
        record(runs() / "sub" / "open.dat", pattern(OPEN_BYTES, 5), OPEN_BYTES, false),
    });
    ASSERT_TRUE(isOk(c.finished ? manifest->finish(snapshot, "", RunEnd::stop) : manifest->update(snapshot)));
    // The manifest object is still alive here, but nothing writes through it any more, so the
    // change stays as made.
    c.change(runs(), manifestPath());

    std::ostringstream out;
    EXPECT_EQ(verifyManifest(manifestPath(), out), c.status) << out.str();
    EXPECT_NE(out.str().find(c.line), std::string::npos) << out.str();
}

INSTANTIATE_TEST_SUITE_P(Recordings, VerifyTest, ::testing::ValuesIn(VERIFY_CASES),
                         [](const ::testing::TestParamInfo<VerifyCase>& item) { return item.param.name; });

// A manifest from someone else, checked with more rights than its author: what verify must
// refuse, and that it ends promptly, without printing any checksum of a file it was pointed at.
struct UntrustedCase {
    const char* name;
    // Makes the manifest (and what it names) in the data root's "runs" beside "a.dat"; the data
    // root also holds "secret", which the manifest's author may not read.
    void (*prepare)(const fs::path& root, const fs::path& manifest);
    // Where names may climb to, below the data root; nullptr: the manifest's directory.
    const char* root;
    int status;
    const char* line;
};

void PrintTo(const UntrustedCase& c, std::ostream* out)
{
    *out << c.name;
}

// Lies in the data root, one level above the manifest, and so outside what verify may read unless
// it is given a wider root.
const std::string SECRET = "root:the first line of a file the author may not read";
constexpr std::size_t A_BYTES = 100;

// The same form as in the manifest: 16 lowercase digits with leading zeros. The search for leaked
// checksums relies on this, as another spelling would not be found.
std::string hex(std::uint64_t value)
{
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
    return text;
}

// A complete run with one file record; `name` is JSON, escapes and all.
std::string manifestNaming(const std::string& name, std::size_t bytes, const std::string& xxh3,
                           const std::string& extra = "")
{
    // `extra` goes in before "complete", so unless it is empty it must be whole fields followed by
    // a comma, as nested() returns them. The file is marked as not closed, so one longer than
    // `bytes` is no error in itself.
    return R"({"run_no": 42, "start_utc": "2026-12-14T03:10:00Z", "end_utc": "2026-12-14T03:11:00Z", )" + extra +
           R"("complete": true, "streams": [{"consumers": [{"files": [{"name": ")" + name + R"(", "bytes": ")" +
           std::to_string(bytes) + R"(", "xxh3": ")" + xxh3 + R"(", "closed": false}]}]}]})";
}

// Asks for the secret's first byte, as the one who raises `bytes` one at a time would.
void nameTheSecret(const fs::path& manifest, const std::string& name)
{
    // A checksum over a single byte has just 256 possible inputs, so printing the computed one
    // would give that byte away. This is why the test searches the output for such checksums.
    writeFile(manifest, manifestNaming(name, 1, std::string(16, '0')));
}

// An unknown field of `depth` nested arrays: the whole document nests one deeper.
std::string nested(std::size_t depth)
{
    // nested(3) gives "junk": [[[]]] with a comma after it, ready to be put in front of another
    // field.
    return R"("junk": )" + std::string(depth, '[') + std::string(depth, ']') + ", ";
}

std::string aDatChecksum()
{
    // Length and seed must match what the test body writes to a.dat; otherwise the cases that
    // expect VERIFY_OK would fail.
    const std::string bytes = pattern(A_BYTES, 7);
    return hex(XXH3_64bits(bytes.data(), bytes.size()));
}

// Makes a file another user's, as the one who wrote a manifest for someone else to check.
void giveAway(const fs::path& path)
{
    if (::geteuid() != 0) {
        // A skip or a fatal failure returns from this function alone, so the test body has to ask
        // for both after prepare() has run.
        GTEST_SKIP() << "giving a file to another user needs root";
    }
    ASSERT_EQ(::chown(path.c_str(), 4242, 4242), 0) << path;
}

// A name that is refused as written makes the manifest itself bad and gives VERIFY_BAD_MANIFEST. A
// name that reads well but leads to something unfit on disk, such as a link, a FIFO or another
// user's file, gives VERIFY_MISMATCH. Each expected line is part of the reason, so a case cannot
// pass by being refused for something else.
const UntrustedCase UNTRUSTED_CASES[] = {
    {"AbsoluteName",
     [](const fs::path& root, const fs::path& manifest) { nameTheSecret(manifest, (root / "secret").string()); },
     nullptr, VERIFY_BAD_MANIFEST, "files[0]: the name \"/"},
    {"DotDot", [](const fs::path&, const fs::path& manifest) { nameTheSecret(manifest, "../secret"); }, nullptr,
     VERIFY_BAD_MANIFEST, "\"../secret\" is refused: it climbs out of the manifest's directory"},
    {"DotDotAfterADirectory",
     [](const fs::path&, const fs::path& manifest) {
         // The directory exists, so it is the climbing that gets the name refused and not a
         // missing "sub".
         fs::create_directories(manifest.parent_path() / "sub");
         nameTheSecret(manifest, "sub/../../secret");
     },
     nullptr, VERIFY_BAD_MANIFEST, "it climbs out of the manifest's directory"},
    {"DotDotThatComesBackInside",
     [](const fs::path&, const fs::path& manifest) { nameTheSecret(manifest, "sub/../a.dat"); }, nullptr,
     VERIFY_BAD_MANIFEST, "it climbs out of the manifest's directory"},
    {"EmptyPart", [](const fs::path&, const fs::path& manifest) { nameTheSecret(manifest, "sub//a.dat"); }, nullptr,
     VERIFY_BAD_MANIFEST, "it has an empty part"},
    {"Nul", [](const fs::path&, const fs::path& manifest) { nameTheSecret(manifest, R"(a.dat\u0000/../../secret)"); },
     nullptr, VERIFY_BAD_MANIFEST, "it holds a NUL"},
    {"TerminalEscape",
     [](const fs::path&, const fs::path& manifest) { nameTheSecret(manifest, R"(a\u001b]2;owned\u0007.dat)"); },
     nullptr, VERIFY_BAD_MANIFEST, "\"a?]2;owned?.dat\" is refused: it holds a control character"},
    {"TerminalEscapeInALoss",
     [](const fs::path&, const fs::path& manifest) {
         // The texts here come from a loss and not from a file name. The expected line shows each
         // control character as "?", both in the kind and in the error.
         writeFile(manifest, R"({"start_utc": "x", "end_utc": "y", "verdict": "lost", "ended_by": "\u001b]2;by\u0007",)"
                             R"( "streams": [{"consumers": [{"kind": "\u001b]2;owned\u0007", "error": "\u001b[2J",)"
                             R"( "losses": [{"reason": "write_error"}, {"reason": "\u001b]2;why\u0007"}]}]}]})");
     },
     nullptr, VERIFY_LOST, "### lost: stream 0 consumer 0 (?]2;owned?): its delivery failed (?[2J); 0 B drained"},
    {"LongName", [](const fs::path&, const fs::path& manifest) { nameTheSecret(manifest, std::string(5000, 'n')); },
     nullptr, VERIFY_BAD_MANIFEST,
     "\"nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn\"... is refused"},
    {"NotJsonWithATerminalEscape",
     [](const fs::path&, const fs::path& manifest) {
         // These are the raw control bytes, not JSON escapes, so the text does not parse. The
         // thousand characters after them would break the test's limit on the output if the
         // parser's complaint quoted them all.
         writeFile(manifest, "{\"start_utc\": \"x\", \x1b]2;owned\x07 " + std::string(1000, 'x') + "}");
     },
     nullptr, VERIFY_BAD_MANIFEST, "not a run manifest: "},
    {"Fifo",
     [](const fs::path&, const fs::path& manifest) {
         // Opening a FIFO for reading normally blocks until someone opens it for writing, and
         // nobody does here; a plain open would run into the time limit.
         ASSERT_EQ(::mkfifo((manifest.parent_path() / "pipe.dat").c_str(), 0600), 0);
         nameTheSecret(manifest, "pipe.dat");
     },
     nullptr, VERIFY_MISMATCH, "### pipe.dat: refused: a FIFO, not a regular file"},
    {"SymlinkToAFileOutside",
     [](const fs::path&, const fs::path& manifest) {
         // The target is taken relative to the directory of the link, "runs", so it leads to the
         // secret in the data root.
         fs::create_symlink("../secret", manifest.parent_path() / "link.dat");
         nameTheSecret(manifest, "link.dat");
     },
     nullptr, VERIFY_MISMATCH, "### link.dat: refused: a symbolic link, not followed"},
    {"SymlinkedDirectory",
     [](const fs::path& root, const fs::path& manifest) {
         // The name "up/secret" has no ".." in it and passes as text; what gives it away is that a
         // directory on the way is a link.
         fs::create_directory_symlink(root, manifest.parent_path() / "up");
         nameTheSecret(manifest, "up/secret");
     },
     nullptr, VERIFY_MISMATCH, "### up/secret: refused: up is a symbolic link, not followed, not a directory"},
    {"Directory",
     [](const fs::path&, const fs::path& manifest) {
         fs::create_directories(manifest.parent_path() / "dir.dat");
         nameTheSecret(manifest, "dir.dat");
     },
     nullptr, VERIFY_MISMATCH, "### dir.dat: refused: a directory, not a regular file"},
    {"Device",
     [](const fs::path&, const fs::path& manifest) {
         if (::geteuid() != 0) {
             GTEST_SKIP() << "making a device node needs root";
         }
         // Device 1, 3 is the null device on Linux. Its checksum does not matter, as the type of
         // the file must be refused first.
         ASSERT_EQ(::mknod((manifest.parent_path() / "null.dat").c_str(), S_IFCHR | 0600, ::makedev(1, 3)), 0);
         nameTheSecret(manifest, "null.dat");
     },
     nullptr, VERIFY_MISMATCH, "### null.dat: refused: a device, not a regular file"},
    {"AFileOfAnotherUser",
     [](const fs::path&, const fs::path& manifest) {
         // Length and checksum are right, so ownership is the one thing left to refuse. giveAway()
         // needs root, which is why a.dat belongs to uid 0.
         writeFile(manifest, manifestNaming("a.dat", A_BYTES, aDatChecksum()));
         giveAway(manifest);
     },
     nullptr, VERIFY_MISMATCH, "### a.dat: refused: it belongs to uid 0, the manifest to uid 4242"},
    {"AHardLinkToAFileOutside",
     [](const fs::path& root, const fs::path& manifest) {
         // A hard link is a regular file inside the directory and shows nothing of where else it
         // is linked. It does keep the owner of the secret, and that is what tells it apart.
         fs::create_hard_link(root / "secret", manifest.parent_path() / "hard.dat");
         writeFile(manifest, manifestNaming("hard.dat", 1, std::string(16, '0')));
         giveAway(manifest);
     },
     nullptr, VERIFY_MISMATCH, "### hard.dat: refused: it belongs to uid 0"},
    {"FilesOfTheManifestsOwner",
     [](const fs::path&, const fs::path& manifest) {
         writeFile(manifest, manifestNaming("a.dat", A_BYTES, aDatChecksum()));
         giveAway(manifest);
         // With both files given to the same user the owners match again, and the check is
         // expected to pass even though neither belongs to the user running it.
         giveAway(manifest.parent_path() / "a.dat");
     },
     nullptr, VERIFY_OK, "ok a.dat: 100 bytes"},
    {"ChecksumDiffers",
     [](const fs::path&, const fs::path& manifest) {
         // The right length with a checksum that does not match: verify must say that they differ
         // without showing the one it computed.
         writeFile(manifest, manifestNaming("a.dat", A_BYTES, std::string(16, 'f')));
     },
     nullptr, VERIFY_MISMATCH, "### a.dat: checksum differs over the first 100 bytes"},
    {"DeepNesting",
     [](const fs::path&, const fs::path& manifest) {
         // Five million levels take 10 million bytes of brackets, which stays under the limit of
         // 16 MiB, so it is the depth that gets refused. A parser that recursed into each level
         // would run out of stack.
         writeFile(manifest, manifestNaming("a.dat", A_BYTES, aDatChecksum(), nested(5'000'000)));
     },
     nullptr, VERIFY_BAD_MANIFEST, "not a run manifest: it nests objects and arrays deeper than 32"},
    {"OneTooDeep",
     [](const fs::path&, const fs::path& manifest) {
         // The arrays alone reach the limit and the object around them adds one more level.
         // AsDeepAsAllowed below has one array fewer and must pass.
         writeFile(manifest, manifestNaming("a.dat", A_BYTES, aDatChecksum(), nested(DEEPEST_MANIFEST)));
     },
     nullptr, VERIFY_BAD_MANIFEST, "deeper than 32"},
    {"AsDeepAsAllowed",
     [](const fs::path&, const fs::path& manifest) {
         // Brackets in a string do not count.
         writeFile(manifest, manifestNaming("a.dat", A_BYTES, aDatChecksum(),
                                            nested(DEEPEST_MANIFEST - 1) + R"("more": "[[[[\"[[[[", )"));
     },
     nullptr, VERIFY_OK, "ok a.dat: 100 bytes"},
    {"Oversized",
     [](const fs::path&, const fs::path& manifest) {
         const std::string text = manifestNaming("a.dat", A_BYTES, aDatChecksum());
         // Trailing spaces are valid JSON, so the document stays good and its size, one byte over
         // the limit, is the sole objection.
         writeFile(manifest, text + std::string(LARGEST_MANIFEST + 1 - text.size(), ' '));
     },
     nullptr, VERIFY_BAD_MANIFEST, "cannot read: larger than 16 MiB"},
    {"AsLargeAsAllowed",
     [](const fs::path&, const fs::path& manifest) {
         const std::string text = manifestNaming("a.dat", A_BYTES, aDatChecksum());
         // Exactly at the limit, to show that the limit itself is still accepted.
         writeFile(manifest, text + std::string(LARGEST_MANIFEST - text.size(), ' '));
     },
     nullptr, VERIFY_OK, "ok a.dat: 100 bytes"},
    {"ManifestIsAFifo",
     [](const fs::path&, const fs::path& manifest) { ASSERT_EQ(::mkfifo(manifest.c_str(), 0600), 0); }, nullptr,
     VERIFY_BAD_MANIFEST, "cannot read: not a regular file"},
    {"ClimbsAboveTheRoot", [](const fs::path&, const fs::path& manifest) { nameTheSecret(manifest, "../secret"); },
     "runs", VERIFY_BAD_MANIFEST, "\"../secret\" is refused: it climbs out of the root"},
    {"RootBelowTheManifest",
     [](const fs::path&, const fs::path& manifest) {
         // The root has to exist for this case, so that it is refused for lying below the manifest
         // and not for being missing.
         fs::create_directories(manifest.parent_path() / "sub");
         writeFile(manifest, manifestNaming("a.dat", A_BYTES, aDatChecksum()));
     },
     "runs/sub", VERIFY_BAD_ROOT, "not below the root"},
    {"WithinTheRoot",
     [](const fs::path&, const fs::path& manifest) {
         // The empty `root` resolves to the data root itself, so the same climb that is refused
         // above is allowed here, and the true checksum makes it verify.
         writeFile(manifest,
                   manifestNaming("../secret", SECRET.size(), hex(XXH3_64bits(SECRET.data(), SECRET.size()))));
     },
     "", VERIFY_OK, "ok ../secret: "},
};

class UntrustedManifestTest : public ManifestTest, public ::testing::WithParamInterface<UntrustedCase> {
protected:
    // The defaults describe a check that did not end in time, which is what verifyWithin() returns
    // as {}.
    struct Outcome {
        bool ended = false;
        int status = -1;
        std::string out;
    };

    // verifyManifest() on a thread of its own, so that a check that hangs fails the test rather
    // than holding it up; such a thread is left behind, with what it uses.
    static Outcome verifyWithin(const fs::path& manifest, const std::optional<fs::path>& root)
    {
        // Owned jointly by the caller and the thread: if the caller gives up, the thread still has
        // its stream and promise to write to. The manifest path and the root are copied into the
        // thread for the same reason.
        struct Shared {
            std::ostringstream out;
            std::promise<int> status;
        };
        auto shared = std::make_shared<Shared>();
        std::future<int> status = shared->status.get_future();
        std::thread([shared, manifest, root] {
            shared->status.set_value(verifyManifest(manifest, shared->out, root.value_or(fs::path())));
        }).detach();
        // Far longer than any of these checks should take, so a slow machine does not fail the
        // test, while a blocked open does.
        if (status.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            return {};
        }
        // The promise is fulfilled after verifyManifest() has returned, so by now the thread no
        // longer writes to `out` and its text can be read.
        return {true, status.get(), shared->out.str()};
    }

    // Every checksum verify could have computed over the files it was pointed at.
    std::vector<std::string> computable() const
    {
        std::vector<std::string> digests;
        for (const std::string& bytes : {SECRET, pattern(A_BYTES, 7)}) {
            // The manifest chooses how many bytes are hashed, so each prefix counts, from the
            // empty one up to the whole content.
            for (std::size_t n = 0; n <= bytes.size(); ++n) {
                digests.push_back(hex(XXH3_64bits(bytes.data(), n)));
            }
        }
        return digests;
    }
};

TEST_P(UntrustedManifestTest, EndsPromptlyWithItsStatusAndPrintsNoChecksumItComputed)
{
    const UntrustedCase& c = GetParam();
    // No RunManifest is made in this test, so nothing else would create the directory that the
    // cases put their files in.
    fs::create_directories(runs());
    writeFile(m_root / "secret", SECRET);
    writeFile(runs() / "a.dat", pattern(A_BYTES, 7));
    c.prepare(m_root, manifestPath());
    // prepare() may have skipped or failed inside a lambda, which does not end this body; going on
    // would check a manifest that was never finished.
    if (IsSkipped() || HasFatalFailure()) {
        return;
    }

    const Outcome outcome =
        verifyWithin(manifestPath(), c.root == nullptr ? std::nullopt : std::optional<fs::path>(m_root / c.root));
    ASSERT_TRUE(outcome.ended) << "verify still runs after 20 s";
    EXPECT_EQ(outcome.status, c.status) << outcome.out;
    EXPECT_NE(outcome.out.find(c.line), std::string::npos) << outcome.out;
    for (const std::string& digest : computable()) {
        EXPECT_EQ(outcome.out.find(digest), std::string::npos) << "a computed checksum is printed: " << outcome.out;
    }
    // Newlines are allowed, as they end verify's own lines. The cast keeps bytes above 0x7f from
    // being negative and so counted as control characters.
    EXPECT_TRUE(std::none_of(outcome.out.begin(), outcome.out.end(), [](char ch) {
        return ch != '\n' && static_cast<unsigned char>(ch) < 0x20;
    })) << "a control character reaches the terminal";
    // LongName alone puts 5000 characters into the manifest, so quoting a name in full would break
    // this limit.
    EXPECT_LT(outcome.out.size(), 1000u) << "the input is quoted at length";
}

INSTANTIATE_TEST_SUITE_P(Manifests, UntrustedManifestTest, ::testing::ValuesIn(UNTRUSTED_CASES),
                         [](const ::testing::TestParamInfo<UntrustedCase>& item) { return item.param.name; });

// A file of several read blocks: the checksum runs across their boundaries, and a change in a
// later block is still found.
TEST_F(ManifestTest, VerifyReadsAFileLargerThanOneBlock)
{
    // Twice 4 MiB and 12345 bytes more, 8400953 in all, so the file does not end on a round
    // boundary.
    const std::size_t size = (std::size_t{4} << 20) * 2 + 12345;
    const auto manifest = create();
    ASSERT_NE(manifest, nullptr);
    ASSERT_TRUE(isOk(
        manifest->finish(snapshotOf({record(runs() / "big.dat", pattern(size, 6), size, true)}), "", RunEnd::stop)));

    std::ostringstream out;
    EXPECT_EQ(verifyManifest(manifestPath(), out), VERIFY_OK) << out.str();
    // Ten bytes before the end, so the change lies in the last 12345 bytes, beyond both 4 MiB
    // stretches; a check that stopped early would miss it. The manifest is left as it is.
    flipByte(runs() / "big.dat", size - 10);
    EXPECT_EQ(verifyManifest(manifestPath(), out), VERIFY_MISMATCH) << out.str();
}

}  // namespace
}  // namespace varek::service
