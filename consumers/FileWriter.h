#pragma once

#include "DataConsumer.h"
#include "UniqueFd.h"
#include "UserData.h"

#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <ostream>
#include <string>
#include <sys/types.h>
#include <vector>

namespace varek {

// Records one receiver's ring unchanged into a series of files, "<prefix>_0000.dat",
// "<prefix>_0001.dat", ..., each at most maxFileSize bytes, written straight from the ring. Past
// "_9999" a letter tells the number's length ("_a10000", ..., "_b100000"), so that the names of
// any series sort in the order of the stream. "<prefix>.files" lists every data file, one path a
// line, as each is made; the status shows only the last few (artifacts()). User data goes, in arrival order, to "<prefix>.userdata.jsonl" (made with the first data file), one
// JSON object per line with the stream byte offset at which it arrived. A failed write of the data
// is reported once with a "### " line; the writer then drains the ring without writing (flushing),
// so the receiver never fills up. A failure of the user-data file is reported the same way but ends
// only the user data: queueUserData() refuses frames from then on while the data is still written.
//
// Main thread: construct, hasError(), start(), stop() (syncs everything), delete.
// Any thread: queueUserData(), queueUserCount(), artifacts(), writeError(), the counters.
// run() is the consumer thread; it alone touches the files.
class FileWriter : public DataConsumer {
public:
    struct Settings {
        // Where the files go; created when missing. With a root, it lies below the root (relative
        // to it, or absolute inside it) and is reached from the root without following a link;
        // without one, it is the root itself, a place the caller trusts.
        std::filesystem::path directory;
        std::string prefix;
        std::uint64_t maxFileSize = DEFAULT_MAX_FILE_SIZE;
        // The largest single write; 0 writes each span of the ring whole.
        std::uint64_t maxWrite = 0;
        // Names the consumer (FileWriter<index>) and its thread.
        int index = 0;
        // The data root, held open for the whole run; nothing is made outside it.
        std::filesystem::path root;
    };

    FileWriter(Settings settings, VarekReceiver* receiver, std::ostream& log);
    ~FileWriter() override;

    int consumerType() override;
    void run() override;
    bool queueUserData(UserData& data) override;
    bool queueUserNotEmpty() override;
    std::size_t queueUserCount() override;

    // Paths for the status, a few whatever the run's length: the last RECENT_FILES data files in
    // order (the current one last), then the user-data file and the list of all data files.
    std::vector<std::string> artifacts() const override;
    // The write error that stopped the recording and the one that stopped the user data (joined by
    // "; "), or "" while writing goes well.
    std::string writeError() const override;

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
    void consumeSpan();
    // Writes the n bytes at the ring's read offset, as far as the file system takes them.
    void writeSpan(std::uint64_t n);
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
    UniqueFd m_file;
    std::filesystem::path m_filePath;
    std::uint64_t m_sequence = 0;
    std::uint64_t m_fileBytes = 0;
    UniqueFd m_sidecar;
    UniqueFd m_list;

    // Guards the user-data queue, the recent files, the flags of the side files and the errors,
    // which the status and the RPC threads read while the consumer thread works.
    mutable std::mutex m_mutex;
    std::deque<std::string> m_userData;
    std::deque<std::string> m_recentFiles;
    bool m_sidecarOpened = false;
    bool m_listOpened = false;
    // Set when the user-data file cannot be used; no frame is taken from then on.
    bool m_sidecarBroken = false;
    std::string m_writeError;
    // What went wrong with the user-data file or the list ("; " between them).
    std::string m_sideError;
};

}  // namespace varek
