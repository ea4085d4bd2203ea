#pragma once

#include "consumers/DataConsumer.h"
#include "net/ThreadAnnotations.h"
#include "net/UniqueFd.h"
#include "consumers/UserData.h"

#include <xxhash.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <utility>
#include <sys/types.h>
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
// aligned staging buffer. The staged remainder goes out through the page cache when it must
// (at a sync, at the end of a file), so a file never holds a byte the stream did not have and ends
// at its exact size. Where the file system refuses direct writes, the writer says so in one line
// and writes through the page cache. About every SYNC_PERIOD the data and the metadata of the
// files are synced: bytesDurable() and recordedFiles() then say what a crash of the host keeps.
//
// A failed write of the data is reported once with a "### " line; the writer then drains the ring
// without writing (flushing), so the receiver never fills up. A failure of the user-data file is
// reported the same way but ends only the user data: queueUserData() refuses frames from then on
// while the data is still written.
//
// Main thread: construct, hasError(), start(), stop() (syncs everything), delete.
// Any thread: queueUserData(), queueUserCount(), artifacts(), writeError(), recordedFiles(), the
// counters. run() is the consumer thread; it alone touches the files.
class FileWriter : public DataConsumer {
public:
    struct Settings {
        // Where the files go; created when missing. With a root, it lies below the root (relative
        // to it, or absolute inside it) and is reached from the root without following a link;
        // without one, it is the root itself, a place the caller trusts.
        std::filesystem::path directory;
        std::string prefix;
        std::uint64_t maxFileSize = DEFAULT_MAX_FILE_SIZE;
        // The largest single write; 0 for DIRECT_BLOCK. Direct writes take it down to a whole
        // number of ALIGNMENT (at least one).
        std::uint64_t maxWrite = 0;
        // Names the consumer (FileWriter<index>) and its thread.
        int index = 0;
        // The data root, held open for the whole run; nothing is made outside it.
        std::filesystem::path root;
    };

    FileWriter(Settings settings, StreamSource* receiver, std::ostream& log);
    ~FileWriter() override;

    int consumerType() override;
    bool queueUserData(UserData& data) override;
    bool queueUserNotEmpty() override;
    std::size_t queueUserCount() override;

    // Paths for the status, a few whatever the run's length: the last RECENT_FILES data files in
    // order (the current one last), then the user-data file and the list of all data files.
    std::vector<std::string> artifacts() const override;
    // The write error that stopped the recording and the one that stopped the user data (joined by
    // "; "), or "" while writing goes well.
    std::string writeError() const override;
    std::uint64_t bytesDurable() const override;
    std::vector<RecordedFile> recordedFiles() const override;
    std::string userDataPath() const override;

    // "_0042.dat", "_a12345.dat": the end of the name of data file `sequence`.
    static std::string sequenceSuffix(std::uint64_t sequence);

    static constexpr std::uint64_t DEFAULT_MAX_FILE_SIZE = 1ULL << 30;
    static constexpr std::size_t RECENT_FILES = 8;
    static constexpr std::size_t PLAIN_DIGITS = 4;
    static constexpr const char* USER_DATA_SUFFIX = ".userdata.jsonl";
    static constexpr const char* LIST_SUFFIX = ".files";
    // The most the writer appends to its prefix: the user-data suffix or the suffix of the
    // largest sequence number ("_p" and 20 digits, ".dat").
    static constexpr std::size_t LONGEST_SUFFIX = 26;
    static constexpr int CONSUMER_TYPE = 2;
    // Direct writes start at and cover whole multiples of this, in the file and in memory.
    static constexpr std::size_t ALIGNMENT = 4096;
    // The largest direct write: the smallest block at which this kind of disk reaches its rate.
    static constexpr std::size_t DIRECT_BLOCK = 4U << 20;
    static constexpr std::size_t STAGING_BYTES = 1U << 20;
    static constexpr std::chrono::milliseconds SYNC_PERIOD{500};
    // Makes every writer made from now on find direct writes refused, as on a file system that
    // has none (false: ask the file system again).
    static void refuseDirectWritesForTest(bool refuse);

protected:
    std::uint64_t deliver(std::span<const char> span) override;
    void chores() override;
    void finish() override;
    std::string threadName() const override;
    bool drainsAtStop() const override;

private:
    std::filesystem::path dataPath(std::uint64_t sequence) const;
    std::filesystem::path sidecarPath() const;
    std::filesystem::path listPath() const;
    void openList();
    void appendToList(const std::filesystem::path& path);
    void failSideFile(const std::string& what, int error, const std::string& lost);
    bool openRoot();
    // A new file (O_EXCL) of the directory, 0640 and given to the data group; -1 with errno.
    int createFile(const std::filesystem::path& path, int extraFlags);
    bool openDataFile();
    // Takes what it can of the span into the current file (or the next one).
    void consumeSpan(std::span<const char> span);
    // Stages up to n bytes of the ring's read offset; a full staging buffer goes to the file.
    void stage(const char* bytes, std::uint64_t n);
    // Writes n bytes as the file's next block (direct where the writer writes direct); 0 or the
    // errno of the failure, with `written` saying how many went out before it.
    int writeBlock(const char* bytes, std::uint64_t n, std::uint64_t& written);
    // Counts n bytes of the ring as taken into the current file; the base hands them back.
    void take(const char* bytes, std::uint64_t n);
    // Turns direct writes off, for good, after the file system refused them; false when it
    // cannot be done.
    bool writeThroughCache(int error);
    // Writes what is staged but not yet in the file, through the page cache.
    int writeStagedTail();
    // Makes everything taken so far durable and records it, and what was closed before a failed
    // write even after it; false after a failed write.
    bool syncData();
    void syncSideFiles();
    void closeDataFile();
    void writeUserData();
    void failWrite(const std::filesystem::path& path, int error);
    void openSidecar();
    void failUserData(const std::string& what, int error);
    void syncAndClose();

    const Settings m_settings;
    // The data root, and the files' directory below it.
    UniqueFd m_directory;
    std::filesystem::path m_relative;
    gid_t m_group = static_cast<gid_t>(-1);
    // The files' directory itself, synced for the entries of new files.
    UniqueFd m_place;
    UniqueFd m_file;
    std::filesystem::path m_filePath;
    std::uint64_t m_sequence = 0;
    // Of the current file: the bytes taken from the ring; the end of its whole blocks; the bytes
    // the file holds (its blocks, and staged bytes written through the page cache).
    std::uint64_t m_fileBytes = 0;
    std::uint64_t m_blockEnd = 0;
    std::uint64_t m_fileWritten = 0;
    // Staged bytes, the file's bytes from m_blockEnd on.
    std::unique_ptr<char, decltype(&std::free)> m_staging{nullptr, &std::free};
    std::uint64_t m_staged = 0;
    bool m_direct = true;
    // A direct write went through: a later EINVAL is an error, not a refusal of direct writes.
    bool m_directWorked = false;
    // The checksum of the current file's bytes taken so far.
    struct FreeHash {
        void operator()(XXH3_state_t* state) const { XXH3_freeState(state); }
    };
    std::unique_ptr<XXH3_state_t, FreeHash> m_hash;
    // The bytes taken from the ring, all files together.
    std::uint64_t m_taken = 0;
    std::atomic<std::uint64_t> m_durable{0};
    std::chrono::steady_clock::time_point m_lastSync;
    // Something was written since the last sync; a new file's directory entry is not yet synced.
    bool m_unsynced = false;
    bool m_newEntry = false;
    // The user-data file or the list was written since the last sync (made counts as written).
    bool m_sideUnsynced = true;
    UniqueFd m_sidecar;
    UniqueFd m_list;

    // Guards the user-data queue, the recent files, the flags of the side files and the errors,
    // which the status and the RPC threads read while the consumer thread works.
    mutable Mutex m_mutex;
    std::deque<std::string> m_userData VAREK_GUARDED_BY(m_mutex);
    std::deque<std::string> m_recentFiles VAREK_GUARDED_BY(m_mutex);
    std::vector<RecordedFile> m_files;
    // Files closed but not yet synced: their place in m_files and their whole record.
    std::vector<std::pair<std::size_t, RecordedFile>> m_closing;
    bool m_sidecarOpened VAREK_GUARDED_BY(m_mutex) = false;
    bool m_listOpened VAREK_GUARDED_BY(m_mutex) = false;
    // Set when the user-data file cannot be used; no frame is taken from then on.
    bool m_sidecarBroken VAREK_GUARDED_BY(m_mutex) = false;
    std::string m_writeError VAREK_GUARDED_BY(m_mutex);
    // What went wrong with the user-data file or the list ("; " between them).
    std::string m_sideError;
};

}  // namespace varek
