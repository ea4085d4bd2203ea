#pragma once

#include "consumers/DataConsumer.h"
#include "consumers/DirectFile.h"
#include "consumers/FileSeries.h"
#include "net/ThreadAnnotations.h"
#include "consumers/UserData.h"
#include "consumers/UserDataLog.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace varek {

// Records one receiver's ring unchanged into a series of files, "<prefix>_0000.dat",
// "<prefix>_0001.dat", ..., each at most maxFileSize bytes. Past "_9999" a letter tells the
// number's length ("_a10000", ..., "_b100000"), so that the names of any series sort in the order
// of the stream. "<prefix>.files" lists every data file, one path a line, as each is made; the
// status shows only the last few (artifacts()). User data goes, in arrival order, to
// "<prefix>.userdata.jsonl" (made with the first data file), one JSON object per line with the
// stream byte offset at which it arrived.
//
// The data bypasses the page cache: whole aligned blocks go to the file with direct writes,
// straight from the ring where the ring's bytes are aligned as the file's are, else through a small
// aligned staging buffer. The writer waits (HOLD_BACK at most) for a span that fills its writes in
// flight, so that a stream it keeps up with still goes out in whole blocks. The staged remainder
// goes out through the page cache when it must (at a sync, at the end of a file), so a file never
// holds a byte the stream did not have and ends at its exact size. Where the file system refuses
// direct writes, the writer says so in one line and writes through the page cache. About every
// SYNC_PERIOD the data and the metadata of the files are synced: bytesDurable() and
// recordedFiles() then say what a crash of the host keeps.
//
// A failed write of the data is reported once with a "### " line; the writer then drains the ring
// without writing (flushing), so the receiver never fills up. A failure of the user-data file is
// reported the same way but ends only the user data: queueUserData() refuses frames from then on
// while the data is still written.
//
// It composes the parts: DirectFile writes the current file, FileSeries makes the files and keeps
// their list and records, UserDataLog keeps the user data.
//
// Main thread: construct, hasError(), start(), stop() (syncs everything), delete.
// Any thread: queueUserData(), queueUserCount(), artifacts(), writeError(), recordedFiles(),
// recordedFile(), openRecordedFile() (for a consumer that reads the recording back), the counters.
// run() is the consumer thread; it alone writes the files.
class FileWriter : public DataConsumer {
public:
    struct Settings {
        // Where the files go; created when missing. With a root, it lies below the root (relative
        // to it, or absolute inside it) and is reached from the root without following a link;
        // without one, it is the root itself, a place the caller trusts.
        std::filesystem::path directory;
        std::string prefix;
        std::uint64_t maxFileSize = DEFAULT_MAX_FILE_SIZE;
        // The largest single write; 0 for DirectFile::DIRECT_BLOCK. Direct writes take it down to
        // a whole number of DirectFile::ALIGNMENT (at least one).
        std::uint64_t maxWrite = 0;
        // Names the consumer (FileWriter<index>) and its thread.
        int index = 0;
        // The data root, held open for the whole run; nothing is made outside it.
        std::filesystem::path root;
    };

    // directSwitch turns direct writes of the files on and off; it outlives the writer.
    FileWriter(Settings settings, StreamSource* receiver, std::ostream& log,
               const DirectSwitch& directSwitch = DirectSwitch::fileSystem());
    ~FileWriter() override;

    int consumerType() override;
    bool queueUserData(UserData& data) override;
    bool queueUserNotEmpty() override;
    std::size_t queueUserCount() override;

    // Paths for the status, a few whatever the run's length: the last FileSeries::RECENT_FILES data
    // files in order (the current one last), then the user-data file and the list of all data
    // files.
    std::vector<std::string> artifacts() const override;
    // The write error that stopped the recording and the one that stopped the user data (joined by
    // "; "), or "" while writing goes well.
    std::string writeError() const override;
    std::uint64_t bytesDurable() const override;
    std::vector<RecordedFile> recordedFiles() const override;
    std::string userDataPath() const override;
    bool recordsStream() const override;
    std::optional<RecordedFile> recordedFile(std::size_t index) const override;
    int openRecordedFile(std::size_t index, int flags) const override;

    // "_0042.dat", "_a12345.dat": the end of the name of data file `sequence`.
    static std::string sequenceSuffix(std::uint64_t sequence);

    static constexpr std::uint64_t DEFAULT_MAX_FILE_SIZE = 1ULL << 30;
    static constexpr std::size_t PLAIN_DIGITS = 4;
    static constexpr const char* USER_DATA_SUFFIX = ".userdata.jsonl";
    static constexpr const char* LIST_SUFFIX = ".files";
    // The most the writer appends to its prefix: the user-data suffix or the suffix of the
    // largest sequence number ("_p" and 20 digits, ".dat").
    static constexpr std::size_t LONGEST_SUFFIX = 26;
    static constexpr int CONSUMER_TYPE = 2;
    static constexpr std::chrono::milliseconds SYNC_PERIOD{500};
    // How long a span shorter than fullSpan() waits for more: a slow stream still reaches the file
    // well within a sync period.
    static constexpr std::chrono::milliseconds HOLD_BACK{50};

    // Main thread, after stop(): how the files were written (DirectFile's counts).
    const DirectFile& fileForTest() const { return m_file; }

protected:
    std::uint64_t deliver(std::span<const char> span) override;
    void chores() override;
    void finish() override;
    std::string threadName() const override;
    bool drainsAtStop() const override;

private:
    // The span the loop waits for before it delivers.
    std::uint64_t fullSpan() const;
    std::filesystem::path dataPath(std::uint64_t sequence) const;
    std::filesystem::path sidecarPath() const;
    std::filesystem::path listPath() const;
    bool openDataFile();
    // Says what a step of the current file did: a refusal of direct writes, a failed write.
    void report(const DirectFile::Outcome& outcome);
    // Makes everything taken so far durable and records it, and what was closed before a failed
    // write even after it; false after a failed write.
    bool syncData();
    void syncSideFiles();
    void closeDataFile();
    void failWrite(const std::filesystem::path& path, int error);
    void failSideFile(const std::string& what, int error, const std::string& lost);
    void syncAndClose();

    const Settings m_settings;
    DirectFile m_file;
    FileSeries m_series;
    UserDataLog m_userData;
    std::filesystem::path m_filePath;
    std::uint64_t m_sequence = 0;
    std::chrono::steady_clock::time_point m_lastSync;

    // Guards the errors, which the status and the RPC threads read while the consumer thread works.
    mutable Mutex m_mutex;
    std::string m_writeError VAREK_GUARDED_BY(m_mutex);
    // What went wrong with the user-data file or the list ("; " between them).
    std::string m_sideError;
};

}  // namespace varek
