// vorqid run as a user would: on a free loopback port, fed by the UDP source or the emulated card,
// driven through its gRPC interface and through vorqi-ctl.

#include "tests/integration/ChildProcess.h"
#include "tools/CounterPattern.h"
#include "tests/KafkaMockCluster.h"
#include "tests/integration/LoopbackSocket.h"
#include "tests/integration/PipelineBuild.h"
#include "tests/integration/StreamTools.h"
#include "tests/integration/VorqidDaemon.h"
#include "tests/ZmqChunkReader.h"
#include "daq.grpc.pb.h"

#include <google/protobuf/struct.pb.h>
#include <google/protobuf/util/json_util.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace varek::test {
namespace {

namespace fs = std::filesystem;
namespace rpc = varek::rpc;
using namespace std::chrono_literals;

// A file that cannot be opened gives an empty string and no failure of its own, so callers compare
// the size or the content as well. Binary mode keeps the bytes as they are on disk.
std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// `position` is the place in the stream of the first byte of `bytes`; the default asks for a piece
// that starts where the stream starts. A correct but short prefix matches too, which is why the
// tests check the size beside it.
bool isPattern(const std::string& bytes, std::uint64_t position = 0)
{
    return tools::CounterPattern::matches(
        position, std::span<const std::byte>(reinterpret_cast<const std::byte*>(bytes.data()), bytes.size()));
}

// Environment settings (and optionally a file-size limit) that only the children started in
// this scope inherit.
class ChildSetting {
public:
    // The settings are made in the test process itself, because a child takes its environment and
    // limits from its parent when it is started. A daemon therefore has to be constructed while
    // the object lives, and what the test does in that scope runs under the same limit.
    ChildSetting(std::vector<std::pair<std::string, std::string>> variables, rlim_t fileSizeLimit = RLIM_INFINITY)
        : m_variables(std::move(variables))
    {
        for (const auto& [name, value] : m_variables) {
            setenv(name.c_str(), value.c_str(), 1);
        }
        getrlimit(RLIMIT_FSIZE, &m_saved);
        // Starting from the saved pair keeps the hard limit as it was. Lowering only the soft one
        // lets the destructor raise it again without privileges; a lowered hard limit could not be
        // taken back.
        rlimit limit = m_saved;
        limit.rlim_cur = fileSizeLimit;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~ChildSetting()
    {
        // Puts the test process back under its own limit. Children started in the scope keep the
        // lowered one, since limits are copied when a process is made.
        setrlimit(RLIMIT_FSIZE, &m_saved);
        for (const auto& [name, value] : m_variables) {
            unsetenv(name.c_str());
        }
    }
    ChildSetting(const ChildSetting&) = delete;
    ChildSetting& operator=(const ChildSetting&) = delete;

private:
    // Kept for the destructor, which needs the names to unset.
    std::vector<std::pair<std::string, std::string>> m_variables;
    // The limits as found, read before the constructor lowers the soft one.
    rlimit m_saved{};
};

// vorqid for one test, and the Daq calls these tests make of it.
class Daemon : public VorqidDaemon {
public:
    // `tag` tells apart the daemons one test runs side by side.
    explicit Daemon(const std::vector<std::string>& extra = {}, const ChildEnvironment& environment = {},
                    const std::string& tag = "", const Wrapper& wrapper = {})
        : VorqidDaemon(baseName(tag), extra, environment, wrapper)
    {
    }

    grpc::Status configure(const rpc::PipelineConfig& pipeline)
    {
        rpc::Empty empty;
        return stub().ConfigPipeline(context().get(), pipeline, &empty);
    }
    grpc::Status start(std::uint32_t run, std::uint32_t secs = 0)
    {
        rpc::RunProperties properties;
        properties.set_run_no(run);
        properties.set_daq_secs(secs);
        rpc::RunProperties answer;
        return stub().Start(context().get(), properties, &answer);
    }
    grpc::Status stop(rpc::DaqStatus& final) { return stub().Stop(context().get(), rpc::Empty(), &final); }
    // Waits until stream `index` has received `bytes`.
    bool waitForReceived(int index, std::uint64_t bytes)
    {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < deadline) {
            const rpc::DaqStatus now = status();
            if (now.stream_stats_size() > index && now.stream_stats(index).received() >= bytes) {
                return true;
            }
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

private:
    static std::string baseName(const std::string& tag)
    {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = "vorqid_" + std::string(info->test_suite_name()) + "_" + info->name() + tag;
        std::replace(name.begin(), name.end(), '/', '_');
        return name;
    }
};

// The content of the files a consumer listed, in order (the user-data file left out).
std::string recorded(const rpc::ConsumerStats& consumer)
{
    // Besides data files the list can hold the user-data file, the file with the list of files,
    // and error texts that begin with "###". Only entries that end in ".dat" are read. For a run
    // of many files the status does not list them all, so this gives the whole stream only for
    // runs of few files.
    std::string bytes;
    for (const std::string& path : consumer.artifacts()) {
        // The length comes first because size() - 4 wraps round for a shorter entry, and compare
        // throws when its start lies beyond the end of the string.
        if (path.size() > 4 && path.compare(path.size() - 4, 4, ".dat") == 0) {
            bytes += readFile(path);
        }
    }
    return bytes;
}

// Follows GetStatus on a thread of its own until the stream ends.
class StatusFollower {
public:
    // The stream is opened here, in the caller's thread, before the reading thread starts. From
    // then until finish() has joined it, that thread alone touches m_statuses, which is why there
    // is no lock.
    explicit StatusFollower(rpc::Daq::Stub& stub)
    {
        m_reader = stub.GetStatus(&m_context, rpc::Empty());
        m_thread = std::thread([this] {
            rpc::DaqStatus status;
            // Read returns false once the stream has ended or was cancelled; this is the thread's
            // only way out.
            while (m_reader->Read(&status)) {
                m_statuses.push_back(status);
            }
        });
    }
    // Cancels the stream and returns what arrived.
    std::vector<rpc::DaqStatus> finish()
    {
        // The order matters. The cancel wakes a Read that waits for the next status, the join then
        // makes m_statuses readable here, and Finish comes when no Read is going on any more. Call
        // it once, and before the object is destroyed: destroying a std::thread that was not
        // joined ends the program.
        m_context.TryCancel();
        m_thread.join();
        m_reader->Finish();
        return m_statuses;
    }

private:
    // Declared before the reader, so destroyed after it: the call's context has to outlive the
    // reader. It has no deadline, as the stream is to last as long as the test follows it.
    grpc::ClientContext m_context;
    std::unique_ptr<grpc::ClientReader<rpc::DaqStatus>> m_reader;
    std::vector<rpc::DaqStatus> m_statuses;
    std::thread m_thread;
};

// Waits until the daemon reports no run going on.
bool waitUntilIdle(Daemon& daemon)
{
    // A call that fails counts as "not idle yet". A daemon that has died therefore gives false
    // when the time is up and is not taken for one whose run has ended.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
        rpc::BoolValue running;
        if (daemon.stub().IsRunning(daemon.context().get(), rpc::Empty(), &running).ok() && !running.value()) {
            return true;
        }
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

// A run's manifest as any JSON reader sees it.
google::protobuf::Struct readManifest(const fs::path& path)
{
    // A missing file reads as empty text, which is no JSON and fails the check below. The function
    // returns a value, so it can only record the failure and go on; the caller's own checks then
    // see whatever was parsed.
    google::protobuf::Struct manifest;
    const auto parsed = google::protobuf::util::JsonStringToMessage(readFile(path), &manifest);
    EXPECT_TRUE(parsed.ok()) << path << ": " << parsed.ToString();
    return manifest;
}

// A name that is not there gives a shared empty value, whose string is empty, whose number is 0
// and whose struct has no fields, so that calls can be chained without a check at each level. The
// result is a reference into `object`: with a temporary manifest it may be used only within the
// same expression.
const google::protobuf::Value& field(const google::protobuf::Struct& object, const std::string& name)
{
    static const google::protobuf::Value none;
    const auto found = object.fields().find(name);
    return found == object.fields().end() ? none : found->second;
}

// A 64-bit count of the manifest: JSON has it as a string of digits.
std::uint64_t count(const google::protobuf::Value& value)
{
    // A number in a protobuf Struct is a double, exact only up to 2^53, so the manifest's byte
    // counts come as text. A number or a missing field has an empty string here: that is recorded
    // as a failure and counted as 0, because stoull would throw on it.
    const std::string& text = value.string_value();
    EXPECT_TRUE(!text.empty() && text.find_first_not_of("0123456789") == std::string::npos) << value.DebugString();
    return text.empty() ? 0 : std::stoull(text);
}

// The files the manifest lists for stream `stream`'s first consumer.
std::vector<const google::protobuf::Struct*> manifestFiles(const google::protobuf::Struct& manifest, int stream)
{
    // The pointers lead into `manifest`, which the caller has to keep in a variable for as long as
    // it uses them. A stream or a consumer that is not there gives an empty list, so the tests
    // compare the number of files before they use one.
    std::vector<const google::protobuf::Struct*> files;
    const auto& streams = field(manifest, "streams").list_value();
    if (streams.values_size() <= stream) {
        return files;
    }
    const auto& consumers = field(streams.values(stream).struct_value(), "consumers").list_value();
    if (consumers.values_size() == 0) {
        return files;
    }
    for (const auto& file : field(consumers.values(0).struct_value(), "files").list_value().values()) {
        files.push_back(&file.struct_value());
    }
    return files;
}

// vorqi-ctl verify's exit status for a manifest.
std::optional<int> verify(const fs::path& manifest)
{
    // The tests here rely on 0 for a complete run whose files match and on 5 for a run that its
    // manifest calls incomplete. The longer wait leaves time to read all the recorded data again.
    ChildProcess ctl({binary("vorqi-ctl"), "verify", manifest.string()});
    const std::optional<int> status = ctl.waitForExit(60s);
    EXPECT_TRUE(status.has_value()) << ctl.out() << ctl.err();
    return status;
}

// Two UDP streams in one run of three seconds, one to files and one to a UDP sink. The test then
// holds every account of that run against the bytes sent: sink verdict, final status, files, user
// data, manifest, followed statuses and log.
TEST(Vorqid, RecordsOneStreamAndForwardsAnotherByteForByte)
{
    Daemon daemon;
    ASSERT_FALSE(daemon.address().empty());
    // Started before the pipeline is built, because the port it listens on goes into the pipeline
    // as the destination.
    StreamTools sink({"-e", std::to_string(3 * MB), "-t", "60"});
    const int filePort = closedUdpPort();
    const int forwardPort = closedUdpPort();
    rpc::PipelineConfig pipeline;
    // Files of MB bytes for a stream of 3 * MB: the cut falls exactly on the stream's end, and
    // three files are expected, numbered 0000 to 0002, with no empty fourth.
    toFiles(udpStream(pipeline, filePort), "runs/det")->set_max_file_size(MB);
    rpc::InetAddress* destination = udpStream(pipeline, forwardPort)->add_consumers()->mutable_udp_address();
    destination->set_host("127.0.0.1");
    destination->set_port(static_cast<std::uint32_t>(sink.port()));
    ASSERT_TRUE(daemon.configure(pipeline).ok());
    // The run ends after three seconds whatever has arrived, so all the sending below has to fit
    // into them.
    ASSERT_TRUE(daemon.start(7, 3).ok());
    // Begun after Start was answered, since the checks at the end read stream 0 of every status
    // that was followed.
    StatusFollower follower(daemon.stub());

    // User data arrives between two parts of the stream and after the last.
    std::vector<std::uint64_t> offsets;
    // The option -o sets where in the pattern the sender goes on, so two sends make one unbroken
    // stream: bytes 0 to 999999, then 1000000 to 2999999. The frames are thus expected at offsets
    // 1000000 and 3000000.
    for (const auto& [from, bytes] : {std::pair<std::uint64_t, std::uint64_t>{0, MB}, {MB, 2 * MB}}) {
        ASSERT_EQ(StreamTools::send(filePort, {"-o", std::to_string(from), "-b", std::to_string(bytes), "-r", "100"}),
                  0);
        // The frame's offset is the count of bytes received when it is inserted. Without this wait
        // it would depend on how many datagrams were still on their way.
        ASSERT_TRUE(daemon.waitForReceived(0, from + bytes)) << daemon.process().out();
        rpc::UserDataFrame frame;
        frame.set_stream_idx(0);
        // The number of frames so far, 0 and then 1; the loop that checks the user-data file
        // expects it as the index of the line.
        frame.set_content_id(static_cast<std::uint32_t>(offsets.size()));
        frame.set_json("{\"part\":" + std::to_string(offsets.size()) + "}");
        rpc::BoolValue taken;
        ASSERT_TRUE(daemon.stub().InsertUserData(daemon.context().get(), frame, &taken).ok());
        EXPECT_TRUE(taken.value());
        offsets.push_back(from + bytes);
    }
    ASSERT_EQ(StreamTools::send(forwardPort, {"-b", std::to_string(3 * MB), "-r", "100"}), 0);
    const auto verdict = sink.summary(30s);
    // The key is looked for first because at() throws when it is missing. A sink that gave no
    // summary then shows as a plain mismatch with its text.
    EXPECT_EQ(verdict.count("verdict") ? verdict.at("verdict") : "", "PASS");
    EXPECT_EQ(verdict.count("bytes") ? verdict.at("bytes") : "", std::to_string(3 * MB));

    // The run ends by itself after its seconds, and Stop then hands over its final status.
    ASSERT_TRUE(waitUntilIdle(daemon)) << daemon.process().out();
    rpc::DaqStatus final;
    ASSERT_TRUE(daemon.stop(final).ok());
    // Taken after Stop, so that the follower has had the whole run, including its end, before the
    // stream is cancelled.
    const std::vector<rpc::DaqStatus> followed = follower.finish();
    EXPECT_TRUE(final.stopping());
    // The duration is a lower bound only: ending the run takes some time of its own.
    EXPECT_GE(final.runtime(), 3.0);
    ASSERT_EQ(final.stream_stats_size(), 2);
    for (const auto& stream : final.stream_stats()) {
        EXPECT_EQ(stream.received(), 3 * MB);
        ASSERT_EQ(stream.consumer_stats_size(), 1);
        EXPECT_EQ(stream.consumer_stats(0).consumed(), 3 * MB);
    }
    const rpc::ConsumerStats& files = final.stream_stats(0).consumer_stats(0);
    const fs::path dir = daemon.root() / "runs";
    // The whole list is compared, order included: the data files in the order of the stream, then
    // the user-data file, then the list of files. The run number has six digits in the names, the
    // file number four.
    EXPECT_EQ(std::vector<std::string>(files.artifacts().begin(), files.artifacts().end()),
              (std::vector<std::string>{dir / "det_run000007_s0_0000.dat", dir / "det_run000007_s0_0001.dat",
                                        dir / "det_run000007_s0_0002.dat", dir / "det_run000007_s0.userdata.jsonl",
                                        dir / "det_run000007_s0.files"}));
    const std::string bytes = recorded(files);
    EXPECT_EQ(bytes.size(), 3 * MB);
    EXPECT_TRUE(isPattern(bytes)) << "the files differ from the stream that was sent";
    std::istringstream sidecar(readFile(dir / "det_run000007_s0.userdata.jsonl"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(sidecar, line);) {
        lines.push_back(line);
    }
    ASSERT_EQ(lines.size(), 2u);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // The first line is expected as
        // {"offset":1000000,"frame":{"stream_idx":0,"content_id":0,"json":"{\"part\":0}"}}. Fields
        // that are 0 are written out too, and the client's JSON stays a string inside the frame,
        // with its quotes escaped.
        EXPECT_EQ(lines[i], "{\"offset\":" + std::to_string(offsets[i]) +
                                ",\"frame\":{\"stream_idx\":0,\"content_id\":" + std::to_string(i) +
                                ",\"json\":\"{\\\"part\\\":" + std::to_string(i) + "}\"}}");
    }

    // The manifest beside the files says the run ended cleanly, and the files are what it says.
    const google::protobuf::Struct manifest = readManifest(dir / "det_run000007.json");
    EXPECT_TRUE(field(manifest, "complete").bool_value());
    EXPECT_EQ(field(manifest, "run_no").number_value(), 7);
    EXPECT_FALSE(field(manifest, "end_utc").string_value().empty());
    // The manifest carries the pipeline of the whole run, so both streams are in it, although only
    // the first one made files.
    EXPECT_EQ(field(field(manifest, "pipeline").struct_value(), "streams").list_value().values_size(), 2);
    const auto listed = manifestFiles(manifest, 0);
    ASSERT_EQ(listed.size(), 3u);
    for (const google::protobuf::Struct* file : listed) {
        EXPECT_EQ(count(field(*file, "bytes")), MB);
        EXPECT_TRUE(field(*file, "closed").bool_value());
    }
    EXPECT_EQ(verify(dir / "det_run000007.json"), 0);

    // The live status came about once a second, grew, and showed the run stopping.
    ASSERT_GE(followed.size(), 3u);
    // Equal neighbours are allowed here, because nothing needs to arrive between two statuses.
    // That the figures moved at all is checked by the runtime of the first and the last status.
    for (std::size_t i = 1; i < followed.size(); ++i) {
        EXPECT_LE(followed[i - 1].ts(), followed[i].ts());
        EXPECT_LE(followed[i - 1].stream_stats(0).received(), followed[i].stream_stats(0).received());
    }
    EXPECT_LT(followed.front().runtime(), followed.back().runtime());
    EXPECT_TRUE(followed.back().stopping());

    // The log a client reads is the daemon's.
    grpc::ClientContext logContext;
    logContext.set_deadline(std::chrono::system_clock::now() + 10s);
    auto log = daemon.stub().GetLogging(&logContext, rpc::Empty());
    rpc::LogLine line;
    std::string text;
    // The text is checked before the next Read. The other way round, the loop would ask for one
    // more line after the wanted one and wait for it until the deadline. The log is opened after
    // the run has ended, so the lines about its start come from what vorqid has kept.
    while (text.find("Run 7 ended") == std::string::npos && log->Read(&line)) {
        text += line.text() + "\n";
    }
    logContext.TryCancel();
    log->Finish();
    EXPECT_NE(text.find("Started FileWriter 0"), std::string::npos) << text;
    EXPECT_NE(text.find("Started DataSender 1"), std::string::npos) << text;
    EXPECT_NE(text.find("Run 7 ended"), std::string::npos) << text;
    EXPECT_EQ(daemon.terminate(), 0);
}

// One stream, two consumers: the card's stream is recorded and forwarded at once, and each output
// holds every byte. The card gets back only what the slower consumer is done with, so a card
// that overwrote the other's bytes would show in one of the outputs.
TEST(Vorqid, RecordsAndForwardsAPcieStreamOfTheEmulatedCard)
{
    // Whole TLPs: the card writes nothing of a TLP it cannot complete.
    constexpr std::uint64_t CARD_BYTES = 3 * 1048576;
    // The emulated card is the source here, so nothing in the test sends: the card delivers
    // CARD_BYTES and then no more. The same number is what the sink expects and what every count
    // below is compared with.
    Daemon daemon({}, {true, {"VORQI_EMU_DMA_RATE=50000000", "VORQI_EMU_DMA_BYTES=" + std::to_string(CARD_BYTES)}});
    ASSERT_FALSE(daemon.address().empty());
    StreamTools sink({"-e", std::to_string(CARD_BYTES), "-t", "60"});
    rpc::PipelineConfig pipeline;
    rpc::Stream* stream = pipeline.add_streams();
    // Channel 0 has to be set although it is the default number: the call selects the receiver's
    // source, and a receiver without a source is refused.
    stream->mutable_receiver()->set_pci_channel(0);
    stream->mutable_receiver()->set_buffer_size(16);
    // 1048576 bytes per file, a third of what the card delivers, so that the recording is cut
    // twice on its way.
    toFiles(stream, "card")->set_max_file_size(1048576);
    rpc::InetAddress* destination = stream->add_consumers()->mutable_udp_address();
    destination->set_host("127.0.0.1");
    destination->set_port(static_cast<std::uint32_t>(sink.port()));
    const grpc::Status configured = daemon.configure(pipeline);
    ASSERT_TRUE(configured.ok()) << configured.error_message() << "\n" << daemon.process().out();
    // Started without a duration. The run goes on until Stop, after the receiver and the sink have
    // both shown the whole stream.
    ASSERT_TRUE(daemon.start(3).ok()) << daemon.process().out();
    ASSERT_TRUE(daemon.waitForReceived(0, CARD_BYTES)) << daemon.status().DebugString();
    const auto verdict = sink.summary(30s);
    EXPECT_EQ(verdict.count("verdict") ? verdict.at("verdict") : "", "PASS");
    EXPECT_EQ(verdict.count("bytes") ? verdict.at("bytes") : "", std::to_string(CARD_BYTES));
    rpc::DaqStatus final;
    ASSERT_TRUE(daemon.stop(final).ok());
    ASSERT_EQ(final.stream_stats_size(), 1);
    EXPECT_EQ(final.stream_stats(0).received(), CARD_BYTES);
    ASSERT_EQ(final.stream_stats(0).consumer_stats_size(), 2);
    // Consumers keep the order in which the pipeline added them: 0 is the file writer, 1 the UDP
    // sender, which has no artifacts to list.
    const rpc::ConsumerStats& files = final.stream_stats(0).consumer_stats(0);
    EXPECT_EQ(files.consumed(), CARD_BYTES);
    EXPECT_EQ(final.stream_stats(0).consumer_stats(1).consumed(), CARD_BYTES);
    EXPECT_TRUE(final.stream_stats(0).consumer_stats(1).artifacts().empty());
    const std::string bytes = recorded(files);
    EXPECT_EQ(bytes.size(), CARD_BYTES);
    EXPECT_TRUE(isPattern(bytes)) << "the files differ from what the card wrote";
    EXPECT_TRUE(field(readManifest(daemon.root() / "card_run000003.json"), "complete").bool_value());
    EXPECT_EQ(verify(daemon.root() / "card_run000003.json"), 0);
    EXPECT_EQ(daemon.terminate(), 0);
}

// One row of the table below. The rows run in order against one daemon, so each finds the state
// that the rows before it have left.
struct BadRequest {
    const char* name;
    // Owns the pipeline it sends. It is called long after the code that built the row has
    // returned.
    std::function<grpc::Status(Daemon&)> call;
    grpc::StatusCode code;
    // The message names this field (or reason).
    std::string names;
};

// `basename` goes into the pipeline as it is, so that tests can also hand over names that vorqid
// has to refuse.
rpc::PipelineConfig oneFileStream(int port, const std::string& basename)
{
    rpc::PipelineConfig pipeline;
    toFiles(udpStream(pipeline, port), basename);
    return pipeline;
}

// The resident memory of a process, from /proc.
std::uint64_t residentBytes(pid_t pid)
{
    // The line reads like "VmRSS:    20480 kB". The text after the six characters of the label
    // goes to stoull, which skips the blanks and stops before the unit, and 20480 * 1024 gives
    // 20971520 bytes. A process that has gone gives 0, which passes any upper bound, so a check of
    // serving() belongs beside it.
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stoull(line.substr(6)) * 1024;
        }
    }
    return 0;
}

// What the daemon may hold with the table's 16 MiB ring, far below what a request of megabytes
// kept around for every log reader would take. Built with the address sanitizer, the daemon also
// keeps freed blocks in its quarantine (256 MiB) before it reuses them.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::uint64_t RESIDENT_BOUND = 768ULL << 20;
#else
// 268435456 bytes. The table and the loop after it send 21 names of 4000000 bytes. Kept once for
// each of the eight log readers, they would come to 672000000 bytes, far beyond the bound.
constexpr std::uint64_t RESIDENT_BOUND = 256ULL << 20;
#endif

// Every refused request keeps the daemon serving, within bounded memory, and leaves the last good
// pipeline as it was.
TEST(Vorqid, RefusesBadRequestsAndKeepsServing)
{
    // A daemon with few descriptors, so that a pipeline can ask for more than it has.
    constexpr rlim_t DESCRIPTORS = 256;
    std::unique_ptr<Daemon> owned;
    {
        rlimit saved{};
        getrlimit(RLIMIT_NOFILE, &saved);
        rlimit lowered = saved;
        lowered.rlim_cur = std::min<rlim_t>(saved.rlim_cur, DESCRIPTORS);
        setrlimit(RLIMIT_NOFILE, &lowered);
        owned = std::make_unique<Daemon>();
        setrlimit(RLIMIT_NOFILE, &saved);
    }
    Daemon& daemon = *owned;
    ASSERT_FALSE(daemon.address().empty());
    const int port = closedUdpPort();
    // A port held by someone else for the whole test.
    const int held = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(held, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    getsockname(held, reinterpret_cast<sockaddr*>(&address), &length);
    const int heldPort = ntohs(address.sin_port);
    const auto configure = [](rpc::PipelineConfig pipeline) {
        return [pipeline](Daemon& d) { return d.configure(pipeline); };
    };
    const auto mutated = [&](const std::function<void(rpc::PipelineConfig&)>& change) {
        rpc::PipelineConfig pipeline = oneFileStream(port, "good");
        change(pipeline);
        return configure(pipeline);
    };
    const auto stop = [](Daemon& d) {
        rpc::DaqStatus final;
        return d.stop(final);
    };
    const std::vector<BadRequest> cases = {
        {"start without a pipeline", [](Daemon& d) { return d.start(1); }, grpc::StatusCode::FAILED_PRECONDITION,
         "no pipeline"},
        {"stop without start", stop, grpc::StatusCode::FAILED_PRECONDITION, "no run"},
        {"no stream", configure(rpc::PipelineConfig()), grpc::StatusCode::INVALID_ARGUMENT, "streams:"},
        {"unparsable address", mutated([](auto& p) {
             p.mutable_streams(0)->mutable_receiver()->mutable_xgbe_address()->set_host("1.2.3.4.5");
         }),
         grpc::StatusCode::INVALID_ARGUMENT, "streams[0].receiver.xgbeAddress:"},
        {"port in use", configure(oneFileStream(heldPort, "good")), grpc::StatusCode::INVALID_ARGUMENT,
         "streams[0].receiver.xgbeAddress: cannot bind"},
        {"two receivers on one port", mutated([&](auto& p) { toFiles(udpStream(p, port), "other"); }),
         grpc::StatusCode::INVALID_ARGUMENT, "streams[1].receiver.xgbeAddress: port"},
        {"buffer size out of range",
         mutated([](auto& p) { p.mutable_streams(0)->mutable_receiver()->set_buffer_size(40000); }),
         grpc::StatusCode::INVALID_ARGUMENT, "streams[0].receiver.bufferSize:"},
        {"pcie channel without a card",
         mutated([](auto& p) { p.mutable_streams(0)->mutable_receiver()->set_pci_channel(0); }),
         grpc::StatusCode::INVALID_ARGUMENT, "streams[0].receiver.pciChannel:"},
        {"no source", mutated([](auto& p) { p.mutable_streams(0)->mutable_receiver()->clear_source(); }),
         grpc::StatusCode::INVALID_ARGUMENT, "streams[0].receiver:"},
        {"path with ..", configure(oneFileStream(port, "runs/../../escape")), grpc::StatusCode::INVALID_ARGUMENT,
         "streams[0].consumers[0].fileDestination.basename:"},
        {"absolute path outside the root", configure(oneFileStream(port, "/tmp/escape")),
         grpc::StatusCode::INVALID_ARGUMENT, "streams[0].consumers[0].fileDestination.basename:"},
        {"no file name", configure(oneFileStream(port, "runs/")), grpc::StatusCode::INVALID_ARGUMENT,
         "fileDestination.basename:"},
        {"privileged port", mutated([](auto& p) {
             p.mutable_streams(0)->mutable_receiver()->mutable_xgbe_address()->set_port(80);
         }),
         grpc::StatusCode::INVALID_ARGUMENT, "streams[0].receiver.xgbeAddress: port 80 is privileged"},
        {"rings larger than the memory", configure([] {
             rpc::PipelineConfig pipeline;
             for (int i = 0; i < 16; ++i) {
                 udpStream(pipeline, closedUdpPort())->mutable_receiver()->set_buffer_size(32768);
             }
             return pipeline;
         }()),
         grpc::StatusCode::RESOURCE_EXHAUSTED, "streams: the rings need 524288 MiB in all, but "},
        {"more descriptors than the daemon has", configure([] {
             rpc::PipelineConfig pipeline;
             for (int i = 0; i < 6; ++i) {
                 rpc::Stream* stream = udpStream(pipeline, closedUdpPort());
                 for (int k = 0; k < 8; ++k) {
                     toFiles(stream, "fd" + std::to_string(i) + "_" + std::to_string(k));
                 }
             }
             return pipeline;
         }()),
         grpc::StatusCode::INVALID_ARGUMENT, "streams: 6 streams need 294 descriptors, but "},
        {"nul in the name", configure(oneFileStream(port, std::string("a\0b", 3))),
         grpc::StatusCode::INVALID_ARGUMENT,
         "streams[0].consumers[0].fileDestination.basename: a control character at byte 1 of \"a\\x00b\""},
        {"newline in the name", configure(oneFileStream(port, "a\n### forged")), grpc::StatusCode::INVALID_ARGUMENT,
         "fileDestination.basename: a control character at byte 1 of \"a\\x0a### forged\""},
        {"name longer than the file system takes", configure(oneFileStream(port, std::string(230, 'n'))),
         grpc::StatusCode::INVALID_ARGUMENT, "fileDestination.basename: the file names made of \"nnnn"},
        {"tiny files", mutated([](auto& p) {
             p.mutable_streams(0)->mutable_consumers(0)->mutable_file_destination()->set_max_file_size(10);
         }),
         grpc::StatusCode::INVALID_ARGUMENT, "fileDestination.maxFileSize:"},
        {"bad destination port", mutated([](auto& p) {
             p.mutable_streams(0)->mutable_consumers(0)->mutable_udp_address()->set_host("127.0.0.1");
         }),
         grpc::StatusCode::INVALID_ARGUMENT, "streams[0].consumers[0].udpAddress: port 0"},
        {"more consumers than a ring has readers", mutated([](auto& p) {
             for (int k = 0; k < 8; ++k) {
                 toFiles(p.mutable_streams(0), "more" + std::to_string(k));
             }
         }),
         grpc::StatusCode::INVALID_ARGUMENT, "streams[0].consumers: at most 8 consumers per stream"},
        {"a name of megabytes that leaves the root", configure(oneFileStream(port, "../" + std::string(4000000, 'a'))),
         grpc::StatusCode::INVALID_ARGUMENT, "fileDestination.basename:"},
        // A good pipeline, then a run, and what a run refuses.
        {"good pipeline", configure(oneFileStream(port, "good")), grpc::StatusCode::OK, ""},
        {"refused after the good one", configure(oneFileStream(heldPort, "bad")), grpc::StatusCode::INVALID_ARGUMENT,
         "cannot bind"},
        {"start", [](Daemon& d) { return d.start(1); }, grpc::StatusCode::OK, ""},
        {"start the same run again", [](Daemon& d) { return d.start(1); }, grpc::StatusCode::ALREADY_EXISTS,
         "run 1 exists already: a new run needs a number of its own"},
        {"start twice", [](Daemon& d) { return d.start(2); }, grpc::StatusCode::FAILED_PRECONDITION, "run 1"},
        {"configure while running", configure(oneFileStream(port + 1, "x")), grpc::StatusCode::FAILED_PRECONDITION,
         "stop it first"},
        {"user data for a stream that is not there",
         [](Daemon& d) {
             rpc::UserDataFrame frame;
             frame.set_stream_idx(1);
             frame.set_status(0);
             rpc::BoolValue taken;
             return d.stub().InsertUserData(d.context().get(), frame, &taken);
         },
         grpc::StatusCode::INVALID_ARGUMENT, "stream_idx:"},
        {"user data without data",
         [](Daemon& d) {
             rpc::BoolValue taken;
             return d.stub().InsertUserData(d.context().get(), rpc::UserDataFrame(), &taken);
         },
         grpc::StatusCode::INVALID_ARGUMENT, "data:"},
        {"stop", stop, grpc::StatusCode::OK, ""},
        // The final status stays for every later Stop until the next Start.
        {"stop again", stop, grpc::StatusCode::OK, ""},
    };
    // Log readers that never read, for the whole table: what the refusals log must not pile up.
    std::vector<std::unique_ptr<grpc::ClientContext>> idleContexts;
    std::vector<std::unique_ptr<grpc::ClientReader<rpc::LogLine>>> idleReaders;
    for (int i = 0; i < 8; ++i) {
        idleContexts.push_back(std::make_unique<grpc::ClientContext>());
        idleReaders.push_back(daemon.stub().GetLogging(idleContexts.back().get(), rpc::Empty()));
    }
    for (const BadRequest& c : cases) {
        SCOPED_TRACE(c.name);
        const grpc::Status status = c.call(daemon);
        EXPECT_EQ(status.error_code(), c.code) << status.error_message();
        EXPECT_NE(status.error_message().find(c.names), std::string::npos) << status.error_message().substr(0, 200);
        EXPECT_LE(status.error_message().size(), 1000u) << "the refusal quotes the whole request";
        EXPECT_TRUE(daemon.answers());
        EXPECT_LT(residentBytes(daemon.process().pid()), RESIDENT_BOUND);
    }
    for (int i = 0; i < 20; ++i) {
        daemon.configure(oneFileStream(port, "../" + std::string(4000000, 'b')));
    }
    EXPECT_LT(residentBytes(daemon.process().pid()), RESIDENT_BOUND) << "refusals piled up for the idle log readers";
    for (auto& context : idleContexts) {
        context->TryCancel();
    }
    for (auto& reader : idleReaders) {
        reader->Finish();
    }
    close(held);
    // The run used the good pipeline, not the refused one that came after it.
    EXPECT_TRUE(fs::exists(daemon.root() / "good_run000001_s0_0000.dat"));
    EXPECT_FALSE(fs::exists(daemon.root().parent_path() / "escape"));
    EXPECT_FALSE(fs::exists("/tmp/escape_run000001_s0_0000.dat"));
}

// A run that drains a backlog at its Stop still has its status served meanwhile: a status taken
// during the drain shows the consumer behind the receiver, which one taken only after it cannot.
TEST(Vorqid, StatusIsServedWhileARunDrains)
{
    // The whole stream fits into the ring of 256 MiB, 268435456 bytes, so the slow consumer does
    // not hold the receiver back and the backlog can build up.
    constexpr std::uint64_t BYTES = 50 * MB;
    Daemon daemon;
    ASSERT_FALSE(daemon.address().empty());
    const int port = closedUdpPort();
    rpc::PipelineConfig pipeline = oneFileStream(port, "drain");
    pipeline.mutable_streams(0)->mutable_receiver()->set_buffer_size(256);
    // Writes of 64 bytes: a consumer far slower than the stream, so that a backlog waits at Stop.
    pipeline.mutable_streams(0)->mutable_consumers(0)->mutable_file_destination()->set_max_chunk_size(64);
    ASSERT_TRUE(daemon.configure(pipeline).ok());
    ASSERT_TRUE(daemon.start(21).ok());
    // 50000000 bytes in writes of 64 are 781250 writes, which is what puts the consumer behind.
    ASSERT_EQ(StreamTools::send(port, {"-b", std::to_string(BYTES), "-r", "1000"}), 0);
    ASSERT_TRUE(daemon.waitForReceived(0, BYTES)) << daemon.process().out();
    // A precondition of the test rather than its result: at least 5000000 bytes have to be
    // waiting, or there would be no drain to look at.
    const rpc::DaqStatus before = daemon.status();
    ASSERT_LT(before.stream_stats(0).consumer_stats(0).consumed() + 5 * MB, BYTES)
        << "no backlog to drain: the consumer kept up";

    rpc::DaqStatus final;
    grpc::Status stopped;
    // Stop answers only after the drain, so it runs on a thread of its own while this one asks for
    // statuses. `final` and `stopped` belong to that thread until the join.
    std::thread stopper([&] { stopped = daemon.stop(final); });
    bool seenDraining = false;
    // No pause between the calls, since the drain may be short. The number of looks is bounded, so
    // the loop ends even if no status ever shows the drain.
    for (int i = 0; i < 200 && !seenDraining; ++i) {
        const rpc::DaqStatus now = daemon.status();
        // Both halves are needed. The stopping flag is also set in the final status, where
        // everything is consumed; a consumer that is behind is also seen before the stop.
        seenDraining = now.stopping() && now.stream_stats(0).consumer_stats(0).consumed() < BYTES;
    }
    // Comes before any check that could leave the function, because leaving it with the thread not
    // joined would end the whole test program.
    stopper.join();
    EXPECT_TRUE(seenDraining) << "no status was answered while the run drained";
    ASSERT_TRUE(stopped.ok()) << stopped.error_message();
    EXPECT_EQ(final.stream_stats(0).consumer_stats(0).consumed(), BYTES);
    EXPECT_EQ(daemon.status().stream_stats(0).consumer_stats(0).consumed(), BYTES)
        << "GetStatus after the run does not show its final status";
}

TEST(Vorqid, ClientsThatVanishOrNeverReadDoNotHoldUpTheRun)
{
    Daemon daemon;
    ASSERT_FALSE(daemon.address().empty());
    const int port = closedUdpPort();
    ASSERT_TRUE(daemon.configure(oneFileStream(port, "slow")).ok());
    ASSERT_TRUE(daemon.start(9).ok());
    // Never read: a status stream and a log stream left alone for the whole run.
    grpc::ClientContext statusContext;
    auto statusReader = daemon.stub().GetStatus(&statusContext, rpc::Empty());
    grpc::ClientContext logContext;
    auto logReader = daemon.stub().GetLogging(&logContext, rpc::Empty());
    // Vanish: vorqi-ctl following the status, killed mid-stream.
    {
        const auto follower = daemon.ctl({"status", "--follow"});
        ASSERT_TRUE(follower->waitForOutput("FileWriter", 20s)) << follower->err();
        follower->signal(SIGKILL);
        follower->waitForExit(10s);
    }
    for (std::uint64_t part = 0; part < 3; ++part) {
        ASSERT_EQ(StreamTools::send(port, {"-o", std::to_string(part * MB), "-b", std::to_string(MB), "-r", "100"}), 0);
        ASSERT_TRUE(daemon.waitForReceived(0, (part + 1) * MB)) << "the run stalled at part " << part;
    }
    rpc::DaqStatus final;
    ASSERT_TRUE(daemon.stop(final).ok());
    EXPECT_EQ(final.stream_stats(0).consumer_stats(0).consumed(), 3 * MB);
    EXPECT_TRUE(isPattern(recorded(final.stream_stats(0).consumer_stats(0))));
    statusContext.TryCancel();
    logContext.TryCancel();
    EXPECT_EQ(daemon.terminate(), 0) << daemon.process().out();
}

TEST(Vorqid, AFullDiskIsReportedAndTheRunEndsWithACleanPrefix)
{
    constexpr rlim_t limit = 1048576;
    std::unique_ptr<Daemon> daemon;
    {
        ChildSetting smallDisk({}, limit);
        daemon = std::make_unique<Daemon>();
    }
    ASSERT_FALSE(daemon->address().empty());
    const int port = closedUdpPort();
    ASSERT_TRUE(daemon->configure(oneFileStream(port, "full")).ok());
    ASSERT_TRUE(daemon->start(4).ok());
    ASSERT_EQ(StreamTools::send(port, {"-b", std::to_string(3 * MB), "-r", "100"}), 0);
    ASSERT_TRUE(daemon->waitForReceived(0, 3 * MB));
    ASSERT_TRUE(daemon->process().waitForOutput("### FileWriter0 write ", 20s)) << daemon->process().out();
    const rpc::DaqStatus during = daemon->status();
    const auto& artifacts = during.stream_stats(0).consumer_stats(0).artifacts();
    ASSERT_FALSE(artifacts.empty());
    EXPECT_EQ(artifacts.rbegin()->rfind("### write ", 0), 0u) << "the status does not show the error";
    rpc::DaqStatus final;
    ASSERT_TRUE(daemon->stop(final).ok());
    EXPECT_EQ(final.stream_stats(0).consumer_stats(0).consumed(), limit);
    const std::string bytes = readFile(daemon->root() / "full_run000004_s0_0000.dat");
    EXPECT_EQ(bytes.size(), limit);
    EXPECT_TRUE(isPattern(bytes)) << "the file is not a clean prefix of the stream";
    // The manifest keeps the error and says the run is incomplete; what it vouches for is there.
    const google::protobuf::Struct manifest = readManifest(daemon->root() / "full_run000004.json");
    EXPECT_FALSE(field(manifest, "complete").bool_value());
    EXPECT_EQ(field(manifest, "verdict").string_value(), "lost");
    EXPECT_NE(field(manifest, "error").string_value().find("write"), std::string::npos)
        << field(manifest, "error").string_value();
    // Ended by the stop, every prefix matching: the run lost data, and verify says so.
    EXPECT_EQ(verify(daemon->root() / "full_run000004.json"), 6);
    EXPECT_TRUE(daemon->answers());
    EXPECT_EQ(daemon->terminate(), 0) << daemon->process().out();
}

// A disk the recording fills to its last byte: vorqid runs with its data root on a small tmpfs of
// its own (a private mount namespace; through a user namespace where the test is not root), seen
// from here through /proc/PID/root. The final manifest must still land, with the end, the error
// and the verdict, and vouch for every file closed before the disk filled in full.
TEST(Vorqid, AFilledTmpfsLeavesAFinalManifestThatVouchesForEveryClosedFile)
{
    const bool root = ::geteuid() == 0;
    {
        ChildProcess probe({"unshare", root ? "-m" : "-Urm", "true"});
        if (probe.waitForExit(10s) != 0) {
            GTEST_SKIP() << "neither root nor allowed a user namespace: " << probe.err();
        }
    }
    Daemon tight({"--min-free-space", "0"}, {}, "", [root](const fs::path& dataRoot) {
        return std::vector<std::string>{"unshare",
                                        root ? "-m" : "-Urm",
                                        "--propagation",
                                        "private",
                                        "sh",
                                        "-c",
                                        R"(mount -t tmpfs -o size=3m tmpfs "$0" && exec "$@")",
                                        dataRoot.string()};
    });
    ASSERT_FALSE(tight.address().empty()) << tight.process().transcript();
    const fs::path seen = fs::path("/proc") / std::to_string(tight.process().pid()) / "root";
    const fs::path inside = seen / tight.root().relative_path();
    const int port = closedUdpPort();
    rpc::PipelineConfig pipeline = oneFileStream(port, "tmpfs");
    pipeline.mutable_streams(0)->mutable_consumers(0)->mutable_file_destination()->set_max_file_size(MB);
    ASSERT_TRUE(tight.configure(pipeline).ok());
    ASSERT_TRUE(tight.start(6).ok());
    ASSERT_EQ(StreamTools::send(port, {"-b", std::to_string(6 * MB), "-r", "100"}), 0);
    ASSERT_TRUE(tight.waitForReceived(0, 6 * MB)) << tight.process().out();
    ASSERT_TRUE(tight.process().waitForOutput("### FileWriter0 write ", 20s)) << tight.process().out();
    const auto stop = tight.ctl({"stop"});
    EXPECT_EQ(stop->waitForExit(20s), 4) << stop->out() << stop->err();
    EXPECT_NE(stop->err().find("No space left on device"), std::string::npos) << stop->err();

    const fs::path path = inside / "tmpfs_run000006.json";
    const google::protobuf::Struct manifest = readManifest(path);
    EXPECT_FALSE(field(manifest, "end_utc").string_value().empty()) << "the manifest is stale:\n" << readFile(path);
    EXPECT_EQ(field(manifest, "verdict").string_value(), "lost");
    EXPECT_NE(field(manifest, "error").string_value().find("No space left on device"), std::string::npos)
        << field(manifest, "error").string_value();
    const auto files = manifestFiles(manifest, 0);
    ASSERT_GE(files.size(), 2u) << readFile(path);
    std::uint64_t vouched = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const std::string name = field(*files[i], "name").string_value();
        const std::uint64_t bytes = count(field(*files[i], "bytes"));
        const std::string content = readFile(inside / name);
        vouched += bytes;
        if (i + 1 < files.size()) {
            EXPECT_TRUE(field(*files[i], "closed").bool_value()) << name;
            EXPECT_EQ(bytes, MB) << name;
        }
        EXPECT_GE(content.size(), bytes) << name;
    }
    const google::protobuf::Struct& writer =
        field(field(manifest, "streams").list_value().values(0).struct_value(), "consumers")
            .list_value()
            .values(0)
            .struct_value();
    EXPECT_EQ(vouched, count(field(writer, "handled"))) << "the manifest vouches for less than was written";
    EXPECT_EQ(verify(path), 6);
    EXPECT_EQ(tight.terminate(), 0) << tight.process().out();
}

// Killed mid-run, vorqid leaves a manifest that says the run is incomplete, and every file holds
// at least the prefix the manifest last vouched for.
TEST(Vorqid, AfterAKillTheFilesHoldWhatTheManifestLastVouchedFor)
{
    Daemon daemon;
    ASSERT_FALSE(daemon.address().empty());
    const int port = closedUdpPort();
    rpc::PipelineConfig pipeline = oneFileStream(port, "killed");
    // Files of 1000000 bytes for a stream of 3012345 make three full files and one with 12345
    // bytes, so the kill meets closed files and an open one.
    pipeline.mutable_streams(0)->mutable_consumers(0)->mutable_file_destination()->set_max_file_size(MB);
    ASSERT_TRUE(daemon.configure(pipeline).ok());
    ASSERT_TRUE(daemon.start(9).ok());
    const fs::path path = daemon.root() / "killed_run000009.json";
    ASSERT_EQ(StreamTools::send(port, {"-b", std::to_string(3 * MB + 12345), "-r", "100"}), 0);
    ASSERT_TRUE(daemon.waitForReceived(0, 3 * MB + 12345));
    // Until the manifest vouches for every byte received, the staged tail too.
    std::uint64_t vouched = 0;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (vouched < 3 * MB + 12345 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(100ms);
        // The list is added up anew at every look; without the reset the files would be counted
        // again each time round.
        vouched = 0;
        // Kept in a variable because the pointers of manifestFiles lead into it. Reading it while
        // the run goes on checks one more thing: every look has to find a whole JSON document, or
        // readManifest records a failure.
        const google::protobuf::Struct now = readManifest(path);
        for (const google::protobuf::Struct* file : manifestFiles(now, 0)) {
            vouched += count(field(*file, "bytes"));
        }
    }
    EXPECT_EQ(vouched, 3 * MB + 12345) << readFile(path);
    // SIGKILL cannot be caught, so vorqid gets to close nothing and to write no last manifest.
    // What it has already handed to the kernel survives the end of the process.
    daemon.process().signal(SIGKILL);
    daemon.process().waitForExit(20s);

    const google::protobuf::Struct manifest = readManifest(path);
    EXPECT_FALSE(field(manifest, "complete").bool_value());
    EXPECT_TRUE(field(manifest, "end_utc").string_value().empty());
    std::string bytes;
    for (const google::protobuf::Struct* file : manifestFiles(manifest, 0)) {
        // The names in the manifest are relative to the directory it lies in.
        const std::string content = readFile(path.parent_path() / field(*file, "name").string_value());
        // A file may be longer than its manifest says, since data can be written between two
        // manifests. It must not be shorter.
        EXPECT_GE(content.size(), count(field(*file, "bytes")));
        bytes += content;
    }
    EXPECT_EQ(bytes.size(), 3 * MB + 12345);
    EXPECT_TRUE(isPattern(bytes)) << "the files are not a clean prefix of the stream";
    // The bytes are all there, but the manifest was not finished, so verify answers as it does for
    // an incomplete run.
    EXPECT_EQ(verify(path), 5);
}

// A recording run starts only with the data root's reserve free, and warns under a second level;
// a run that records nothing needs no disk.
TEST(Vorqid, TheDataRootsFreeSpaceIsCheckedAtStartAndWatchedDuringTheRun)
{
    {
        Daemon daemon({"--min-free-space", "1000000T"}, {}, "_reserve");
        ASSERT_FALSE(daemon.address().empty());
        const int port = closedUdpPort();
        ASSERT_TRUE(daemon.configure(oneFileStream(port, "space")).ok());
        const grpc::Status refused = daemon.start(1);
        EXPECT_EQ(refused.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
        EXPECT_NE(refused.error_message().find("less than the reserve of 1048576000000 MiB"), std::string::npos)
            << refused.error_message();
        rpc::PipelineConfig drained;
        udpStream(drained, port);
        ASSERT_TRUE(daemon.configure(drained).ok());
        EXPECT_TRUE(daemon.start(2).ok());
    }
    Daemon daemon({"--warn-free-space", "1000000T"}, {}, "_warning");
    ASSERT_FALSE(daemon.address().empty());
    ASSERT_TRUE(daemon.configure(oneFileStream(closedUdpPort(), "space")).ok());
    ASSERT_TRUE(daemon.start(3).ok());
    EXPECT_TRUE(daemon.process().waitForOutput("MiB free, less than the warning level of 1048576000000 MiB", 10s))
        << daemon.process().out();
    rpc::DaqStatus final;
    EXPECT_TRUE(daemon.stop(final).ok());
}

// A user-data file that cannot be made costs the user data only: the frame is refused, the status
// says why, and every byte of the stream is recorded.
TEST(Vorqid, AUserDataFileThatCannotBeMadeLeavesTheDataRecorded)
{
    Daemon daemon;
    ASSERT_FALSE(daemon.address().empty());
    const int port = closedUdpPort();
    // Takes the name that the run's user-data file would have: base "ud", run 5, stream 0. If the
    // pattern of the names changes, this has to follow, or there is nothing in the way and the
    // test proves nothing.
    std::ofstream(daemon.root() / "ud_run000005_s0.userdata.jsonl") << "earlier run\n";
    ASSERT_TRUE(daemon.configure(oneFileStream(port, "ud")).ok());
    ASSERT_TRUE(daemon.start(5).ok()) << daemon.process().out();
    ASSERT_EQ(StreamTools::send(port, {"-b", "5000", "-r", "100"}), 0);
    ASSERT_TRUE(daemon.waitForReceived(0, 5000));
    rpc::UserDataFrame frame;
    frame.set_stream_idx(0);
    frame.set_json("{}");
    rpc::BoolValue taken;
    // The call itself succeeds; that no file will hold the frame is told by the value in the
    // answer.
    ASSERT_TRUE(daemon.stub().InsertUserData(daemon.context().get(), frame, &taken).ok());
    EXPECT_FALSE(taken.value()) << "a frame was taken that no file will hold";
    // Goes on at byte 5000, so that data is recorded both before and after the refused frame and
    // the file can be compared as one stream of 10000 bytes.
    ASSERT_EQ(StreamTools::send(port, {"-o", "5000", "-b", "5000", "-r", "100"}), 0);
    ASSERT_TRUE(daemon.waitForReceived(0, 10000));
    rpc::DaqStatus final;
    ASSERT_TRUE(daemon.stop(final).ok());
    const rpc::ConsumerStats& files = final.stream_stats(0).consumer_stats(0);
    EXPECT_EQ(files.consumed(), 10000u);
    const std::string bytes = readFile(daemon.root() / "ud_run000005_s0_0000.dat");
    EXPECT_EQ(bytes.size(), 10000u);
    EXPECT_TRUE(isPattern(bytes)) << "the file differs from the stream";
    // The file that was in the way must be left as it was, neither emptied nor added to.
    EXPECT_EQ(readFile(daemon.root() / "ud_run000005_s0.userdata.jsonl"), "earlier run\n");
    ASSERT_FALSE(files.artifacts().empty());
    EXPECT_EQ(files.artifacts().rbegin()->rfind("### cannot create ", 0), 0u) << files.DebugString();
    EXPECT_TRUE(daemon.process().waitForOutput("### FileWriter0 cannot create ", 10s)) << daemon.process().out();
    EXPECT_EQ(daemon.terminate(), 0);
}

// However many files a run makes, its status stays a few lines: the list of them all is a file
// beside the data, and the files, read in its order, are the stream.
TEST(Vorqid, TheStatusStaysSmallWhileTheListOfFilesGrows)
{
    constexpr std::uint64_t FILE_BYTES = 4096;
    constexpr std::uint64_t BYTES = 3 * MB;
    Daemon daemon;
    ASSERT_FALSE(daemon.address().empty());
    const int port = closedUdpPort();
    rpc::PipelineConfig pipeline;
    // One file for every 4096 bytes: enough files in a short run to tell a bounded status from one
    // that grows with them.
    toFiles(udpStream(pipeline, port), "many")->set_max_file_size(FILE_BYTES);
    ASSERT_TRUE(daemon.configure(pipeline).ok());
    ASSERT_TRUE(daemon.start(8).ok()) << daemon.process().out();
    ASSERT_EQ(StreamTools::send(port, {"-b", std::to_string(BYTES), "-r", "100"}), 0);
    ASSERT_TRUE(daemon.waitForReceived(0, BYTES));
    rpc::DaqStatus final;
    ASSERT_TRUE(daemon.stop(final).ok());
    const rpc::ConsumerStats& files = final.stream_stats(0).consumer_stats(0);
    EXPECT_EQ(files.consumed(), BYTES);
    EXPECT_LE(files.artifacts_size(), 10) << "the status lists every file";
    ASSERT_GE(files.artifacts_size(), 2);
    const fs::path list = daemon.root() / "many_run000008_s0.files";
    // The last artifact is the path of the list, through which a client finds the files that the
    // status leaves out.
    EXPECT_EQ(*files.artifacts().rbegin(), list.string());
    std::istringstream lines(readFile(list));
    std::vector<std::string> paths;
    std::string bytes;
    for (std::string path; std::getline(lines, path);) {
        paths.push_back(path);
        bytes += readFile(path);
    }
    // Rounded up: 3000000 bytes fill 732 files of 4096, and the other 1728 go into a last one,
    // which makes 733.
    EXPECT_EQ(paths.size(), (BYTES + FILE_BYTES - 1) / FILE_BYTES);
    // The file numbers are padded to four digits, so 733 names sort as text in the order of their
    // numbers.
    EXPECT_TRUE(std::is_sorted(paths.begin(), paths.end())) << "the names do not sort in the order of the stream";
    EXPECT_EQ(bytes.size(), BYTES);
    EXPECT_TRUE(isPattern(bytes)) << "the listed files differ from the stream";
    // The last file listed is the last the status shows.
    EXPECT_EQ(files.artifacts(files.artifacts_size() - 3), paths.back());
    EXPECT_EQ(daemon.terminate(), 0);
}

// Every driver request refused at its first or second call, while vorqid runs a PCIe stream that
// ends by Stop, by its duration or by SIGTERM: the daemon never aborts and never answers UNKNOWN,
// a run that met the refusal logs its end with the card's text, which its final status carries
// too, the third run works, and the drivers get back all they handed out.
TEST(Vorqid, RefusedCardRequestsEndTheRunNotTheDaemon)
{
    enum class End { Stop, Duration, Terminate };
    struct Case {
        std::string fault;
        std::string named;
        End end;
        std::optional<int> status;
        std::string out;
        std::string err;
        std::vector<std::string> failures;
    };
    const std::vector<std::pair<const char*, const char*>> requests = {
        {"OPEN_CMEM", "cmem_rcc"},   {"CMEM_RCC_GET", "cmem_rcc"},
        {"SETUADDR", "cmem_rcc"},    {"MMAP_CMEM", "cmem_rcc"},
        {"OPEN_CARD", "/dev/tavlor"}, {"GETCARDS", "GETCARDS"},
        {"SETCARD", "SETCARD"},      {"GET_TLP", "GET_TLP"},
        {"CANCEL_IRQ_WAIT", "CANCEL_IRQ_WAIT"}, {"MASK_IRQ", "MASK_IRQ"},
        {"UNMASK_IRQ", "UNMASK_IRQ"}, {"GETLOCK", "GETLOCK"},
        {"RELEASELOCK", "RELEASELOCK"}, {"MMAP_BAR", "mmap"},
    };
    std::vector<Case> cases;
    for (const auto& [request, named] : requests) {
        for (const char* call : {"1", "2"}) {
            const End end = static_cast<End>(cases.size() % 3);
            cases.push_back({std::string(request) + ":" + call, named, end, {}, {}, {}, {}});
        }
    }
    auto runOne = [](Case& c, const std::string& tag) {
        auto fail = [&c](const std::string& what) { c.failures.push_back(what); };
        Daemon daemon({}, {true, {"VORQI_EMU_LOG=1", "VORQI_EMU_TIMEOUT_MS=100", "VORQI_EMU_DMA_RATE=50000000",
                                  "VORQI_EMU_FAIL=" + c.fault}},
                      tag);
        if (daemon.address().empty()) {
            fail("vorqid did not start");
            return;
        }
        rpc::PipelineConfig pipeline;
        rpc::Stream* stream = pipeline.add_streams();
        stream->mutable_receiver()->set_pci_channel(0);
        stream->mutable_receiver()->set_buffer_size(16);
        // The check of the configuration asks the card driver too: a refusal there refuses the
        // pipeline, and the next try goes through.
        bool configured = false;
        for (int attempt = 0; attempt < 3 && !configured; ++attempt) {
            configured = daemon.configure(pipeline).ok();
        }
        if (!configured) {
            fail("the pipeline was refused three times");
        }
        auto check = [&](const grpc::Status& status, const std::string& call) {
            // A daemon that died answers "Socket closed"; one that threw from a call, UNKNOWN.
            const bool died = status.error_code() == grpc::StatusCode::UNAVAILABLE &&
                              status.error_message().find("Socket closed") != std::string::npos;
            if (status.error_code() == grpc::StatusCode::UNKNOWN || died) {
                fail(call + " answered " + std::to_string(status.error_code()) + ": " + status.error_message());
            }
        };
        for (std::uint32_t run = 1; run <= 3 && configured; ++run) {
            const End end = run == 1 ? c.end : End::Stop;
            const grpc::Status started = daemon.start(run, end == End::Duration ? 1 : 0);
            check(started, "Start " + std::to_string(run));
            if (!started.ok()) {
                if (run == 3) {
                    fail("the run after the refused requests did not start: " + started.error_message());
                }
                continue;
            }
            if (end == End::Terminate) {
                std::this_thread::sleep_for(300ms);
                c.status = daemon.terminate();
                c.out = daemon.process().out();
                c.err = daemon.process().err();
                return;
            }
            if (end == End::Stop) {
                std::this_thread::sleep_for(300ms);
            } else if (!waitUntilIdle(daemon)) {
                fail("run " + std::to_string(run) + " did not end by its duration");
            }
            rpc::DaqStatus final;
            const grpc::Status stopped = daemon.stop(final);
            check(stopped, "Stop " + std::to_string(run));
            if (stopped.ok() && final.stream_stats_size() == 1 && final.stream_stats(0).consumer_stats_size() == 1) {
                const auto& artifacts = final.stream_stats(0).consumer_stats(0).artifacts();
                const bool carried = std::any_of(artifacts.begin(), artifacts.end(), [&](const std::string& text) {
                    return text.find(c.named) != std::string::npos;
                });
                const bool logged = daemon.process().waitForOutput(
                    [&](const std::string& out) {
                        return out.find("Run " + std::to_string(run) + " ended with an error") != std::string::npos;
                    },
                    0ms);
                if (logged && !carried) {
                    fail("the final status of run " + std::to_string(run) + " does not name " + c.named);
                }
                if (run == 3 && final.stream_stats(0).received() == 0) {
                    fail("the run after the refused request received nothing");
                }
            }
            if (!daemon.answers()) {
                fail("vorqid stopped serving after run " + std::to_string(run));
            }
        }
        c.status = daemon.terminate();
        c.out = daemon.process().out();
        c.err = daemon.process().err();
    };
    // Each daemon mostly waits, for its runs and the refused requests' timeouts, so all of them
    // run side by side.
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> workers;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        workers.emplace_back([&] {
            for (std::size_t at = next++; at < cases.size(); at = next++) {
                runOne(cases[at], "_" + std::to_string(at));
            }
        });
    }
    for (std::thread& worker : workers) {
        worker.join();
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault + " ending by " + std::to_string(static_cast<int>(c.end)) + "\n--- out:\n" + c.out +
                     "--- err:\n" + c.err);
        for (const std::string& failure : c.failures) {
            ADD_FAILURE() << failure;
        }
        EXPECT_EQ(c.status, std::optional<int>(0)) << "vorqid did not end cleanly";
        EXPECT_EQ(c.err.find("terminate called"), std::string::npos);
        EXPECT_NE(c.err.find("vorqi emulator: left handed out: descriptors=0 segments=0 mappings=0 locks=0 engines=0"),
                  std::string::npos)
            << "something was left handed out";
    }
}

TEST(Vorqid, ATokenGuardsEveryCallAndIsNeverShown)
{
    const std::string secret = "s3cr3t-token-for-test";
    const fs::path tokenFile = fs::temp_directory_path() / ("vorqid_token_" + std::to_string(getpid()));
    std::ofstream(tokenFile) << secret << "\n";
    fs::permissions(tokenFile, fs::perms::owner_read | fs::perms::owner_write);
    Daemon daemon({"--token-file", tokenFile});
    ASSERT_FALSE(daemon.address().empty());
    for (const std::string& given : {std::string(), std::string("wrong"), secret + "x", secret}) {
        SCOPED_TRACE(given);
        grpc::ClientContext context;
        if (!given.empty()) {
            context.AddMetadata("authorization", "Bearer " + given);
        }
        rpc::BoolValue running;
        const grpc::Status status = daemon.stub().IsRunning(&context, rpc::Empty(), &running);
        EXPECT_EQ(status.error_code(), given == secret ? grpc::StatusCode::OK : grpc::StatusCode::UNAUTHENTICATED);
    }
    // vorqi-ctl with the same token file gets in; without it, it is refused with exit status 1.
    const auto allowed = daemon.ctl({"--token-file", tokenFile, "version"});
    EXPECT_EQ(allowed->waitForExit(20s), 0) << allowed->err();
    const auto refused = daemon.ctl({"version"});
    EXPECT_EQ(refused->waitForExit(20s), 1);
    EXPECT_NE(refused->err().find("### vorqi-ctl: version: "), std::string::npos) << refused->err();
    // A token that others may read is refused.
    fs::permissions(tokenFile, fs::perms::group_read, fs::perm_options::add);
    ChildProcess loose({binary("vorqid"), "--listen", "127.0.0.1:0", "--token-file", tokenFile});
    EXPECT_EQ(loose.waitForExit(20s), 1);
    EXPECT_EQ(daemon.terminate(), 0);
    const std::string everything = daemon.process().out() + daemon.process().err() + allowed->out() + allowed->err() +
                                   refused->err() + loose.err();
    EXPECT_EQ(everything.find(secret), std::string::npos) << "the token was shown";
    fs::remove(tokenFile);
}

TEST(Vorqid, RefusesAnOpenAddressWithoutTls)
{
    ChildProcess open({binary("vorqid"), "--listen", "0.0.0.0:0", "--data-root", fs::temp_directory_path()});
    EXPECT_EQ(open.waitForExit(20s), 1);
    EXPECT_NE(open.err().find("needs --tls-cert, --tls-key and a token"), std::string::npos) << open.err();
}

// One call of vorqi-ctl: the arguments after the address, the exit status expected, and a text
// that its error output must contain.
struct CtlCase {
    std::vector<std::string> args;
    int status;
    std::string error;
};

// Runs vorqi-ctl against the daemon once per case, in order, checking its exit status and error
// text; `checkStatus` looks at the output of each "status" case.
void runCtlCases(const Daemon& daemon, const std::vector<CtlCase>& cases,
                 const std::function<void(const std::string&)>& checkStatus)
{
    for (const CtlCase& c : cases) {
        SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
        const CtlRun ctl = daemon.runCtl(c.args, 20s);
        EXPECT_EQ(ctl.exit, c.status) << ctl.out << ctl.err;
        EXPECT_NE(ctl.err.find(c.error), std::string::npos) << ctl.err;
        if (c.args[0] == "status") {
            checkStatus(ctl.out);
        }
    }
}

// vorqi-ctl's exit statuses: a bad command line, a bad pipeline file, a refusal.
TEST(VorqiCtl, ExitStatusesSayWhatWentWrong)
{
    Daemon daemon;
    ASSERT_FALSE(daemon.address().empty());
    const fs::path bad = daemon.base() / "bad.json";
    std::ofstream(bad) << "{\"streams\": [{\"receiver\": {\"bufferSize\": \"lots\"}}]}";
    const fs::path good = daemon.base() / "good.json";
    std::ofstream(good) << "{\"streams\": [{\"receiver\": {\"xgbeAddress\": {\"host\": \"127.0.0.1\", \"port\": "
                        << closedUdpPort() << "}, \"bufferSize\": 16},"
                        << " \"consumers\": [{\"fileDestination\": {\"basename\": \"ctl\", \"noDate\": true}}]}]}";
    const std::vector<CtlCase> cases = {
        {{"frobnicate"}, 2, "unknown command"},
        {{"start", "x"}, 2, "start takes"},
        {{"config", (daemon.base() / "missing.json").string()}, 3, "cannot read"},
        {{"config", bad.string()}, 3, "bad.json"},
        {{"stop"}, 1, "no run to stop"},
        {{"config", good.string()}, 0, ""},
        {{"start", "12", "0"}, 0, ""},
        {{"start", "13"}, 1, "is going on"},
        {{"status", "--json"}, 0, ""},
        {{"stop"}, 0, ""},
    };
    runCtlCases(daemon, cases, [](const std::string& out) {
        EXPECT_NE(out.find("\"received\":0,\"ring_size\":16777216,"), std::string::npos) << out;
    });
    EXPECT_TRUE(fs::exists(daemon.root() / "ctl_run000012_s0_0000.dat"));
}

// vorqi-ctl verify's exit status and output for these arguments, bounded in time.
std::pair<std::optional<int>, std::string> verifyOutput(const std::vector<std::string>& args)
{
    // Both outputs are joined, so a caller need not know on which one a line comes. A check that
    // hangs gives no status within the 20 seconds, and the comparison with the expected one fails.
    std::vector<std::string> argv = {binary("vorqi-ctl"), "verify"};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildProcess ctl(argv);
    const std::optional<int> status = ctl.waitForExit(20s);
    return {status, ctl.out() + ctl.err()};
}

// A recording of two destinations in two directories: vorqid names the second's files from the
// first's ("../b/..."), which verify reads only when told how far up names may reach.
TEST(VorqiCtl, VerifyReadsNamesOutsideTheManifestsDirectoryOnlyBelowTheRootItIsGiven)
{
    Daemon daemon;
    ASSERT_FALSE(daemon.address().empty());
    rpc::PipelineConfig pipeline;
    const int firstPort = closedUdpPort();
    const int secondPort = closedUdpPort();
    // The manifest is written into the directory of the first destination, runs/a. Seen from
    // there, the second stream's files lie in "../b".
    toFiles(udpStream(pipeline, firstPort), "runs/a/two");
    toFiles(udpStream(pipeline, secondPort), "runs/b/two");
    ASSERT_TRUE(daemon.configure(pipeline).ok());
    ASSERT_TRUE(daemon.start(8).ok());
    for (const int port : {firstPort, secondPort}) {
        ASSERT_EQ(StreamTools::send(port, {"-b", std::to_string(MB), "-r", "100"}), 0);
    }
    ASSERT_TRUE(daemon.waitForReceived(0, MB));
    ASSERT_TRUE(daemon.waitForReceived(1, MB));
    rpc::DaqStatus final;
    ASSERT_TRUE(daemon.stop(final).ok());
    const fs::path manifest = daemon.root() / "runs" / "a" / "two_run000008.json";
    const google::protobuf::Struct document = readManifest(manifest);
    // Index 1 is the second stream. `document` has to stay alive while the pointers are used.
    const auto second = manifestFiles(document, 1);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(field(*second[0], "name").string_value(), "../b/two_run000008_s1_0000.dat");

    // Without --root the manifest's own directory is the limit, so a name that begins with "../"
    // is refused, although the file exists and is right.
    const auto [alone, aloneOut] = verifyOutput({manifest.string()});
    EXPECT_EQ(alone, 3) << aloneOut;
    EXPECT_NE(aloneOut.find("\"../b/two_run000008_s1_0000.dat\" is refused"), std::string::npos) << aloneOut;
    // With the data root as the limit, runs/a/../b is runs/b, still below it, and the file is
    // checked.
    const auto [rooted, rootedOut] = verifyOutput({"--root", daemon.root().string(), manifest.string()});
    EXPECT_EQ(rooted, 0) << rootedOut;
    EXPECT_NE(rootedOut.find("ok ../b/two_run000008_s1_0000.dat: 1000000 bytes"), std::string::npos) << rootedOut;
    // A root no wider than the manifest's directory changes nothing. The option is also given
    // after the manifest here, which has to work as well.
    const auto [narrow, narrowOut] =
        verifyOutput({manifest.string(), "--root", (daemon.root() / "runs" / "a").string()});
    EXPECT_EQ(narrow, 3) << narrowOut;
    EXPECT_NE(narrowOut.find("it climbs out of the root"), std::string::npos) << narrowOut;
    // The only path is taken as the value of --root, so no manifest is left to check and the
    // command line is wrong.
    EXPECT_EQ(verifyOutput({"--root", manifest.string()}).first, 2);
}

// A manifest written by someone else, naming what its author may not read or what would hang
// the check: each ends promptly with its documented status, and no checksum is printed.
TEST(VorqiCtl, VerifyRefusesWhatAHostileManifestNames)
{
    const fs::path base = fs::temp_directory_path() / ("vorqi_ctl_verify_" + std::to_string(::getpid()));
    fs::remove_all(base);
    fs::create_directories(base / "runs");
    // Lies outside "runs", the directory of the manifest, and stands for a file whose content must
    // not be hinted at, not even by a checksum.
    std::ofstream(base / "secret") << "root:a line its reader may not see";
    // Opening a FIFO for reading waits for a writer, and here there is none: a check that simply
    // opened it would not come back.
    ASSERT_EQ(::mkfifo((base / "runs" / "pipe.dat").c_str(), 0600), 0);
    // The target is relative to the directory of the link, so it leads from "runs" to the file
    // above it. The name itself looks harmless and stays inside the directory.
    fs::create_symlink("../secret", base / "runs" / "link.dat");
    struct Case {
        std::string name;
        int status;
        std::string line;
    };
    // The first two are refused by their names alone, with status 3. The other two have acceptable
    // names and are refused for what is found there, with status 1.
    const std::vector<Case> cases = {
        {(base / "secret").string(), 3, "is refused: it is absolute"},
        {"../../../../../../../.." + (base / "secret").string(), 3, "is refused: it climbs out"},
        {"pipe.dat", 1, "### pipe.dat: refused: a FIFO"},
        {"link.dat", 1, "### link.dat: refused: a symbolic link"},
    };
    // A checksum is printed as 16 hexadecimal digits in a row.
    const auto showsChecksum = [](const std::string& text) {
        // Counts the hexadecimal digits since the last other character. Capitals reset the count,
        // as the checksums are printed in small letters; a process id in a path is too short to
        // reach 16.
        std::size_t run = 0;
        for (const char c : text) {
            // The cast is needed because isxdigit and isupper are defined for the values of
            // unsigned char, and a plain char may be negative.
            run = std::isxdigit(static_cast<unsigned char>(c)) != 0 && std::isupper(static_cast<unsigned char>(c)) == 0
                      ? run + 1
                      : 0;
            if (run == 16) {
                return true;
            }
        }
        return false;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path manifest = base / "runs" / "evil.json";
        // The same file is written afresh for each case. The temporary stream is closed at the end
        // of the statement, before verify opens it.
        std::ofstream(manifest, std::ios::trunc)
            << R"({"start_utc": "2026-12-14T03:10:00Z", "complete": true, "streams": [{"consumers": [{"files": [)"
            << R"({"name": ")" << c.name << R"(", "bytes": "1", "xxh3": "0000000000000000"}]}]}]})";
        const auto [status, out] = verifyOutput({manifest.string()});
        EXPECT_EQ(status, c.status) << out;
        EXPECT_NE(out.find(c.line), std::string::npos) << out;
        EXPECT_FALSE(showsChecksum(out)) << "a checksum is printed: " << out;
    }
    fs::remove_all(base);
}

}  // namespace
}  // namespace varek::test

namespace varek::test {
namespace {

// Writes `dir`/`name`.json: one UDP stream from 127.0.0.1:`port` into a ring of `bufferMiB`, with
// the consumers given as JSON; its path.
std::string onePipelineFile(const fs::path& dir, const std::string& name, int port, int bufferMiB,
                            const std::string& consumers)
{
    const fs::path file = dir / (name + ".json");
    std::ofstream(file) << "{\"streams\": [{\"receiver\": {\"xgbeAddress\": {\"host\": \"127.0.0.1\", \"port\": "
                        << port << "}, \"bufferSize\": " << bufferMiB << "}, \"consumers\": [" << consumers << "]}]}";
    return file.string();
}

// A pipeline with vorqid's own consumer kinds goes through vorqi-ctl config to the second service,
// is checked whole like any other, and runs: the status names the bound endpoints, the Kafka
// partition and the preview's drop count.
TEST(VorqiCtl, ConfiguresZeroMqAndKafkaConsumersThroughTheExtendedPipeline)
{
    Daemon daemon;
    ASSERT_FALSE(daemon.address().empty());
    const auto pipeline = [&](const std::string& name, const std::string& consumers) {
        return onePipelineFile(daemon.base(), name, closedUdpPort(), 16, consumers);
    };
    const std::string good = pipeline("good", R"({"fileDestination": {"basename": "zmq", "noDate": true}},
        {"zmqPush": {"endpoint": "tcp://127.0.0.1:*", "chunkSize": 65536}},
        {"zmqPub": {"endpoint": "tcp://127.0.0.1:*"}},
        {"kafka": {"topic": "vorqi-raw", "properties": {"bootstrap.servers": "127.0.0.1:1"}}})");
    const std::vector<CtlCase> cases = {
        {{"config",
          pipeline("topic", R"({"kafka": {"topic": "raw data", "properties": {"bootstrap.servers": "h:1"}}})")},
         1,
         "streams[0].consumers[0].kafka: topic \"raw data\" is not"},
        {{"config", pipeline("servers", R"({"kafka": {"topic": "raw"}})")},
         1,
         "streams[0].consumers[0].kafka: property bootstrap.servers is missing"},
        {{"config",
          pipeline("acks", R"({"kafka": {"topic": "raw", "properties": {"bootstrap.servers": "h:1", "acks": "0"}}})")},
         1,
         "streams[0].consumers[0].kafka.properties: property \"acks\": must be all or -1"},
        {{"config", pipeline("plugin", R"({"kafka": {"topic": "raw", "properties": {"bootstrap.servers": "h:1",
                                     "plugin.library.paths": "/usr/lib/nothing.so"}}})")},
         1,
         "streams[0].consumers[0].kafka.properties: property \"plugin.library.paths\" is not allowed"},
        {{"config", pipeline("ca", R"({"kafka": {"topic": "raw", "properties": {"bootstrap.servers": "h:1",
                                 "ssl.ca.location": "/etc/passwd"}}})")},
         1,
         "streams[0].consumers[0].kafka.properties: property \"ssl.ca.location\": \"/etc/passwd\" is not a file "
         "inside the Kafka files directory /etc/vorqid/kafka"},
        {{"config", pipeline("chunk", R"({"zmqPush": {"endpoint": "tcp://127.0.0.1:*", "chunkSize": 16777217}})")},
         1,
         "streams[0].consumers[0].zmqPush: chunk size 16777217 is not 1 to 16777216"},
        {{"config", pipeline("scheme", R"({"zmqPub": {"endpoint": "udp://127.0.0.1:5555"}})")},
         1,
         "streams[0].consumers[0].zmqPub: endpoint \"udp://127.0.0.1:5555\" is not of the form tcp://HOST:PORT"},
        {{"config", pipeline("host", R"({"zmqPub": {"endpoint": "tcp://no.such.host.invalid:5555"}})")},
         1,
         "streams[0].consumers[0].zmqPub: endpoint \"tcp://no.such.host.invalid:5555\" is not on loopback"},
        {{"config", pipeline("public", R"({"zmqPush": {"endpoint": "tcp://0.0.0.0:*"}})")},
         1,
         "streams[0].consumers[0].zmqPush: endpoint \"tcp://0.0.0.0:*\" is not on loopback; vorqid binds other "
         "addresses only with --zmq-public"},
        {{"config", pipeline("kind", R"({"zmqKafka": {}})")}, 3, "zmqKafka"},
        {{"config", good}, 0, ""},
        {{"start", "21", "0"}, 0, ""},
        {{"status"}, 0, ""},
        {{"stop"}, 0, ""},
    };
    runCtlCases(daemon, cases, [](const std::string& out) {
        EXPECT_NE(out.find("    tcp://127.0.0.1:"), std::string::npos) << out;
        EXPECT_NE(out.find("ZmqPublisher    drop"), std::string::npos) << out;
        EXPECT_NE(out.find("    kafka:vorqi-raw[0]"), std::string::npos) << out;
    });
    EXPECT_TRUE(fs::exists(daemon.root() / "zmq_run000021_s0_0000.dat"));
}

// --kafka-files names the directory a pipeline's Kafka files are taken from: a CA and a password
// file there are accepted by their names alone, and the password appears nowhere in vorqid's
// output, from configuration to the end of a run.
TEST(VorqiCtl, TakesKafkaFilesFromTheDirectoryItIsGiven)
{
    const std::string password = "pw-of-the-operator-only";
    const fs::path files = fs::temp_directory_path() / ("vorqid_kafka_files_" + std::to_string(getpid()));
    fs::remove_all(files);
    fs::create_directories(files);
    std::ofstream(files / "ca.pem") << "not read without TLS\n";
    std::ofstream(files / "password") << password << "\n";
    // A password file is for its owner only, like the other secrets the daemon is given in these
    // tests.
    fs::permissions(files / "password", fs::perms::owner_read | fs::perms::owner_write);
    {
        Daemon daemon({"--kafka-files", files.string()});
        ASSERT_FALSE(daemon.address().empty());
        const fs::path file = daemon.base() / "kafka.json";
        // The pipeline names "ca.pem" and "password" without a directory, so they can be found
        // only through --kafka-files.
        std::ofstream(file) << "{\"streams\": [{\"receiver\": {\"xgbeAddress\": {\"host\": \"127.0.0.1\", \"port\": "
                            << closedUdpPort() << "}, \"bufferSize\": 16}, \"consumers\": ["
                            << R"({"kafka": {"topic": "raw", "properties": {"bootstrap.servers": "127.0.0.1:1",
                                  "ssl.ca.location": "ca.pem", "sasl.mechanisms": "SCRAM-SHA-256",
                                  "sasl.username": "vorqid", "sasl.password.file": "password"}}}]}]})";
        const std::vector<CtlCase> cases = {
            {{"config", file.string()}, 0, ""},
            {{"start", "5", "0"}, 0, ""},
            {{"stop"}, 0, ""},
        };
        // There is no "status" among the cases, so the function for it has nothing to do.
        runCtlCases(daemon, cases, [](const std::string&) {});
        // Ended before its output is read, so that the search for the password covers the shutdown
        // as well.
        EXPECT_EQ(daemon.terminate(), 0);
        const std::string output = daemon.process().out() + daemon.process().err();
        // The masked entry shows that the properties were logged at all; without it, the absence
        // of the password would prove little.
        EXPECT_NE(output.find("sasl.password.file=***"), std::string::npos) << output;
        EXPECT_EQ(output.find(password), std::string::npos) << output;
    }
    fs::remove_all(files);
}

// One stream recorded, forwarded, pushed to two ZeroMQ workers and produced to a Kafka partition
// in the same run: each of the four holds the stream byte for byte, and the chunks and messages
// say by their headers where they belong.
TEST(Vorqid, OneStreamReachesFilesUdpZeroMqAndKafkaWhole)
{
    constexpr std::uint64_t BYTES = 4 * MB;
    constexpr std::uint32_t RUN = 31;
    const std::string topic = "vorqi-raw";
    MockCluster cluster(topic, 1);
    PartitionReader reader(cluster, topic, 0);
    Daemon daemon;
    ASSERT_FALSE(daemon.address().empty());
    StreamTools sink({"-e", std::to_string(BYTES), "-t", "60"});
    const int port = closedUdpPort();
    const std::string file = onePipelineFile(
        daemon.base(), "all", port, 16,
        R"({"fileDestination": {"basename": "all", "noDate": true}},)"
        R"({"udpAddress": {"host": "127.0.0.1", "port": )" + std::to_string(sink.port()) + "}}," +
            R"({"zmqPush": {"endpoint": "tcp://127.0.0.1:*", "chunkSize": 262144}},)"
            R"({"kafka": {"topic": ")" + topic + R"(", "messageSize": 300000, "properties": )"
            R"({"bootstrap.servers": ")" + cluster.bootstraps() + R"(", "log_level": "0"}}})");
    const auto config = daemon.ctl({"config", file});
    ASSERT_EQ(config->waitForExit(20s), 0) << config->err();
    ASSERT_TRUE(daemon.start(RUN).ok());

    const rpc::DaqStatus started = daemon.status();
    ASSERT_EQ(started.stream_stats_size(), 1);
    ASSERT_EQ(started.stream_stats(0).consumer_stats_size(), 4);
    ASSERT_GE(started.stream_stats(0).consumer_stats(2).artifacts_size(), 1);
    const std::string endpoint = started.stream_stats(0).consumer_stats(2).artifacts(0);
    zmq::context_t context;
    std::vector<std::unique_ptr<ChunkReader>> workers;
    for (int i = 0; i < 2; ++i) {
        workers.push_back(std::make_unique<ChunkReader>(context, zmq::socket_type::pull, endpoint));
    }

    ASSERT_EQ(StreamTools::send(port, {"-b", std::to_string(BYTES), "-r", "100"}), 0);
    const auto verdict = sink.summary(30s);
    EXPECT_EQ(verdict.count("verdict") ? verdict.at("verdict") : "", "PASS");
    EXPECT_EQ(verdict.count("bytes") ? verdict.at("bytes") : "", std::to_string(BYTES));
    const auto allConsumed = [&] {
        const rpc::DaqStatus now = daemon.status();
        return now.stream_stats_size() == 1 &&
               std::all_of(now.stream_stats(0).consumer_stats().begin(), now.stream_stats(0).consumer_stats().end(),
                           [&](const rpc::ConsumerStats& consumer) { return consumer.consumed() == BYTES; });
    };
    // Each look is a status call: polled at the pace of the other status waits here.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!allConsumed() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
    }
    rpc::DaqStatus final;
    ASSERT_TRUE(daemon.stop(final).ok());
    ASSERT_EQ(final.stream_stats_size(), 1);
    EXPECT_EQ(final.stream_stats(0).received(), BYTES);
    for (const rpc::ConsumerStats& consumer : final.stream_stats(0).consumer_stats()) {
        EXPECT_EQ(consumer.consumed(), BYTES);
        for (const std::string& artifact : consumer.artifacts()) {
            EXPECT_EQ(artifact.find("###"), std::string::npos) << artifact;
        }
    }

    const std::string bytes = recorded(final.stream_stats(0).consumer_stats(0));
    EXPECT_EQ(bytes.size(), BYTES);
    EXPECT_TRUE(isPattern(bytes)) << "the files differ from the stream that was sent";

    std::vector<Chunk> chunks;
    for (const auto& worker : workers) {
        worker->finish();
        EXPECT_FALSE(worker->malformed());
        EXPECT_GT(worker->chunkCount(), 0u) << "a worker got no chunk";
        const std::vector<Chunk> got = worker->chunks();
        chunks.insert(chunks.end(), got.begin(), got.end());
    }
    std::sort(chunks.begin(), chunks.end(),
              [](const Chunk& a, const Chunk& b) { return a.header.offset < b.header.offset; });
    std::uint64_t next = 0;
    for (const Chunk& chunk : chunks) {
        ASSERT_EQ(chunk.header.run, RUN);
        ASSERT_EQ(chunk.header.stream, 0u);
        ASSERT_EQ(chunk.header.offset, next) << "a gap or a chunk twice";
        ASSERT_TRUE(tools::CounterPattern::matches(next, chunk.bytes)) << "chunk at " << next;
        next += chunk.bytes.size();
    }
    EXPECT_EQ(next, BYTES);

    next = 0;
    for (const Message& message : reader.messages(BYTES)) {
        ASSERT_EQ(message.run, RUN);
        ASSERT_EQ(message.stream, 0u);
        ASSERT_EQ(message.offset, next) << "a gap or a repeat in the partition";
        ASSERT_TRUE(tools::CounterPattern::matches(next, message.bytes)) << "message at " << next;
        next += message.bytes.size();
    }
    EXPECT_EQ(next, BYTES);
}

// With leave (--zmq-public) an endpoint beyond loopback is bound and warned about; with CURVE
// (--zmq-curve) the worker with an allowed key gets the whole stream through vorqi-zmq-sink's key
// options, while a worker without CURVE gets nothing. Keys that cannot be used stop vorqid's start.
TEST(Vorqid, ZeroMqEndpointsBeyondLoopbackAndWithCurve)
{
    constexpr std::uint64_t BYTES = 2 * MB;
    const fs::path keys = fs::temp_directory_path() / ("vorqid_zmq_keys_" + std::to_string(getpid()));
    fs::remove_all(keys);
    fs::create_directories(keys / "clients");
    std::array<char, 41> serverPublic{};
    std::array<char, 41> serverSecret{};
    std::array<char, 41> workerPublic{};
    std::array<char, 41> workerSecret{};
    ASSERT_EQ(zmq_curve_keypair(serverPublic.data(), serverSecret.data()), 0);
    ASSERT_EQ(zmq_curve_keypair(workerPublic.data(), workerSecret.data()), 0);
    std::ofstream(keys / "server.key") << serverSecret.data() << "\n";
    std::ofstream(keys / "server.pub") << serverPublic.data() << "\n";
    std::ofstream(keys / "clients" / "worker.pub") << workerPublic.data() << "\n";
    std::ofstream(keys / "worker.key") << workerSecret.data() << "\n";

    ChildProcess open({binary("vorqid"), "--listen", "127.0.0.1:0", "--insecure", "--zmq-curve", keys.string()});
    EXPECT_EQ(open.waitForExit(20s), 1);
    EXPECT_NE(open.err().find("server.key holds a secret key but others may access it"), std::string::npos)
        << open.err();
    fs::permissions(keys / "server.key", fs::perms::owner_read | fs::perms::owner_write);

    Daemon daemon({"--zmq-public", "--zmq-curve", keys.string()});
    ASSERT_FALSE(daemon.address().empty());
    const int port = closedUdpPort();
    const fs::path file = daemon.base() / "curve.json";
    std::ofstream(file) << "{\"streams\": [{\"receiver\": {\"xgbeAddress\": {\"host\": \"127.0.0.1\", \"port\": "
                        << port << "}, \"bufferSize\": 16}, \"consumers\": ["
                        << R"({"zmqPush": {"endpoint": "tcp://0.0.0.0:*", "chunkSize": 65536}}]}]})";
    const auto config = daemon.ctl({"config", file.string()});
    ASSERT_EQ(config->waitForExit(20s), 0) << config->err();
    ASSERT_TRUE(daemon.start(41).ok());
    EXPECT_TRUE(daemon.process().waitForOutput("### Warning: ZmqPusher", 5s)) << daemon.process().out();
    EXPECT_NE(daemon.process().out().find("beyond loopback"), std::string::npos) << daemon.process().out();

    const rpc::DaqStatus started = daemon.status();
    ASSERT_EQ(started.stream_stats_size(), 1);
    ASSERT_GE(started.stream_stats(0).consumer_stats(0).artifacts_size(), 1);
    const std::string bound = started.stream_stats(0).consumer_stats(0).artifacts(0);
    const std::string endpoint = "tcp://127.0.0.1" + bound.substr(bound.rfind(':'));
    zmq::context_t context;
    ChunkReader stranger(context, zmq::socket_type::pull, endpoint);
    ChildProcess sink({binary("vorqi-zmq-sink"), "-k", (keys / "worker.key").string(), "-s",
                       (keys / "server.pub").string(), "-S", "-i", "3", "-t", "30", endpoint});
    ASSERT_TRUE(sink.waitForOutput("connected to", 10s)) << sink.out() << sink.err();
    ASSERT_EQ(StreamTools::send(port, {"-b", std::to_string(BYTES), "-r", "100"}), 0);
    EXPECT_EQ(sink.waitForExit(40s), 0) << sink.out() << sink.err();
    EXPECT_NE(sink.out().find("bytes=" + std::to_string(BYTES) + " "), std::string::npos) << sink.out();
    rpc::DaqStatus final;
    ASSERT_TRUE(daemon.stop(final).ok());
    stranger.finish();
    EXPECT_EQ(stranger.bytes(), 0u);
    fs::remove_all(keys);
}

// A stop with a backlog that a pusher without workers cannot hand on: the file gets all of it, the
// pusher gets the drain time and then has what is left counted as undelivered; the daemon says so
// in one line, stop exits 4 with the pusher's error, and the manifest is not complete.
TEST(Vorqid, StopDrainsWithinTheDrainTimeAndCountsWhatIsLeft)
{
    constexpr std::uint64_t BYTES = 4 * MB;
    Daemon daemon({"--drain-time", "1"});
    ASSERT_FALSE(daemon.address().empty());
    const int port = closedUdpPort();
    const std::string file = onePipelineFile(daemon.base(), "drain", port, 16,
                                             R"({"fileDestination": {"basename": "drain", "noDate": true}},)"
                                             R"({"zmqPush": {"endpoint": "tcp://127.0.0.1:*", "chunkSize": 65536}})");
    runCtlCases(daemon, {{{"config", file}, 0, ""}, {{"start", "22", "0"}, 0, ""}}, [](const std::string&) {});
    ASSERT_EQ(StreamTools::send(port, {"-b", std::to_string(BYTES), "-r", "100"}), 0);
    ASSERT_TRUE(daemon.waitForReceived(0, BYTES)) << daemon.process().out();

    const auto stop = daemon.ctl({"stop"});
    EXPECT_EQ(stop->waitForExit(20s), 4) << stop->out() << stop->err();
    const std::string left = std::to_string(BYTES) + " B left undelivered";
    EXPECT_NE((stop->out() + stop->err()).find("ZmqPusher"), std::string::npos) << stop->out() << stop->err();
    EXPECT_NE((stop->out() + stop->err()).find(left + " when the drain time ran out"), std::string::npos)
        << stop->out() << stop->err();
    grpc::ClientContext logContext;
    logContext.set_deadline(std::chrono::system_clock::now() + 10s);
    auto log = daemon.stub().GetLogging(&logContext, rpc::Empty());
    const std::string line = "### " + left + " when the drain time of 1000 ms ran out (stream 0 ZmqPusher";
    std::string text;
    for (rpc::LogLine got; text.find(line) == std::string::npos && log->Read(&got);) {
        text += got.text() + "\n";
    }
    logContext.TryCancel();
    log->Finish();
    EXPECT_NE(text.find(line), std::string::npos) << text;

    const google::protobuf::Struct manifest = readManifest(daemon.root() / "drain_run000022.json");
    EXPECT_FALSE(field(manifest, "complete").bool_value());
    const auto& consumers =
        field(field(manifest, "streams").list_value().values(0).struct_value(), "consumers").list_value();
    ASSERT_EQ(consumers.values_size(), 2);
    EXPECT_EQ(field(consumers.values(0).struct_value(), "handled").string_value(), std::to_string(BYTES));
    EXPECT_EQ(field(consumers.values(1).struct_value(), "undelivered").string_value(), std::to_string(BYTES));
}

// A recording beside a pusher that no worker reads, sent eight times the ring: told to detach, the
// pusher lets go instead of holding the ring, so the full rule never ends the run; the file gets
// every byte, the pusher's skipped bytes are undelivered and its error, and the run is not clean.
TEST(Vorqid, AWorkerlessPusherCannotEndTheRecording)
{
    constexpr std::uint64_t BYTES = 16 * MB;
    Daemon daemon({"--drain-time", "1"});
    ASSERT_FALSE(daemon.address().empty());
    const int port = closedUdpPort();
    const std::string file = onePipelineFile(daemon.base(), "lag", port, 4,
                                             R"({"fileDestination": {"basename": "lag", "noDate": true}},)"
                                             R"({"lagPolicy": "LAG_POLICY_DETACH", )"
                                             R"("zmqPush": {"endpoint": "tcp://127.0.0.1:*", "chunkSize": 65536}})");
    runCtlCases(daemon, {{{"config", file}, 0, ""}, {{"start", "23", "0"}, 0, ""}}, [](const std::string&) {});
    ASSERT_EQ(StreamTools::send(port, {"-b", std::to_string(BYTES), "-r", "50"}), 0);
    ASSERT_TRUE(daemon.waitForReceived(0, BYTES)) << daemon.process().out();

    const auto stop = daemon.ctl({"stop"});
    EXPECT_EQ(stop->waitForExit(20s), 4) << stop->out() << stop->err();
    EXPECT_NE((stop->out() + stop->err()).find("lagged behind and let go of"), std::string::npos)
        << stop->out() << stop->err();
    EXPECT_EQ(daemon.process().out().find("## FULL occurred ##"), std::string::npos) << daemon.process().out();

    const google::protobuf::Struct manifest = readManifest(daemon.root() / "lag_run000023.json");
    EXPECT_FALSE(field(manifest, "complete").bool_value());
    const auto& stream = field(manifest, "streams").list_value().values(0).struct_value();
    EXPECT_EQ(field(stream, "received").string_value(), std::to_string(BYTES));
    EXPECT_FALSE(stream.fields().count("full") != 0 && field(stream, "full").bool_value());
    const auto& consumers = field(stream, "consumers").list_value();
    ASSERT_EQ(consumers.values_size(), 2);
    const auto& recording = consumers.values(0).struct_value();
    const auto& pusher = consumers.values(1).struct_value();
    EXPECT_EQ(field(recording, "handled").string_value(), std::to_string(BYTES));
    EXPECT_EQ(field(recording, "lag_policy").string_value(), "hold");
    EXPECT_EQ(field(pusher, "lag_policy").string_value(), "detach");
    EXPECT_EQ(field(pusher, "undelivered").string_value(), std::to_string(BYTES));
}

// One run of a verdict case: the pipeline's consumers, what is sent, and what must follow.
struct VerdictCase {
    const char* name;
    const char* consumers;
    int ringMiB;
    // Sends to the stream's port and waits until the daemon has what it needs.
    void (*feed)(Daemon& daemon, int port);
    int stopStatus;
    // Lines vorqi-ctl stop must print on standard error.
    std::vector<std::string> stopLines;
    int verifyStatus;
    const char* verdict;
    // A line vorqid must log once the run is over, "" for no "-> Lost" line at all.
    const char* logLine;
};

void PrintTo(const VerdictCase& c, std::ostream* out)
{
    *out << c.name;
}

const VerdictCase VERDICT_CASES[] = {
    {"Clean",
     R"({"fileDestination": {"basename": "Clean", "noDate": true}})",
     16,
     [](Daemon& daemon, int port) {
         ASSERT_EQ(StreamTools::send(port, {"-b", std::to_string(MB), "-r", "100"}), 0);
         ASSERT_TRUE(daemon.waitForReceived(0, MB));
     },
     0,
     {},
     0,
     "clean",
     ""},
    {"CutDatagrams",
     R"({"fileDestination": {"basename": "CutDatagrams", "noDate": true}})",
     16,
     [](Daemon& daemon, int port) {
         for (const std::size_t size : {16385, 20000, 100}) {
             StreamTools::sendDatagram(port, size, 0);
         }
         ASSERT_TRUE(daemon.waitForReceived(0, 2 * 16384 + 100));
     },
     4,
     {"### lost: stream 0: 2 datagrams cut to 16384 bytes (3617 B cut off)"},
     6,
     "lost",
     "-> Lost #0: 2 cut to 16384 bytes (3617 B)"},
    {"AFullRing",
     R"({"fileDestination": {"basename": "AFullRing", "noDate": true}},)"
     R"({"lagPolicy": "LAG_POLICY_HOLD", "zmqPush": {"endpoint": "tcp://127.0.0.1:*", "chunkSize": 65536}})",
     4,
     [](Daemon& daemon, int port) {
         ASSERT_EQ(StreamTools::send(port, {"-b", std::to_string(16 * MB), "-r", "100"}), 0);
         ASSERT_TRUE(daemon.process().waitForOutput("## FULL occurred ##", 20s)) << daemon.process().out();
     },
     4,
     {"### lost: stream 0: the ring filled and the stream took no more data"},
     6,
     "lost",
     " refused by the full ring"},
    {"AnUndeliveredTail",
     R"({"fileDestination": {"basename": "AnUndeliveredTail", "noDate": true}},)"
     R"({"zmqPush": {"endpoint": "tcp://127.0.0.1:*", "chunkSize": 65536}})",
     16,
     [](Daemon& daemon, int port) {
         ASSERT_EQ(StreamTools::send(port, {"-b", std::to_string(4 * MB), "-r", "100"}), 0);
         ASSERT_TRUE(daemon.waitForReceived(0, 4 * MB));
     },
     4,
     {"### lost: stream 0 consumer 1 (ZmqPusher): 4000000 B undelivered"},
     6,
     "lost",
     ""},
};

class VorqidVerdict : public ::testing::TestWithParam<VerdictCase> {};

// A run that lost anything is not clean: stop exits 4 with a line per loss, the manifest's
// verdict says "lost" with its reasons, verify exits 6, and vorqid logs vorqi's "-> Lost" line
// for what a stream lost on its way in. A run that lost nothing passes all three.
TEST_P(VorqidVerdict, StopVerifyAndTheLogSayWhatTheRunLost)
{
    const VerdictCase& c = GetParam();
    Daemon daemon({"--drain-time", "1"});
    ASSERT_FALSE(daemon.address().empty());
    const int port = closedUdpPort();
    const std::string file = onePipelineFile(daemon.base(), c.name, port, c.ringMiB, c.consumers);
    runCtlCases(daemon, {{{"config", file}, 0, ""}, {{"start", "31", "0"}, 0, ""}}, [](const std::string&) {});
    c.feed(daemon, port);
    if (HasFatalFailure()) {
        return;
    }

    const auto stop = daemon.ctl({"stop"});
    EXPECT_EQ(stop->waitForExit(20s), c.stopStatus) << stop->out() << stop->err();
    for (const std::string& line : c.stopLines) {
        EXPECT_NE(stop->err().find(line + "\n"), std::string::npos) << stop->err();
    }
    const fs::path manifest = daemon.root() / (std::string(c.name) + "_run000031.json");
    EXPECT_EQ(field(readManifest(manifest), "verdict").string_value(), c.verdict);
    EXPECT_EQ(verify(manifest), c.verifyStatus);
    ASSERT_TRUE(daemon.process().waitForOutput("Run 31 stopped", 20s)) << daemon.process().out();
    const std::string& log = daemon.process().out();
    if (*c.logLine == '\0') {
        EXPECT_EQ(log.find("-> Lost"), std::string::npos) << log;
    } else {
        std::istringstream lines(log);
        bool found = false;
        for (std::string line; !found && std::getline(lines, line);) {
            found = line.find("-> Lost #0: ") != std::string::npos && line.find(c.logLine) != std::string::npos;
        }
        EXPECT_TRUE(found) << "no \"-> Lost #0: ...\" line with \"" << c.logLine << "\" in:\n" << log;
    }
}

INSTANTIATE_TEST_SUITE_P(Runs, VorqidVerdict, ::testing::ValuesIn(VERDICT_CASES),
                         [](const auto& item) { return std::string(item.param.name); });

}  // namespace
}  // namespace varek::test
