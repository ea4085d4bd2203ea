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
#include <vector>

namespace varek {

// Records one receiver's ring unchanged into a series of files, "<prefix>_0000.dat",
// "<prefix>_0001.dat", ..., each at most maxFileSize bytes, written straight from the ring. User
// data goes, in arrival order, to "<prefix>.userdata.jsonl" (made with the first data file), one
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
        // Where the files go; created when missing. The caller has checked it is a place it may write.
        std::filesystem::path directory;
        std::string prefix;
        std::uint64_t maxFileSize = DEFAULT_MAX_FILE_SIZE;
        // The largest single write; 0 writes each span of the ring whole.
        std::uint64_t maxWrite = 0;
        // Names the consumer (FileWriter<index>) and its thread.
        int index = 0;
    };

    FileWriter(Settings settings, VarekReceiver* receiver, std::ostream& log);
    ~FileWriter() override;

    int consumerType() override;
    void run() override;
    bool queueUserData(UserData& data) override;
    bool queueUserNotEmpty() override;
    std::size_t queueUserCount() override;

    // Paths of the files written so far: the data files in order, then the user-data file once it
    // exists.
    std::vector<std::string> artifacts() const override;
    // The write error that stopped the recording and the one that stopped the user data (joined by
    // "; "), or "" while writing goes well.
    std::string writeError() const override;

    static constexpr std::uint64_t DEFAULT_MAX_FILE_SIZE = 1ULL << 30;
    static constexpr int CONSUMER_TYPE = 2;

private:
    std::filesystem::path dataPath(unsigned sequence) const;
    std::filesystem::path sidecarPath() const;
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
    UniqueFd m_directory;
    UniqueFd m_file;
    std::filesystem::path m_filePath;
    unsigned m_sequence = 0;
    std::uint64_t m_fileBytes = 0;
    UniqueFd m_sidecar;

    // Guards the user-data queue, the artifact list and the write error, which the status and
    // the RPC threads read while the consumer thread works.
    mutable std::mutex m_mutex;
    std::deque<std::string> m_userData;
    std::vector<std::string> m_artifacts;
    bool m_sidecarOpened = false;
    // Set when the user-data file cannot be used; no frame is taken from then on.
    bool m_sidecarBroken = false;
    std::string m_writeError;
    std::string m_userDataError;
};

}  // namespace varek
