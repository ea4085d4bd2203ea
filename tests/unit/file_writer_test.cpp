#include "consumers/BeneathRoot.h"
#include "tests/unit/FedReceiver.h"
#include "consumers/FileWriter.h"
#include "tests/WaitFor.h"
#include "tests/unit/WriterFixtures.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>
#include <xxhash.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace varek::test {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so a comparison with expected content
// fails but a check for emptiness would not.
std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The same length and seed give the same bytes on every run. Random content makes a lost, repeated
// or shifted piece visible, which a constant fill would hide.
std::string randomBytes(std::size_t n, unsigned seed)
{
    std::mt19937 random(seed);
    std::string bytes(n, '\0');
    for (char& c : bytes) {
        c = static_cast<char>(random());
    }
    return bytes;
}

// Feeds `stream` through the ring in chunks, waiting for the writer to make room.
void produce(FedReceiver& ring, const std::string& stream, std::size_t chunk)
{
    for (std::size_t at = 0; at < stream.size(); at += chunk) {
        // The last chunk may be shorter: 300000 bytes in chunks of 3001 end with one of 2901.
        const std::size_t n = std::min(chunk, stream.size() - at);
        // A refused feed is tried again with the same bytes, so chunk must fit into the ring. On a
        // timeout the ASSERT leaves only this helper, and the calling test goes on to its own
        // checks.
        ASSERT_TRUE(waitFor([&] { return ring.feed(stream.data() + at, n); }))
            << "the writer never made room at byte " << at;
    }
}

// The paths a writer's list file holds, one a line.
std::vector<std::string> listedFiles(const fs::path& list)
{
    std::istringstream lines(readFile(list));
    std::vector<std::string> paths;
    for (std::string line; std::getline(lines, line);) {
        paths.push_back(line);
    }
    return paths;
}

// One shape of ring, files and stream. A stream longer than the ring forces wraps: 300000 bytes
// through 65536 go round more than four times.
struct SeriesCase {
    const char* name;
    std::uint64_t ringSize;
    std::uint64_t maxFileSize;
    std::uint64_t maxWrite;
    std::size_t streamBytes;
    std::size_t chunk;
    // Where in the ring the stream starts.
    std::uint64_t skip = 0;
};

constexpr std::uint64_t MiB = 1 << 20;

// Each file is whole in its writer's record: closed, its size, its checksum.
void expectRecords(const FileWriter& writer, const std::vector<std::string>& files)
{
    // Call this only after stop: it expects every file to be closed and every byte to be durable.
    const std::vector<RecordedFile> records = writer.recordedFiles();
    ASSERT_EQ(records.size(), files.size());
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const std::string content = readFile(files[i]);
        EXPECT_EQ(records[i].path, files[i]);
        EXPECT_TRUE(records[i].closed) << files[i];
        EXPECT_EQ(records[i].bytes, content.size()) << files[i];
        // The checksum is computed afresh from the bytes read back, so it covers what reached the
        // file and not only what the writer believes it wrote.
        EXPECT_EQ(records[i].xxh3, XXH3_64bits(content.data(), content.size())) << files[i];
        total += content.size();
    }
    EXPECT_EQ(writer.bytesDurable(), total);
}

// GoogleTest finds this by argument-dependent lookup. Without it, a failing case would be shown as
// a dump of the struct's bytes.
void PrintTo(const SeriesCase& c, std::ostream* out)
{
    *out << c.name;
}

class FileSeries : public ::testing::TestWithParam<SeriesCase> {};

// The files, read in the order of the artifact list, are the stream; every file but the last is
// full, whatever the ring's wraps, the write limit or the file size's relation to the spans.
TEST_P(FileSeries, FilesHoldTheStreamUnchangedInOrder)
{
    const SeriesCase& c = GetParam();
    TempDir dir("file_writer");
    std::ostringstream log;
    FedReceiver ring(c.ringSize, 7, log);
    ring.skipTo(c.skip);
    FileWriter writer({dir.path() / "sub", "rec_run000001_s0", c.maxFileSize, c.maxWrite, 0, {}}, &ring, log);
    ASSERT_FALSE(writer.hasError()) << writer.errorString();
    writer.start();
    const std::string stream = randomBytes(c.streamBytes, 11);
    produce(ring, stream, c.chunk);
    writer.stop();

    EXPECT_EQ(writer.bytesHandled(), stream.size());
    EXPECT_FALSE(ring.hasData());
    EXPECT_EQ(writer.writeError(), "");
    const fs::path place = dir.path() / "sub";
    const std::vector<std::string> files = listedFiles(place / "rec_run000001_s0.files");
    const std::size_t expectedFiles = std::max<std::size_t>(1, (stream.size() + c.maxFileSize - 1) / c.maxFileSize);
    ASSERT_EQ(files.size(), expectedFiles);
    std::string joined;
    for (std::size_t i = 0; i < files.size(); ++i) {
        EXPECT_EQ(fs::path(files[i]), place / (std::string("rec_run000001_s0") + FileWriter::sequenceSuffix(i)));
        const std::string content = readFile(files[i]);
        if (i + 1 < files.size()) {
            EXPECT_EQ(content.size(), c.maxFileSize) << files[i];
        }
        joined += content;
    }
    EXPECT_TRUE(joined == stream) << "the files differ from the stream (" << joined.size() << " of " << stream.size()
                                  << " bytes)";
    // The names sort in the order of the stream, whatever their count.
    std::vector<std::string> sorted = files;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_TRUE(sorted == files) << "the file names do not sort in the order of the stream";
    expectRecords(writer, files);
    std::vector<std::string> onDisk;
    for (const auto& entry : fs::directory_iterator(place)) {
        if (entry.path().extension() == ".dat") {
            onDisk.push_back(entry.path().string());
        }
    }
    std::sort(onDisk.begin(), onDisk.end());
    EXPECT_TRUE(onDisk == files) << "the list and the directory disagree";

    // The status sees the last few files, the user-data file and the list, however many were made.
    const std::vector<std::string> shown = writer.artifacts();
    const std::size_t recent = std::min(files.size(), varek::FileSeries::RECENT_FILES);
    std::vector<std::string> expected(files.end() - static_cast<std::ptrdiff_t>(recent), files.end());
    expected.push_back(place / "rec_run000001_s0.userdata.jsonl");
    expected.push_back(place / "rec_run000001_s0.files");
    EXPECT_EQ(shown, expected);
}

INSTANTIATE_TEST_SUITE_P(Shapes, FileSeries,
                         ::testing::Values(SeriesCase{"one_file", 65536, 1 << 20, 0, 300000, 4000},
                                           SeriesCase{"file_edges_inside_spans", 65536, 10007, 0, 300000, 3001},
                                           SeriesCase{"write_limit_and_file_size_apart", 8192, 5000, 777, 100000, 999},
                                           SeriesCase{"empty_stream_keeps_one_file", 4096, 4096, 0, 0, 1},
                                           SeriesCase{"more_files_than_four_digits_name", 4096, 10, 0, 100015, 997},
                                           SeriesCase{"whole_blocks_straight_from_the_ring", 16 * MiB, 1ULL << 30, 0,
                                                      4 * DirectFile::DIRECT_BLOCK + 3 * 4096 + 17, 256 * 1024},
                                           SeriesCase{"ring_bytes_off_the_page", 16 * MiB, 1ULL << 30, 0, 9 * MiB + 5,
                                                      100000, 123},
                                           SeriesCase{"files_of_an_odd_size_over_pages", 8 * MiB, 3 * MiB + 4095, 0,
                                                      10 * MiB + 1, 65536},
                                           SeriesCase{"write_limit_under_a_block", 8 * MiB, 1ULL << 30, 100000,
                                                      3 * MiB + 3, 65536, 4096}),
                         [](const auto& item) { return std::string(item.param.name); });

// Names sort as their numbers do, across every change of length, up to the largest number.
// Every stream length around a page and a block, from a ring position on a page and off it: the
// file is the stream, its record says so.
TEST(FileWriter, FilesAreExactAtEveryEdgeOfPagesAndBlocks)
{
    const std::uint64_t block = DirectFile::DIRECT_BLOCK;
    const std::uint64_t staging = DirectFile::STAGING_BYTES;
    for (const std::uint64_t skip : {std::uint64_t{0}, std::uint64_t{1000}}) {
        for (const std::uint64_t size : {std::uint64_t{1}, std::uint64_t{4095}, std::uint64_t{4096},
                                         std::uint64_t{4097}, staging - 1, staging, staging + 1, block - 1, block,
                                         block + 1, 2 * block + 4096}) {
            SCOPED_TRACE("size " + std::to_string(size) + ", ring offset " + std::to_string(skip));
            TempDir dir("file_writer");
            std::ostringstream log;
            FedReceiver ring(16 * MiB, 3, log);
            ring.skipTo(skip);
            FileWriter writer({dir.path(), "edge", FileWriter::DEFAULT_MAX_FILE_SIZE, 0, 3, {}}, &ring, log);
            ASSERT_FALSE(writer.hasError()) << writer.errorString();
            writer.start();
            const std::string stream = randomBytes(size, static_cast<unsigned>(size));
            produce(ring, stream, MiB);
            writer.stop();
            const std::string content = readFile(dir.path() / "edge_0000.dat");
            EXPECT_EQ(content.size(), stream.size());
            EXPECT_TRUE(content == stream) << "the file differs from the stream";
            expectRecords(writer, {(dir.path() / "edge_0000.dat").string()});
        }
    }
}

// While the stream runs, what the writer took becomes durable within a sync period or so, the
// staged tail included, and its record matches the file as it stands.
TEST(FileWriter, WhatWasTakenBecomesDurableWithoutAStop)
{
    TempDir dir("file_writer");
    std::ostringstream log;
    FedReceiver ring(16 * MiB, 4, log);
    FileWriter writer({dir.path(), "live", FileWriter::DEFAULT_MAX_FILE_SIZE, 0, 4, {}}, &ring, log);
    ASSERT_FALSE(writer.hasError()) << writer.errorString();
    writer.start();
    const std::string stream = randomBytes(3 * MiB + 5, 4);
    produce(ring, stream, MiB);
    ASSERT_TRUE(waitFor([&] { return writer.bytesDurable() == stream.size(); }))
        << "durable " << writer.bytesDurable() << " of " << stream.size();
    const std::vector<RecordedFile> records = writer.recordedFiles();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_FALSE(records[0].closed);
    EXPECT_EQ(records[0].bytes, stream.size());
    EXPECT_EQ(records[0].xxh3, XXH3_64bits(stream.data(), stream.size()));
    EXPECT_TRUE(readFile(dir.path() / "live_0000.dat") == stream) << "the file is not the stream so far";
    writer.stop();
    EXPECT_TRUE(writer.recordedFiles()[0].closed);
}

// A recording does not fill the page cache: only a staged tail may pass through it.
TEST(FileWriter, WholeBlocksBypassThePageCache)
{
    TempDir dir("file_writer");
    struct statfs place{};
    ASSERT_EQ(::statfs(dir.path().c_str(), &place), 0);
    if (place.f_type == TMPFS_MAGIC) {
        GTEST_SKIP() << "the temporary directory is in memory: every byte is in the page cache";
    }
    std::ostringstream log;
    FedReceiver ring(16 * MiB, 5, log);
    FileWriter writer({dir.path(), "cold", FileWriter::DEFAULT_MAX_FILE_SIZE, 0, 5, {}}, &ring, log);
    ASSERT_FALSE(writer.hasError()) << writer.errorString();
    writer.start();
    const std::string stream = randomBytes(24 * MiB + 100, 5);
    produce(ring, stream, MiB);
    writer.stop();
    if (log.str().find("takes no direct writes") != std::string::npos) {
        GTEST_SKIP() << "the file system takes no direct writes: " << log.str();
    }
    const std::size_t pages = cachedPages(dir.path() / "cold_0000.dat");
    EXPECT_LE(pages * 4096, DirectFile::STAGING_BYTES) << pages << " pages of the file are in the page cache";
    EXPECT_TRUE(readFile(dir.path() / "cold_0000.dat") == stream);
}

// Each 8-byte word of the stream is its own offset: a byte out of place shows.
std::string counterBytes(std::size_t n)
{
    std::string bytes(n, '\0');
    for (std::size_t at = 0; at < n; at += sizeof(std::uint64_t)) {
        const std::uint64_t word = at;
        std::memcpy(bytes.data() + at, &word, std::min(sizeof word, n - at));
    }
    return bytes;
}

// A stream that arrives a datagram at a time, which the writer keeps up with, still goes to the
// file straight from the ring in whole blocks: only the short pieces a slow stream leaves and the
// end's partial block pass through the staging buffer. A stream too slow to fill a block reaches
// the file soon all the same, without a stop.
TEST(FileWriter, AFastStreamGoesOutInWholeBlocksAndASlowOneStillSoon)
{
    TempDir dir("file_writer");
    struct statfs place{};
    ASSERT_EQ(::statfs(dir.path().c_str(), &place), 0);
    if (place.f_type == TMPFS_MAGIC) {
        GTEST_SKIP() << "the temporary directory is in memory: it takes no direct writes";
    }
    constexpr std::size_t datagram = 8000;
    std::ostringstream log;
    FedReceiver ring(64 * MiB, 9, log);
    FileWriter writer({dir.path(), "paced", FileWriter::DEFAULT_MAX_FILE_SIZE, 0, 9, {}}, &ring, log);
    ASSERT_FALSE(writer.hasError()) << writer.errorString();
    writer.start();
    const std::string stream = counterBytes(48 * MiB + 123);
    ASSERT_TRUE(ring.feed(stream.data(), datagram));
    EXPECT_TRUE(waitFor([&] { return writer.bytesHandled() == datagram; }, 4 * FileWriter::SYNC_PERIOD))
        << "a lone datagram waited for more: " << writer.bytesHandled() << " B taken";
    // A few hundred MB/s at most, which any disk's writer keeps up with.
    constexpr std::size_t burst = 8;
    for (std::size_t at = datagram; at < stream.size(); at += burst * datagram) {
        const std::size_t n = std::min(burst * datagram, stream.size() - at);
        ASSERT_TRUE(waitFor([&] { return ring.feed(stream.data() + at, n); })) << "no room at byte " << at;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    writer.stop();
    if (log.str().find("takes no direct writes") != std::string::npos) {
        GTEST_SKIP() << "the file system takes no direct writes: " << log.str();
    }
    const DirectFile& file = writer.fileForTest();
    EXPECT_LE(file.writesIssued(), stream.size() / MiB)
        << file.writesIssued() << " writes for " << stream.size() << " B";
    EXPECT_LE(file.bytesStaged(), 16 * DirectFile::ALIGNMENT)
        << "of " << stream.size() << " B, " << file.bytesStaged() << " B were staged";
    EXPECT_EQ(writer.bytesHandled(), stream.size());
    EXPECT_TRUE(readFile(dir.path() / "paced_0000.dat") == stream) << "the file differs from the stream";
    expectRecords(writer, {(dir.path() / "paced_0000.dat").string()});
}

// A file system that has no direct writes: it refuses to turn them on.
class RefusingDirectWrites : public DirectSwitch {
public:
    int set(int fd, bool direct) const override { return direct ? EINVAL : DirectSwitch::set(fd, false); }
};

// Where the file system refuses direct writes, the writer says so once and writes the same files
// through the page cache.
TEST(FileWriter, AFileSystemWithoutDirectWritesGetsWritesThroughTheCache)
{
    TempDir dir("file_writer");
    std::ostringstream log;
    FedReceiver ring(16 * MiB, 8, log);
    const RefusingDirectWrites refusing;
    FileWriter writer({dir.path(), "cached", 2 * MiB + 1, 0, 8, {}}, &ring, log, refusing);
    ASSERT_FALSE(writer.hasError()) << writer.errorString();
    writer.start();
    const std::string stream = randomBytes(5 * MiB + 3, 8);
    produce(ring, stream, MiB);
    writer.stop();
    const std::string text = log.str();
    const std::string line = "FileWriter8: " + dir.path().string() + " takes no direct writes (";
    ASSERT_NE(text.find(line), std::string::npos) << text;
    EXPECT_EQ(text.find(line, text.find(line) + 1), std::string::npos) << "said more than once: " << text;
    std::vector<std::string> files;
    std::string joined;
    for (int i = 0; i < 3; ++i) {
        files.push_back((dir.path() / ("cached" + FileWriter::sequenceSuffix(i))).string());
        joined += readFile(files.back());
    }
    EXPECT_TRUE(joined == stream) << "the files differ from the stream";
    expectRecords(writer, files);
}

TEST(FileWriter, SequenceNamesSortInNumberOrder)
{
    EXPECT_EQ(FileWriter::sequenceSuffix(0), "_0000.dat");
    EXPECT_EQ(FileWriter::sequenceSuffix(9999), "_9999.dat");
    // The letter keeps the order once the numbers grow longer: "_10000" would sort before "_9999",
    // but "_a10000" sorts after it because letters follow digits in ASCII.
    EXPECT_EQ(FileWriter::sequenceSuffix(10000), "_a10000.dat");
    std::vector<std::uint64_t> numbers = {0, 1, 9, 10, 999, 1000, 9999, 10000, 10001, 99999, 100000, UINT64_MAX};
    // Adds both sides of each change of length. The bound is checked before the multiplication, so
    // power cannot overflow: the last power added is 10^18, and the step to 10^19 still fits into
    // 64 bits.
    for (std::uint64_t power = 10; power <= UINT64_MAX / 10; power *= 10) {
        numbers.push_back(power - 1);
        numbers.push_back(power);
    }
    std::sort(numbers.begin(), numbers.end());
    for (std::size_t i = 1; i < numbers.size(); ++i) {
        const std::string before = FileWriter::sequenceSuffix(numbers[i - 1]);
        const std::string after = FileWriter::sequenceSuffix(numbers[i]);
        // The loop above adds some numbers that the list already had, such as 9 and 10, so equal
        // neighbours are let through.
        EXPECT_TRUE(numbers[i - 1] == numbers[i] || before < after) << before << " does not sort before " << after;
        EXPECT_LE(after.size(), FileWriter::LONGEST_SUFFIX) << after;
    }
    // The longest suffix is reached exactly, so the constant is neither too small nor larger than
    // needed.
    EXPECT_EQ(FileWriter::sequenceSuffix(UINT64_MAX).size(), FileWriter::LONGEST_SUFFIX);
}

TEST(FileWriter, UserDataGoesToTheSidecarInOrderWithItsStreamOffset)
{
    TempDir dir("file_writer");
    std::ostringstream log;
    FedReceiver ring(65536, 3, log);
    FileWriter writer({dir.path(), "ud", FileWriter::DEFAULT_MAX_FILE_SIZE, 0, 1, {}}, &ring, log);
    ASSERT_FALSE(writer.hasError()) << writer.errorString();
    writer.start();
    const std::string stream = randomBytes(30000, 5);
    std::vector<std::string> expected;
    std::size_t at = 0;
    for (const std::size_t part : {1000, 0, 12000, 17000}) {
        produce(ring, stream.substr(at, part), 1000);
        at += part;
        UserData frame{"{\"n\":" + std::to_string(expected.size()) + "}"};
        ASSERT_TRUE(writer.queueUserData(frame));
        expected.push_back("{\"offset\":" + std::to_string(at) + ",\"frame\":" + frame.json + "}");
    }
    writer.stop();

    EXPECT_EQ(writer.queueUserCount(), 0u);
    const std::vector<std::string> files = writer.artifacts();
    ASSERT_EQ(files.size(), 3u);
    EXPECT_EQ(fs::path(files[1]), dir.path() / "ud.userdata.jsonl");
    std::istringstream sidecar(readFile(files[1]));
    std::vector<std::string> lines;
    for (std::string line; std::getline(sidecar, line);) {
        lines.push_back(line);
    }
    EXPECT_EQ(lines, expected);
    EXPECT_TRUE(readFile(files[0]) == stream);
}

TEST(FileWriter, AFailedWriteIsReportedThenTheRingDrainsAndTheFileHoldsAPrefix)
{
    TempDir dir("file_writer");
    std::ostringstream log;
    FedReceiver ring(65536, 2, log);
    FileWriter writer({dir.path(), "full", FileWriter::DEFAULT_MAX_FILE_SIZE, 0, 4, {}}, &ring, log);
    ASSERT_FALSE(writer.hasError()) << writer.errorString();
    const std::string stream = randomBytes(400000, 9);
    constexpr std::size_t limit = 100000;
    {
        FileSizeLimit full(limit);
        writer.start();
        produce(ring, stream, 3000);
        ASSERT_TRUE(waitFor([&] { return writer.bytesHandled() + writer.bytesFlushed() == stream.size(); }))
            << "the writer stopped draining after the error";
        UserData late{"{}"};
        EXPECT_FALSE(writer.queueUserData(late)) << "a failed writer took user data it cannot keep";
        writer.stop();
    }
    EXPECT_EQ(writer.bytesHandled(), limit);
    EXPECT_NE(writer.writeError().find("File too large"), std::string::npos) << writer.writeError();
    EXPECT_NE(log.str().find("### FileWriter4 write " + (dir.path() / "full_0000.dat").string()), std::string::npos)
        << log.str();
    EXPECT_FALSE(ring.hasData());
    const std::string content = readFile(dir.path() / "full_0000.dat");
    EXPECT_EQ(content.size(), limit);
    EXPECT_TRUE(content == stream.substr(0, limit)) << "the file is not a clean prefix of the stream";
}

// A direct writer on a new file of dir, whose blocks are `block` bytes; skipped by the caller where
// the kernel gives it no io_uring or the file system no direct writes.
struct InFlightFile {
    InFlightFile(const fs::path& where, std::uint64_t block)
        : file(block, written, DirectSwitch::fileSystem())
        , path(where)
    {
        allocated = file.allocate();
        opened = file.open(UniqueFd(::open(where.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)));
    }
    bool usable() const { return allocated && file.writesInFlight() && opened.refused == 0 && opened.error == 0; }

    std::atomic<std::uint64_t> written{0};
    DirectFile file;
    fs::path path;
    bool allocated = false;
    DirectFile::Outcome opened;
};

// Memory aligned as a direct write needs it, holding `bytes`.
std::unique_ptr<char, decltype(&std::free)> alignedCopy(const std::string& bytes)
{
    std::unique_ptr<char, decltype(&std::free)> memory(
        static_cast<char*>(std::aligned_alloc(DirectFile::ALIGNMENT, bytes.size())), &std::free);
    std::memcpy(memory.get(), bytes.data(), bytes.size());
    return memory;
}

// One call puts up to DEPTH blocks in flight at once; however they complete, each lands at its own
// place, and the checksum, computed while they were in flight, is that of the file.
TEST(DirectFile, BlocksInFlightLandInStreamOrderAndTheChecksumIsTheFiles)
{
    constexpr std::uint64_t block = 64 * 1024;
    constexpr std::uint64_t depth = DirectFile::DEPTH;
    struct Case {
        const char* name;
        std::uint64_t span;
        std::uint64_t taken;
    };
    for (const Case& c : {Case{"one block", block, block}, Case{"pages short of two blocks", 2 * block - 4096, 2 * block - 4096},
                          Case{"the depth's blocks", depth * block, depth * block},
                          Case{"more than the depth holds", depth * block + 3 * 4096, depth * block}}) {
        SCOPED_TRACE(c.name);
        TempDir dir("file_writer");
        InFlightFile target(dir.path() / "flight.dat", block);
        if (!target.usable()) {
            GTEST_SKIP() << "no io_uring or no direct writes here";
        }
        const std::string stream = randomBytes(c.span, static_cast<unsigned>(c.span));
        const auto memory = alignedCopy(stream);
        const DirectFile::Outcome outcome = target.file.write(memory.get(), c.span);
        EXPECT_EQ(outcome.error, 0);
        EXPECT_EQ(outcome.taken, c.taken);
        EXPECT_EQ(target.file.written(), c.taken);
        EXPECT_EQ(target.written.load(), c.taken);
        EXPECT_EQ(target.file.digest(), XXH3_64bits(stream.data(), c.taken));
        EXPECT_TRUE(readFile(target.path) == stream.substr(0, c.taken)) << "the file is not the stream's blocks in order";
    }
}

// A write that fails in flight ends the call at the last byte before it: the bytes taken, the
// bytes written, the checksum and the file all stop there, and the error is told. A limit inside a
// block makes that block's write short, the rest of it then failing as the blocks after it do.
TEST(DirectFile, AWriteFailingInFlightIsCountedToItsLastByteAndTold)
{
    constexpr std::uint64_t block = 64 * 1024;
    const std::uint64_t span = DirectFile::DEPTH * block;
    for (const std::uint64_t limit : {std::uint64_t{0}, block, 2 * block + 3 * 4096, span - 4096}) {
        SCOPED_TRACE("file size limit " + std::to_string(limit));
        TempDir dir("file_writer");
        InFlightFile target(dir.path() / "fail.dat", block);
        if (!target.usable()) {
            GTEST_SKIP() << "no io_uring or no direct writes here";
        }
        const std::string stream = randomBytes(span, static_cast<unsigned>(limit));
        const auto memory = alignedCopy(stream);
        DirectFile::Outcome outcome;
        {
            FileSizeLimit full(limit);
            outcome = target.file.write(memory.get(), span);
        }
        EXPECT_EQ(outcome.error, EFBIG);
        EXPECT_EQ(outcome.taken, limit);
        EXPECT_EQ(target.file.taken(), limit);
        EXPECT_EQ(target.file.written(), limit);
        EXPECT_EQ(target.written.load(), limit);
        EXPECT_EQ(target.file.digest(), XXH3_64bits(stream.data(), limit));
        EXPECT_TRUE(readFile(target.path) == stream.substr(0, limit)) << "the file is not the prefix before the failure";
    }
}

// A failure on the next file must not cost the record of the one closed just before it: that
// file is whole on disk and is vouched for whole, however soon after its close the failure came.
// The next file's name is taken, so that its creation fails at the very byte after the close.
TEST(FileWriter, AFileClosedBeforeAFailedWriteIsVouchedForWhole)
{
    TempDir dir("file_writer");
    std::ostringstream log;
    FedReceiver ring(65536, 2, log);
    constexpr std::uint64_t fileSize = 40000;
    FileWriter writer({dir.path(), "taken", fileSize, 0, 4, {}}, &ring, log);
    ASSERT_FALSE(writer.hasError()) << writer.errorString();
    std::ofstream(dir.path() / "taken_0001.dat") << "an earlier recording";
    const std::string stream = randomBytes(100000, 10);
    writer.start();
    produce(ring, stream, 3000);
    ASSERT_TRUE(waitFor([&] { return writer.bytesHandled() + writer.bytesFlushed() == stream.size(); }))
        << "the writer stopped draining after the error";
    writer.stop();

    EXPECT_NE(writer.writeError().find("taken_0001.dat"), std::string::npos) << writer.writeError();
    EXPECT_EQ(writer.bytesHandled(), fileSize);
    expectRecords(writer, {(dir.path() / "taken_0000.dat").string()});
    EXPECT_TRUE(readFile(dir.path() / "taken_0000.dat") == stream.substr(0, fileSize));
    EXPECT_EQ(readFile(dir.path() / "taken_0001.dat"), "an earlier recording");
}

// A name already taken by the user-data file costs the user data, not the recording: the writer
// says so at once, refuses every frame, and records the whole stream.
TEST(FileWriter, AFailingUserDataFileLeavesTheDataRecorded)
{
    TempDir dir("file_writer");
    std::ofstream(dir.path() / "taken.userdata.jsonl") << "earlier run\n";
    std::ostringstream log;
    FedReceiver ring(8192, 5, log);
    FileWriter writer({dir.path(), "taken", FileWriter::DEFAULT_MAX_FILE_SIZE, 0, 2, {}}, &ring, log);
    ASSERT_FALSE(writer.hasError()) << writer.errorString();
    EXPECT_NE(log.str().find("### FileWriter2 cannot create " + (dir.path() / "taken.userdata.jsonl").string() +
                             ": File exists"),
              std::string::npos)
        << log.str();
    writer.start();
    const std::string stream = randomBytes(10000, 3);
    produce(ring, stream.substr(0, 5000), 1000);
    UserData frame{"{}"};
    EXPECT_FALSE(writer.queueUserData(frame)) << "a frame was taken that no file will hold";
    produce(ring, stream.substr(5000), 1000);
    writer.stop();

    EXPECT_EQ(writer.bytesHandled(), stream.size());
    EXPECT_EQ(writer.bytesFlushed(), 0u);
    EXPECT_TRUE(readFile(dir.path() / "taken_0000.dat") == stream) << "the data stopped being recorded";
    EXPECT_EQ(readFile(dir.path() / "taken.userdata.jsonl"), "earlier run\n");
    EXPECT_NE(writer.writeError().find("taken.userdata.jsonl: File exists"), std::string::npos)
        << writer.writeError();
}

// A directory below the data root swapped for a link to elsewhere during a run: the next file is
// not made there, the writer says why and drains the ring; the same with openat2 and without it.
TEST(FileWriter, ADirectorySwappedForALinkSendsNoFileOutOfTheRoot)
{
    for (const bool walk : {false, true}) {
        SCOPED_TRACE(walk ? "directory by directory" : "openat2");
        TempDir dir("file_writer");
        const fs::path root = dir.path() / "root";
        const fs::path outside = dir.path() / "outside";
        fs::create_directories(root);
        fs::create_directories(outside);
        forceDirectoryWalkForTest(walk);
        std::ostringstream log;
        FedReceiver ring(8192, 6, log);
        FileWriter::Settings settings{root / "runs" / "day", "swap", 1000, 0, 6, root};
        FileWriter writer(settings, &ring, log);
        ASSERT_FALSE(writer.hasError()) << writer.errorString();
        writer.start();
        const std::string stream = randomBytes(10000, 8);
        produce(ring, stream.substr(0, 5000), 500);
        ASSERT_TRUE(waitFor([&] { return writer.bytesHandled() == 5000; })) << "the first files were not written";
        // The fifth file is full: the next byte needs a new file, after the swap.
        fs::rename(root / "runs", root / "runs.moved");
        fs::create_directories(outside / "day");
        fs::create_directory_symlink(outside, root / "runs");
        produce(ring, stream.substr(5000), 500);
        ASSERT_TRUE(waitFor([&] { return writer.bytesHandled() + writer.bytesFlushed() == stream.size(); }))
            << "the writer stopped draining";
        writer.stop();
        forceDirectoryWalkForTest(false);

        EXPECT_TRUE(fs::is_empty(outside / "day")) << "a file was made outside the root";
        EXPECT_EQ(writer.bytesHandled(), 5000u);
        EXPECT_NE(writer.writeError().find("swap_0005.dat"), std::string::npos) << writer.writeError();
        EXPECT_NE(log.str().find("### FileWriter6 write "), std::string::npos) << log.str();
        std::string kept;
        for (int i = 0; i < 5; ++i) {
            kept += readFile(root / "runs.moved" / "day" / ("swap" + FileWriter::sequenceSuffix(i)));
        }
        EXPECT_TRUE(kept == stream.substr(0, 5000)) << "the files before the swap are not the stream";
    }
}

// Recorded files are for the owner and the data group only.
TEST(FileWriter, FilesAreMadeForTheOwnerAndTheGroupOnly)
{
    TempDir dir("file_writer");
    std::ostringstream log;
    FedReceiver ring(4096, 0, log);
    FileWriter writer({dir.path() / "sub", "mode", FileWriter::DEFAULT_MAX_FILE_SIZE, 0, 0, dir.path()}, &ring, log);
    ASSERT_FALSE(writer.hasError()) << writer.errorString();
    writer.start();
    writer.stop();
    const std::vector<std::string> files = writer.artifacts();
    ASSERT_EQ(files.size(), 3u);
    for (const std::string& file : files) {
        struct stat info {};
        ASSERT_EQ(::stat(file.c_str(), &info), 0) << file;
        EXPECT_EQ(info.st_mode & 07777, 0640u) << file;
    }
}

TEST(FileWriter, RefusesToReplaceAFileOrToWriteWhereNoDirectoryCanBe)
{
    TempDir dir("file_writer");
    std::ofstream(dir.path() / "old_0000.dat") << "earlier run";
    std::ofstream(dir.path() / "plain") << "not a directory";
    struct Case {
        fs::path directory;
        std::string prefix;
        std::string error;
    };
    for (const Case& c :
         {Case{dir.path(), "old", "cannot create " + (dir.path() / "old_0000.dat").string()},
          Case{dir.path() / "plain" / "sub", "new", "cannot create " + (dir.path() / "plain").string()}}) {
        SCOPED_TRACE(c.prefix);
        std::ostringstream log;
        FedReceiver ring(4096, 0, log);
        FileWriter writer({c.directory, c.prefix, FileWriter::DEFAULT_MAX_FILE_SIZE, 0, 0, {}}, &ring, log);
        EXPECT_TRUE(writer.hasError());
        EXPECT_EQ(writer.errorString().rfind("FileWriter0: " + c.error, 0), 0u) << writer.errorString();
        writer.start();
        writer.stop();
        EXPECT_TRUE(writer.artifacts().empty());
    }
    EXPECT_EQ(readFile(dir.path() / "old_0000.dat"), "earlier run");
}

}  // namespace
}  // namespace varek::test
