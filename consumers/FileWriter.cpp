#include "consumers/FileWriter.h"

#include "consumers/BeneathRoot.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <system_error>
#include <vector>

namespace varek {

namespace {

// Readable by the group the data root is shared with, by no one else.
constexpr mode_t FILE_MODE = 0640;

std::atomic<bool> g_refuseDirect{false};

std::uint64_t alignDown(std::uint64_t n, std::uint64_t alignment)
{
    return n - n % alignment;
}

bool aligned(const void* address, std::uint64_t alignment)
{
    return reinterpret_cast<std::uintptr_t>(address) % alignment == 0;
}

// Writes all n bytes, at offset or (without one) at the file's position, or returns the errno of
// the first failure (0 on success); `written` says how many went out before it.
int writeAll(int fd, const char* bytes, std::uint64_t n, std::uint64_t& written,
             std::optional<std::uint64_t> offset = std::nullopt)
{
    written = 0;
    while (written < n) {
        const ssize_t done = offset ? ::pwrite(fd, bytes + written, n - written, static_cast<off_t>(*offset + written))
                                    : ::write(fd, bytes + written, n - written);
        if (done < 0 && errno == EINTR) {
            continue;
        }
        if (done < 0) {
            return errno;
        }
        if (done == 0) {
            return ENOSPC;
        }
        written += static_cast<std::uint64_t>(done);
    }
    return 0;
}

// Turns direct writes of fd on or off; the errno of a refusal, or 0.
int setDirect(int fd, bool direct)
{
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) {
        return errno;
    }
    if (direct && g_refuseDirect.load(std::memory_order_relaxed)) {
        return EINVAL;
    }
    return ::fcntl(fd, F_SETFL, direct ? flags | O_DIRECT : flags & ~O_DIRECT) == 0 ? 0 : errno;
}

}  // namespace

FileWriter::FileWriter(Settings settings, StreamSource* receiver, std::ostream& log)
    : DataConsumer(receiver, log)
    , m_settings(std::move(settings))
{
    m_name = "FileWriter" + std::to_string(m_settings.index);
    if (m_settings.maxFileSize == 0) {
        m_errorText = "maximum file size is 0";
        m_running = false;
        return;
    }
    if (!openRoot()) {
        m_running = false;
        return;
    }
    m_group = dataGroup();
    m_staging.reset(static_cast<char*>(std::aligned_alloc(ALIGNMENT, STAGING_BYTES)));
    m_hash.reset(XXH3_createState());
    if (!m_staging || !m_hash) {
        m_errorText = "cannot allocate the staging buffer";
        m_running = false;
        return;
    }
    m_lastSync = std::chrono::steady_clock::now();
    if (!openDataFile()) {
        m_errorText = "cannot create " + dataPath(0).string() + ": " + std::strerror(errno);
        m_running = false;
        return;
    }
    m_log << m_name << " @ " << m_filePath.string() << std::endl;
    openList();
    openSidecar();
}

FileWriter::~FileWriter()
{
    DataConsumer::stop();
}

int FileWriter::consumerType()
{
    return CONSUMER_TYPE;
}

std::string FileWriter::sequenceSuffix(std::uint64_t sequence)
{
    const std::string digits = std::to_string(sequence);
    std::string suffix = "_";
    if (digits.size() <= PLAIN_DIGITS) {
        suffix.append(PLAIN_DIGITS - digits.size(), '0');
    } else {
        // A letter after every digit, one further per extra digit: longer numbers sort after.
        suffix += static_cast<char>('a' + (digits.size() - PLAIN_DIGITS - 1));
    }
    return suffix + digits + ".dat";
}

std::filesystem::path FileWriter::dataPath(std::uint64_t sequence) const
{
    return m_settings.directory / (m_settings.prefix + sequenceSuffix(sequence));
}

std::filesystem::path FileWriter::listPath() const
{
    return m_settings.directory / (m_settings.prefix + LIST_SUFFIX);
}

void FileWriter::refuseDirectWritesForTest(bool refuse)
{
    g_refuseDirect.store(refuse, std::memory_order_relaxed);
}

std::filesystem::path FileWriter::sidecarPath() const
{
    return m_settings.directory / (m_settings.prefix + USER_DATA_SUFFIX);
}

// The root is held for the whole run; every file is made below it by a way that follows no link,
// so a directory swapped for a link during the run makes the next file fail, not go elsewhere.
bool FileWriter::openRoot()
{
    std::filesystem::path root = m_settings.root;
    if (root.empty()) {
        root = m_settings.directory;
        std::error_code error;
        std::filesystem::create_directories(root, error);
        if (error) {
            m_errorText = "cannot create " + root.string() + ": " + error.message();
            return false;
        }
    }
    m_relative = m_settings.directory.is_absolute() ? m_settings.directory.lexically_relative(root)
                                                    : m_settings.directory.lexically_normal();
    if (m_relative.empty()) {
        // No way from the root to the directory: refused below as a way out.
        m_relative = "..";
    } else if (m_relative == ".") {
        m_relative.clear();
    }
    m_directory.reset(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!m_directory.valid()) {
        m_errorText = "cannot open " + root.string() + ": " + std::strerror(errno);
        return false;
    }
    if (!makeBeneath(m_directory.get(), m_relative)) {
        m_errorText = "cannot create " + m_settings.directory.string() + ": " + std::strerror(errno);
        return false;
    }
    m_place.reset(openDirectoryBeneath(m_directory.get(), m_relative));
    if (!m_place.valid()) {
        m_errorText = "cannot open " + m_settings.directory.string() + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

int FileWriter::createFile(const std::filesystem::path& path, int extraFlags)
{
    const int fd = openBeneath(m_directory.get(), m_relative, path.filename().string(),
                               O_WRONLY | O_CREAT | O_EXCL | extraFlags, FILE_MODE);
    if (fd >= 0 && m_group != static_cast<gid_t>(-1) && ::fchown(fd, static_cast<uid_t>(-1), m_group) != 0 &&
        errno != EPERM) {
        const int error = errno;
        m_log << "### " << m_name << " cannot give " << path.string() << " to group " << DATA_GROUP << ": "
              << std::strerror(error) << std::endl;
    }
    return fd;
}

// Never replaces a file: an existing name means an earlier recording that must stay intact.
bool FileWriter::openDataFile()
{
    const std::filesystem::path path = dataPath(m_sequence);
    m_file.reset(createFile(path, 0));
    if (!m_file.valid()) {
        return false;
    }
    m_filePath = path;
    m_fileBytes = 0;
    m_blockEnd = 0;
    m_fileWritten = 0;
    m_staged = 0;
    XXH3_64bits_reset(m_hash.get());
    m_newEntry = true;
    if (m_direct) {
        if (const int error = setDirect(m_file.get(), true); error != 0) {
            writeThroughCache(error);
        }
    }
    if (m_list.valid()) {
        appendToList(path);
    }
    MutexLock lock(m_mutex);
    m_files.push_back({path.string(), 0, XXH3_64bits_digest(m_hash.get()), false});
    m_recentFiles.push_back(path.string());
    if (m_recentFiles.size() > RECENT_FILES) {
        m_recentFiles.pop_front();
    }
    return true;
}

// The list is made after the first data file, so that a refused series leaves no list behind.
void FileWriter::openList()
{
    const std::filesystem::path path = listPath();
    m_list.reset(createFile(path, O_APPEND));
    if (!m_list.valid()) {
        failSideFile("cannot create " + path.string(), errno, "the list of files");
        return;
    }
    {
        MutexLock lock(m_mutex);
        m_listOpened = true;
    }
    appendToList(m_filePath);
}

void FileWriter::appendToList(const std::filesystem::path& path)
{
    const std::string line = path.string() + "\n";
    std::uint64_t written = 0;
    const int error = writeAll(m_list.get(), line.data(), line.size(), written);
    m_sideUnsynced = true;
    if (error != 0) {
        failSideFile("write " + listPath().string(), error, "the list of files");
        m_list.reset();
    }
}

std::string FileWriter::threadName() const
{
    return "fw" + std::to_string(m_settings.index);
}

// The receivers are stopped before their consumers: what is left in the ring still belongs to the
// recording.
bool FileWriter::drainsAtStop() const
{
    return true;
}

void FileWriter::chores()
{
    writeUserData();
    if (std::chrono::steady_clock::now() - m_lastSync >= SYNC_PERIOD) {
        syncData();
        syncSideFiles();
    }
}

void FileWriter::finish()
{
    writeUserData();
    syncAndClose();
}

std::uint64_t FileWriter::deliver(std::span<const char> span)
{
    const std::uint64_t before = m_taken;
    consumeSpan(span);
    return m_taken - before;
}

void FileWriter::consumeSpan(std::span<const char> span)
{
    std::uint64_t n = span.size();
    if (m_fileBytes == m_settings.maxFileSize) {
        closeDataFile();
        if (m_flushing) {
            return;
        }
        ++m_sequence;
        if (!openDataFile()) {
            failWrite(dataPath(m_sequence), errno);
            return;
        }
    }
    n = std::min(n, m_settings.maxFileSize - m_fileBytes);
    const std::uint64_t limit = m_settings.maxWrite != 0 ? m_settings.maxWrite : DIRECT_BLOCK;
    const char* bytes = span.data();
    if (!m_direct) {
        n = std::min(n, limit);
        std::uint64_t written = 0;
        const int error = writeBlock(bytes, n, written);
        take(bytes, written);
        if (error != 0) {
            failWrite(m_filePath, error);
        }
        return;
    }
    // The ring's bytes go straight to the file where they sit as the file's offset must.
    const std::uint64_t whole = alignDown(std::min(n, std::max<std::uint64_t>(limit, ALIGNMENT)), ALIGNMENT);
    if (m_staged == 0 && whole != 0 && aligned(bytes, ALIGNMENT)) {
        std::uint64_t written = 0;
        const int error = writeBlock(bytes, whole, written);
        if (error == EINVAL && !m_directWorked && writeThroughCache(error)) {
            return;
        }
        take(bytes, written);
        if (error != 0) {
            failWrite(m_filePath, error);
        }
        return;
    }
    stage(bytes, n);
}

void FileWriter::stage(const char* bytes, std::uint64_t n)
{
    // A staged block is written whole: at most the write limit, yet a whole number of ALIGNMENT.
    const std::uint64_t capacity =
        m_settings.maxWrite == 0
            ? STAGING_BYTES
            : std::clamp<std::uint64_t>(alignDown(m_settings.maxWrite, ALIGNMENT), ALIGNMENT, STAGING_BYTES);
    n = std::min(n, capacity - m_staged);
    std::memcpy(m_staging.get() + m_staged, bytes, n);
    take(bytes, n);
    m_staged += n;
    if (m_staged < capacity) {
        return;
    }
    std::uint64_t written = 0;
    const int error = writeBlock(m_staging.get(), m_staged, written);
    if (error == EINVAL && !m_directWorked && writeThroughCache(error)) {
        return;
    }
    if (error != 0) {
        failWrite(m_filePath, error);
        return;
    }
    m_staged = 0;
}

int FileWriter::writeBlock(const char* bytes, std::uint64_t n, std::uint64_t& written)
{
    const int error = writeAll(m_file.get(), bytes, n, written, m_blockEnd);
    if (m_direct && written != 0) {
        m_directWorked = true;
    }
    m_blockEnd += written;
    if (m_blockEnd > m_fileWritten) {
        m_bytesHandled += m_blockEnd - m_fileWritten;
        m_fileWritten = m_blockEnd;
    }
    m_unsynced = m_unsynced || written != 0;
    return error;
}

void FileWriter::take(const char* bytes, std::uint64_t n)
{
    XXH3_64bits_update(m_hash.get(), bytes, n);
    m_fileBytes += n;
    m_taken += n;
}

bool FileWriter::writeThroughCache(int error)
{
    if (setDirect(m_file.get(), false) != 0) {
        return false;
    }
    m_direct = false;
    m_log << m_name << ": " << m_settings.directory.string() << " takes no direct writes (" << std::strerror(error)
          << "); writing through the page cache" << std::endl;
    // What was staged goes to the file now, as every later byte will.
    if (const int failed = writeStagedTail(); failed != 0) {
        failWrite(m_filePath, failed);
        return true;
    }
    m_blockEnd = m_fileWritten;
    m_staged = 0;
    return true;
}

int FileWriter::writeStagedTail()
{
    const std::uint64_t end = m_blockEnd + m_staged;
    if (m_fileWritten >= end) {
        return 0;
    }
    if (m_direct) {
        if (const int error = setDirect(m_file.get(), false); error != 0) {
            return error;
        }
    }
    std::uint64_t written = 0;
    const std::uint64_t from = m_fileWritten - m_blockEnd;
    const int error = writeAll(m_file.get(), m_staging.get() + from, m_staged - from, written, m_fileWritten);
    m_fileWritten += written;
    m_bytesHandled += written;
    m_unsynced = m_unsynced || written != 0;
    if (m_direct && error == 0) {
        // Later whole blocks overwrite these bytes with the same ones, directly.
        return setDirect(m_file.get(), true);
    }
    return error;
}

// After a failed write the current file keeps the record of its last good sync, but the files
// closed before the failure are still made durable and vouched for whole.
bool FileWriter::syncData()
{
    m_lastSync = std::chrono::steady_clock::now();
    if (!m_flushing && m_file.valid()) {
        if (const int error = writeStagedTail(); error != 0) {
            failWrite(m_filePath, error);
        } else if (m_unsynced && ::fdatasync(m_file.get()) != 0) {
            failWrite(m_filePath, errno);
        }
    }
    const bool current = !m_flushing && m_file.valid();
    if (current) {
        m_unsynced = false;
    }
    // Files closed since the last sync, however many, in one go.
    if (!m_closing.empty() && ::syncfs(m_place.get()) != 0) {
        if (!m_flushing) {
            failWrite(m_files[m_closing.back().first].path, errno);
        }
        return false;
    }
    if (m_newEntry && m_place.valid()) {
        ::fsync(m_place.get());
        m_newEntry = false;
    }
    MutexLock lock(m_mutex);
    for (const auto& [index, record] : m_closing) {
        m_files[index] = record;
    }
    m_closing.clear();
    if (current) {
        m_files.back().bytes = m_fileWritten;
        m_files.back().xxh3 = XXH3_64bits_digest(m_hash.get());
    }
    std::uint64_t durable = 0;
    for (const RecordedFile& file : m_files) {
        durable += file.bytes;
    }
    m_durable.store(durable, std::memory_order_relaxed);
    return !m_flushing;
}

void FileWriter::syncSideFiles()
{
    if (!m_sideUnsynced) {
        return;
    }
    m_sideUnsynced = false;
    if (m_sidecar.valid() && ::fdatasync(m_sidecar.get()) != 0) {
        failUserData("sync " + sidecarPath().string(), errno);
    }
    if (m_list.valid() && ::fdatasync(m_list.get()) != 0) {
        failSideFile("sync " + listPath().string(), errno, "the list of files");
        m_list.reset();
    }
}

// A file ends at its exact size. It counts as closed, its record then being the whole file, once
// the next sync has made it durable: syncing every file as it closes would cost a series of small
// files a sync each.
void FileWriter::closeDataFile()
{
    if (!m_file.valid()) {
        return;
    }
    if (!m_flushing) {
        if (const int error = writeStagedTail(); error != 0) {
            failWrite(m_filePath, error);
        } else {
            RecordedFile record{m_filePath.string(), m_fileWritten, XXH3_64bits_digest(m_hash.get()), true};
            MutexLock lock(m_mutex);
            m_closing.emplace_back(m_files.size() - 1, std::move(record));
        }
    }
    m_file.reset();
}

// The user-data file is made with the first data file, so that a name already taken is known
// before any frame is accepted. Its failure costs the user data only: the stream is still recorded.
void FileWriter::openSidecar()
{
    const std::filesystem::path path = sidecarPath();
    m_sidecar.reset(createFile(path, 0));
    if (!m_sidecar.valid()) {
        failUserData("cannot create " + path.string(), errno);
        return;
    }
    MutexLock lock(m_mutex);
    m_sidecarOpened = true;
}

void FileWriter::failUserData(const std::string& what, int error)
{
    failSideFile(what, error, "user data");
    m_sidecar.reset();
    MutexLock lock(m_mutex);
    m_sidecarBroken = true;
    m_userData.clear();
}

void FileWriter::failSideFile(const std::string& what, int error, const std::string& lost)
{
    const std::string text = what + ": " + std::strerror(error);
    m_log << "### " << m_name << " " << text << "; " << lost << " is no longer recorded" << std::endl;
    MutexLock lock(m_mutex);
    m_sideError += (m_sideError.empty() ? "" : "; ") + text;
}

void FileWriter::failWrite(const std::filesystem::path& path, int error)
{
    const std::string text = "write " + path.string() + ": " + std::strerror(error);
    m_log << "### " << m_name << " " << text << "; now flushing data" << std::endl;
    // Staged bytes that never reached the file are drained like everything after them.
    m_bytesFlushed += m_fileBytes - m_fileWritten;
    m_fileBytes = m_fileWritten;
    {
        MutexLock lock(m_mutex);
        m_writeError = text;
    }
    m_flushing = true;
}

bool FileWriter::queueUserData(UserData& data)
{
    if (!m_running || m_flushing || m_stream == nullptr) {
        return false;
    }
    std::string line = "{\"offset\":" + std::to_string(m_stream->bytesReceived()) + ",\"frame\":" + data.json + "}\n";
    MutexLock lock(m_mutex);
    // Under the lock: a frame taken here is one the consumer thread still writes.
    if (m_sidecarBroken) {
        return false;
    }
    m_userData.push_back(std::move(line));
    return true;
}

bool FileWriter::queueUserNotEmpty()
{
    return queueUserCount() != 0;
}

std::size_t FileWriter::queueUserCount()
{
    MutexLock lock(m_mutex);
    return m_userData.size();
}

void FileWriter::writeUserData()
{
    std::deque<std::string> lines;
    {
        MutexLock lock(m_mutex);
        lines.swap(m_userData);
    }
    if (lines.empty() || m_flushing || !m_sidecar.valid()) {
        return;
    }
    for (const std::string& line : lines) {
        std::uint64_t written = 0;
        const int error = writeAll(m_sidecar.get(), line.data(), line.size(), written);
        m_sideUnsynced = true;
        if (error != 0) {
            failUserData("write " + sidecarPath().string(), error);
            return;
        }
    }
}

void FileWriter::syncAndClose()
{
    closeDataFile();
    syncData();
    syncSideFiles();
    m_sidecar.reset();
    m_list.reset();
    if (m_place.valid()) {
        ::fsync(m_place.get());
    }
    m_place.reset();
    m_directory.reset();
}

std::vector<std::string> FileWriter::artifacts() const
{
    MutexLock lock(m_mutex);
    std::vector<std::string> paths(m_recentFiles.begin(), m_recentFiles.end());
    if (m_sidecarOpened) {
        paths.push_back(sidecarPath().string());
    }
    if (m_listOpened) {
        paths.push_back(listPath().string());
    }
    return paths;
}

std::string FileWriter::writeError() const
{
    std::string errors;
    const std::string kept = deliveryError();
    MutexLock lock(m_mutex);
    for (const std::string* error : {&m_writeError, &m_sideError, &kept}) {
        if (!error->empty()) {
            errors += (errors.empty() ? "" : "; ") + *error;
        }
    }
    return errors;
}

std::uint64_t FileWriter::bytesDurable() const
{
    return m_durable.load(std::memory_order_relaxed);
}

std::vector<RecordedFile> FileWriter::recordedFiles() const
{
    MutexLock lock(m_mutex);
    return m_files;
}

std::string FileWriter::userDataPath() const
{
    MutexLock lock(m_mutex);
    return m_sidecarOpened ? sidecarPath().string() : "";
}

}  // namespace varek
