/*
 * Makes the files of a recording inside one held directory and tracks which of their bytes are
 * durable. open() comes first, since createFile() reaches the directory through the descriptor and
 * relative path it sets. A data file then passes through added(), which records it with 0 bytes,
 * and closed(), which parks its final size and checksum until sync() moves them into the records.
 * Readers on other threads get copies taken under the mutex, so they see sizes as of the last
 * successful sync, not the bytes written since.
 */
#include "consumers/FileSeries.h"

#include "consumers/BeneathRoot.h"
#include "consumers/WriteAll.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace varek {

namespace {

// Readable by the group the data root is shared with, by no one else.
constexpr mode_t FILE_MODE = 0640;

}  // namespace

FileSeries::FileSeries(std::ostream& log, const std::string& name, ListFailure listFailed)
    : m_log(log)
    , m_name(name)
    , m_listFailed(std::move(listFailed))
{
}

// The root is held for the whole run; every file is made below it by a way that follows no link,
// so a directory swapped for a link during the run makes the next file fail, not go elsewhere.
Status FileSeries::open(const std::filesystem::path& given, const std::filesystem::path& directory)
{
    m_directoryPath = directory;
    std::filesystem::path root = given;
    if (root.empty()) {
        root = directory;
        std::error_code error;
        std::filesystem::create_directories(root, error);
        if (error) {
            return unavailable("cannot create " + root.string() + ": " + error.message());
        }
    }
    // Compares the paths as text, without resolving links: with root /data, /data/run gives "run",
    // while /srv/run gives "../srv/run", which climbs out.
    m_relative = directory.is_absolute() ? directory.lexically_relative(root) : directory.lexically_normal();
    if (m_relative.empty()) {
        // No way from the root to the directory: refused below as a way out.
        m_relative = "..";
    } else if (m_relative == ".") {
        // The directory is the root itself, which an empty path stands for here, as in
        // openToRead().
        m_relative.clear();
    }
    m_root.reset(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!m_root.valid()) {
        return unavailable("cannot open " + root.string() + ": " + std::strerror(errno));
    }
    if (!makeBeneath(m_root.get(), m_relative)) {
        return unavailable("cannot create " + directory.string() + ": " + std::strerror(errno));
    }
    m_place.reset(openDirectoryBeneath(m_root.get(), m_relative));
    if (!m_place.valid()) {
        return unavailable("cannot open " + directory.string() + ": " + std::strerror(errno));
    }
    // A descriptor of its own, so that close() can reset m_place without taking the directory from
    // a reader.
    m_readPlace.reset(::fcntl(m_place.get(), F_DUPFD_CLOEXEC, 0));
    m_group = dataGroup();
    return Status();
}

int FileSeries::createFile(const std::filesystem::path& path, int extraFlags)
{
    // Just the file name of path is used; the directory is the one open() settled.
    const int fd = openBeneath(m_root.get(), m_relative, path.filename().string(),
                               O_WRONLY | O_CREAT | O_EXCL | extraFlags, FILE_MODE);
    // A file that cannot change group is still returned and used. EPERM passes silently, other
    // errors are logged.
    if (fd >= 0 && m_group != static_cast<gid_t>(-1) && ::fchown(fd, static_cast<uid_t>(-1), m_group) != 0 &&
        errno != EPERM) {
        const int error = errno;
        m_log << "### " << m_name << " cannot give " << path.string() << " to group " << DATA_GROUP << ": "
              << std::strerror(error) << std::endl;
    }
    return fd;
}

void FileSeries::added(const std::filesystem::path& path, std::uint64_t emptyDigest)
{
    m_newEntry = true;
    // False for the first data file, which is made before the list: openList() writes that line
    // itself.
    if (m_list.valid()) {
        appendToList(path);
    }
    MutexLock lock(m_mutex);
    m_files.push_back({path.string(), 0, emptyDigest, false});
    m_recent.push_back(path.string());
    if (m_recent.size() > RECENT_FILES) {
        m_recent.pop_front();
    }
}

// The list is made after the first data file, so that a refused series leaves no list behind.
void FileSeries::openList(const std::filesystem::path& path, const std::filesystem::path& first)
{
    m_listPath = path;
    m_list.reset(createFile(path, O_APPEND));
    if (!m_list.valid()) {
        // Saved at once, as building the message could change errno.
        const int error = errno;
        m_listFailed("cannot create " + path.string(), error);
        return;
    }
    {
        MutexLock lock(m_mutex);
        m_listOpened = true;
    }
    appendToList(first);
}

void FileSeries::appendToList(const std::filesystem::path& path)
{
    const std::string line = path.string() + "\n";
    std::uint64_t written = 0;
    const int error = writeAll(m_list.get(), line.data(), line.size(), written);
    // Set even when the write failed, since part of the line may have reached the file.
    m_listUnsynced = true;
    if (error != 0) {
        failList("write " + m_listPath.string(), error);
    }
}

void FileSeries::failList(const std::string& what, int error)
{
    m_listFailed(what, error);
    // An invalid m_list is what keeps added() from writing further lines.
    m_list.reset();
}

void FileSeries::closed(const std::filesystem::path& path, std::uint64_t bytes, std::uint64_t digest)
{
    RecordedFile record{path.string(), bytes, digest, true};
    MutexLock lock(m_mutex);
    // Refers to the newest record, so closed() must follow that file's added() and precede the
    // next one.
    m_closing.emplace_back(m_files.size() - 1, std::move(record));
}

int FileSeries::sync(const std::optional<Synced>& current, std::string& failed)
{
    // One syncfs() covers however many files were closed; with none closed it is skipped.
    if (!m_closing.empty() && ::syncfs(m_place.get()) != 0) {
        const int error = errno;
        failed = m_files[m_closing.back().first].path;
        return error;
    }
    if (m_newEntry && m_place.valid()) {
        ::fsync(m_place.get());
        m_newEntry = false;
    }
    // Locked after the slow syncs, so that readers do not wait for the disk.
    MutexLock lock(m_mutex);
    for (const auto& [index, record] : m_closing) {
        m_files[index] = record;
    }
    m_closing.clear();
    if (current) {
        m_files.back().bytes = current->bytes;
        m_files.back().xxh3 = current->digest;
    }
    // Summed afresh because records are replaced, not added to: a file synced at 40 bytes and
    // closed at 100 counts 100, not 140.
    std::uint64_t durable = 0;
    for (const RecordedFile& file : m_files) {
        durable += file.bytes;
    }
    m_durable.store(durable, std::memory_order_relaxed);
    return 0;
}

void FileSeries::syncList()
{
    if (const int error = syncWritten(m_list.get(), m_listUnsynced); error != 0) {
        failList("sync " + m_listPath.string(), error);
    }
}

void FileSeries::close()
{
    m_list.reset();
    if (m_place.valid()) {
        ::fsync(m_place.get());
    }
    m_place.reset();
    m_root.reset();
}

std::vector<RecordedFile> FileSeries::records() const
{
    MutexLock lock(m_mutex);
    return m_files;
}

std::optional<RecordedFile> FileSeries::record(std::size_t index) const
{
    MutexLock lock(m_mutex);
    if (index >= m_files.size()) {
        return std::nullopt;
    }
    return m_files[index];
}

int FileSeries::openToRead(std::size_t index, int flags) const
{
    std::string name;
    {
        // The name is copied under the lock and the file opened after it, so a slow open holds up
        // no other thread.
        MutexLock lock(m_mutex);
        if (index >= m_files.size()) {
            errno = ENOENT;
            return -1;
        }
        name = std::filesystem::path(m_files[index].path).filename().string();
    }
    return openBeneath(m_readPlace.get(), {}, name, O_RDONLY | flags, 0);
}

std::vector<std::string> FileSeries::recentFiles() const
{
    MutexLock lock(m_mutex);
    return {m_recent.begin(), m_recent.end()};
}

bool FileSeries::listOpened() const
{
    MutexLock lock(m_mutex);
    return m_listOpened;
}

}  // namespace varek
