#include "consumers/FileWriter.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

namespace varek {

FileWriter::FileWriter(Settings settings, StreamSource* receiver, std::ostream& log, const DirectSwitch& directSwitch)
    : DataConsumer(receiver, log)
    , m_settings(std::move(settings))
    , m_file(m_settings.maxWrite, m_bytesHandled, directSwitch)
    , m_series(log, m_name,
               [this](const std::string& what, int error) { failSideFile(what, error, "the list of files"); })
    , m_userData([this](const std::string& what, int error) { failSideFile(what, error, "user data"); })
{
    m_name = "FileWriter" + std::to_string(m_settings.index);
    if (m_settings.maxFileSize == 0) {
        m_errorText = "maximum file size is 0";
        m_running = false;
        return;
    }
    if (const Status opened = m_series.open(m_settings.root, m_settings.directory); !opened.ok()) {
        m_errorText = opened.message();
        m_running = false;
        return;
    }
    if (!m_file.allocate()) {
        m_errorText = "cannot allocate the staging buffer";
        m_running = false;
        return;
    }
    setPacing({fullSpan(), HOLD_BACK});
    m_lastSync = std::chrono::steady_clock::now();
    if (!openDataFile()) {
        m_errorText = "cannot create " + dataPath(0).string() + ": " + std::strerror(errno);
        m_running = false;
        return;
    }
    m_log << m_name << " @ " << m_filePath.string() << std::endl;
    m_series.openList(listPath(), m_filePath);
    // The user-data file is made with the first data file, so that a name already taken is known
    // before any frame is accepted. Its failure costs the user data only: the stream is still
    // recorded.
    const std::filesystem::path sidecar = sidecarPath();
    m_userData.open(m_series.createFile(sidecar, 0), sidecar);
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

std::filesystem::path FileWriter::sidecarPath() const
{
    return m_settings.directory / (m_settings.prefix + USER_DATA_SUFFIX);
}

// Never replaces a file: an existing name means an earlier recording that must stay intact.
bool FileWriter::openDataFile()
{
    const std::filesystem::path path = dataPath(m_sequence);
    UniqueFd fd(m_series.createFile(path, 0));
    if (!fd.valid()) {
        return false;
    }
    m_filePath = path;
    report(m_file.open(std::move(fd)));
    m_series.added(path, m_file.digest());
    return true;
}

// A writer that keeps up would otherwise take the stream a datagram or so at a time and send all of
// it through the staging buffer's small synchronous writes; waiting for a span that fills every
// write in flight keeps the disk as busy as it can be. A quarter of the ring at most, so that a
// smaller ring still fills such a span long before it is full; a ring too small for a whole block
// there is not held for at all.
std::uint64_t FileWriter::fullSpan() const
{
    if (m_stream == nullptr) {
        return 0;
    }
    const std::uint64_t share = m_stream->size() / 4;
    return std::min<std::uint64_t>(share - share % DirectFile::ALIGNMENT, m_file.fullWrite());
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
    m_userData.write(m_flushing);
    if (std::chrono::steady_clock::now() - m_lastSync >= SYNC_PERIOD) {
        syncData();
        syncSideFiles();
    }
}

void FileWriter::finish()
{
    m_userData.write(m_flushing);
    syncAndClose();
}

// Takes what it can of the span into the current file, or the next one once it is full.
std::uint64_t FileWriter::deliver(std::span<const char> span)
{
    if (m_file.taken() == m_settings.maxFileSize) {
        closeDataFile();
        if (m_flushing) {
            return 0;
        }
        ++m_sequence;
        if (!openDataFile()) {
            failWrite(dataPath(m_sequence), errno);
            return 0;
        }
    }
    const DirectFile::Outcome outcome =
        m_file.write(span.data(), std::min<std::uint64_t>(span.size(), m_settings.maxFileSize - m_file.taken()));
    report(outcome);
    return outcome.taken;
}

void FileWriter::report(const DirectFile::Outcome& outcome)
{
    if (outcome.refused != 0) {
        m_log << m_name << ": " << m_settings.directory.string() << " takes no direct writes ("
              << std::strerror(outcome.refused) << "); writing through the page cache" << std::endl;
    }
    if (outcome.error != 0) {
        failWrite(m_filePath, outcome.error);
    }
}

// After a failed write the current file keeps the record of its last good sync, but the files
// closed before the failure are still made durable and vouched for whole.
bool FileWriter::syncData()
{
    m_lastSync = std::chrono::steady_clock::now();
    if (!m_flushing && m_file.isOpen()) {
        if (const int error = m_file.sync(); error != 0) {
            failWrite(m_filePath, error);
        }
    }
    std::optional<FileSeries::Synced> current;
    if (!m_flushing && m_file.isOpen()) {
        current = FileSeries::Synced{m_file.written(), m_file.digest()};
    }
    std::string failed;
    if (const int error = m_series.sync(current, failed); error != 0) {
        if (!m_flushing) {
            failWrite(failed, error);
        }
        return false;
    }
    return !m_flushing;
}

void FileWriter::syncSideFiles()
{
    m_userData.sync();
    m_series.syncList();
}

// A file ends at its exact size. It counts as closed, its record then being the whole file, once
// the next sync has made it durable: syncing every file as it closes would cost a series of small
// files a sync each.
void FileWriter::closeDataFile()
{
    if (!m_file.isOpen()) {
        return;
    }
    if (!m_flushing) {
        if (const int error = m_file.writeTail(); error != 0) {
            failWrite(m_filePath, error);
        } else {
            m_series.closed(m_filePath, m_file.written(), m_file.digest());
        }
    }
    m_file.close();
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
    {
        MutexLock lock(m_mutex);
        m_writeError = text;
    }
    // Flushing before the count: when the failed write held the stream's last bytes, a reader
    // that sees every byte accounted for must also see that no more user data is taken.
    m_flushing = true;
    // Staged bytes that never reached the file are drained like everything after them.
    m_bytesFlushed += m_file.dropUnwritten();
}

bool FileWriter::queueUserData(UserData& data)
{
    if (!m_running || m_flushing || m_stream == nullptr) {
        return false;
    }
    return m_userData.queue("{\"offset\":" + std::to_string(m_stream->bytesReceived()) + ",\"frame\":" + data.json +
                            "}\n");
}

bool FileWriter::queueUserNotEmpty()
{
    return queueUserCount() != 0;
}

std::size_t FileWriter::queueUserCount()
{
    return m_userData.queued();
}

void FileWriter::syncAndClose()
{
    closeDataFile();
    syncData();
    syncSideFiles();
    m_userData.close();
    m_series.close();
}

std::vector<std::string> FileWriter::artifacts() const
{
    std::vector<std::string> paths = m_series.recentFiles();
    if (m_userData.opened()) {
        paths.push_back(sidecarPath().string());
    }
    if (m_series.listOpened()) {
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
    return m_series.durable();
}

std::vector<RecordedFile> FileWriter::recordedFiles() const
{
    return m_series.records();
}

std::string FileWriter::userDataPath() const
{
    return m_userData.opened() ? sidecarPath().string() : "";
}

bool FileWriter::recordsStream() const
{
    return true;
}

}  // namespace varek
