#pragma once
// The files of one recording below the data root: the directory, reached from the root without
// following a link and held open for the whole run; every file made in it, none ever replacing
// another; the list of the data files, one path a line, as each is made; and the records of the
// data files, which say what a sync has made durable. The consumer thread makes, writes and syncs;
// any thread may read the records, the recent files and the durable bytes.

#include "consumers/DataConsumer.h"
#include "net/Status.h"
#include "net/UniqueFd.h"
#include "net/ThreadAnnotations.h"

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace varek {

class FileSeries {
public:
    // How many of the last data files recentFiles() names.
    static constexpr std::size_t RECENT_FILES = 8;

    // Told what was being done and the errno when the list of files fails; the list is no longer
    // written from then on.
    using ListFailure = std::function<void(const std::string& what, int error)>;

    // Problems that cost nothing recorded go to log, after name, which is read as they happen and
    // outlives the series.
    FileSeries(std::ostream& log, const std::string& name, ListFailure listFailed);

    // Opens the root and the directory below it, making the directory where missing. Without a
    // root the directory is the root itself, made where missing, a place the caller trusts; with
    // one, the directory lies below it (relative to it, or absolute inside it).
    Status open(const std::filesystem::path& root, const std::filesystem::path& directory);
    // A new file (O_EXCL) of the directory, 0640 and given to the data group; -1 with errno.
    int createFile(const std::filesystem::path& path, int extraFlags);

    // Records a new data file with the checksum of no bytes, and names it in the list.
    void added(const std::filesystem::path& path, std::uint64_t emptyDigest);
    // Starts the list at path with the data file made so far.
    void openList(const std::filesystem::path& path, const std::filesystem::path& first);
    // Records that the current data file ended with these bytes; it counts as closed, its record
    // then being the whole file, once the next sync has made it durable.
    void closed(const std::filesystem::path& path, std::uint64_t bytes, std::uint64_t digest);

    // The size and checksum of the current file's bytes that a sync has made durable.
    struct Synced {
        std::uint64_t bytes = 0;
        std::uint64_t digest = 0;
    };
    // Makes durable the files closed since the last sync, however many, in one go, and the
    // directory's new entries, then records them with the current file (when there is one). 0, or
    // the errno of a failed sync with `failed` naming the last file closed; nothing is recorded
    // then.
    int sync(const std::optional<Synced>& current, std::string& failed);
    void syncList();
    // Syncs the directory and lets go of it and of the list.
    void close();

    std::uint64_t durable() const { return m_durable.load(std::memory_order_relaxed); }
    std::vector<RecordedFile> records() const;
    // The record of data file `index` (in the order made), or none past the last one.
    std::optional<RecordedFile> record(std::size_t index) const;
    // Opens data file `index` for reading, O_RDONLY with `flags`, in the directory without
    // following a link; -1 with errno. Any thread, for as long as the series exists, also after
    // close(): a reader may still be reading the recording back.
    int openToRead(std::size_t index, int flags) const;
    // The last RECENT_FILES data files in order, the current one last.
    std::vector<std::string> recentFiles() const;
    bool listOpened() const;

private:
    void appendToList(const std::filesystem::path& path);
    void failList(const std::string& what, int error);

    std::ostream& m_log;
    const std::string& m_name;
    const ListFailure m_listFailed;
    // The data root, and the files' directory below it.
    UniqueFd m_root;
    std::filesystem::path m_relative;
    std::filesystem::path m_directoryPath;
    gid_t m_group = static_cast<gid_t>(-1);
    // The files' directory itself, synced for the entries of new files.
    UniqueFd m_place;
    // The same directory for those who read the files back; written by open() only.
    UniqueFd m_readPlace;
    // A new file's directory entry is not yet synced.
    bool m_newEntry = false;
    UniqueFd m_list;
    std::filesystem::path m_listPath;
    // The list was written since the last sync (made counts as written).
    bool m_listUnsynced = true;
    std::atomic<std::uint64_t> m_durable{0};

    // Guards the records, the recent files and whether the list was made, which the status and
    // the RPC threads read while the consumer thread works.
    // The records and the closed files are also read by their one writer, the consumer thread,
    // without the lock, which the analysis cannot express: they carry no annotation.
    mutable Mutex m_mutex;
    std::vector<RecordedFile> m_files;
    std::deque<std::string> m_recent VAREK_GUARDED_BY(m_mutex);
    // Files closed but not yet synced: their place in m_files and their whole record.
    std::vector<std::pair<std::size_t, RecordedFile>> m_closing;
    bool m_listOpened VAREK_GUARDED_BY(m_mutex) = false;
};

}  // namespace varek
