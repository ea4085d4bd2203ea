#include "FileWriter.h"

#include "VarekReceiver.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <thread>

namespace varek {

namespace {

constexpr auto EMPTY_POLL = std::chrono::milliseconds(20);
constexpr int FILE_MODE = 0644;

// Writes all n bytes or returns the errno of the first failure (0 on success); `written` says
// how many went out before it.
int writeAll(int fd, const char* bytes, std::uint64_t n, std::uint64_t& written)
{
    written = 0;
    while (written < n) {
        const ssize_t done = ::write(fd, bytes + written, n - written);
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

}  // namespace

FileWriter::FileWriter(Settings settings, VarekReceiver* receiver, std::ostream& log)
    : DataConsumer(receiver, log)
    , m_settings(std::move(settings))
{
    m_name = "FileWriter" + std::to_string(m_settings.index);
    if (m_settings.maxFileSize == 0) {
        m_errorText = "maximum file size is 0";
        m_running = false;
        return;
    }
    std::error_code error;
    std::filesystem::create_directories(m_settings.directory, error);
    if (error) {
        m_errorText = "cannot create " + m_settings.directory.string() + ": " + error.message();
        m_running = false;
        return;
    }
    m_directory.reset(::open(m_settings.directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!m_directory.valid() || !openDataFile()) {
        m_errorText = "cannot create " + dataPath(0).string() + ": " + std::strerror(errno);
        m_running = false;
        return;
    }
    m_log << m_name << " @ " << m_filePath.string() << std::endl;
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

std::filesystem::path FileWriter::dataPath(unsigned sequence) const
{
    char number[16];
    std::snprintf(number, sizeof number, "_%04u.dat", sequence);
    return m_settings.directory / (m_settings.prefix + number);
}

std::filesystem::path FileWriter::sidecarPath() const
{
    return m_settings.directory / (m_settings.prefix + ".userdata.jsonl");
}

// Never replaces a file: an existing name means an earlier recording that must stay intact.
bool FileWriter::openDataFile()
{
    const std::filesystem::path path = dataPath(m_sequence);
    m_file.reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, FILE_MODE));
    if (!m_file.valid()) {
        return false;
    }
    m_filePath = path;
    m_fileBytes = 0;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_artifacts.push_back(path.string());
    return true;
}

void FileWriter::run()
{
    const std::string threadName = "fw" + std::to_string(m_settings.index);
    pthread_setname_np(pthread_self(), threadName.c_str());
    if (m_receiver == nullptr) {
        m_running = false;
    }
    while (m_running) {
        writeUserData();
        if (!m_receiver->hasData(m_reader)) {
            std::this_thread::sleep_for(EMPTY_POLL);
            continue;
        }
        consumeSpan();
    }
    // The receivers are stopped before their consumers: what is left in the ring still belongs
    // to the recording. Bounded by what had arrived, in case a receiver still runs.
    const std::uint64_t arrived = m_receiver != nullptr ? m_receiver->bytesReceived() : 0;
    while (m_receiver != nullptr && m_receiver->hasData(m_reader) && m_bytesHandled + m_bytesFlushed < arrived) {
        consumeSpan();
    }
    writeUserData();
    syncAndClose();
}

void FileWriter::consumeSpan()
{
    std::uint64_t n = m_receiver->bytesAvailable(m_reader);
    if (m_flushing) {
        m_receiver->updateBytesConsumed(m_reader, n);
        m_bytesFlushed += n;
        return;
    }
    if (m_fileBytes == m_settings.maxFileSize) {
        ++m_sequence;
        m_file.reset();
        if (!openDataFile()) {
            failWrite(dataPath(m_sequence), errno);
            return;
        }
    }
    n = std::min(n, m_settings.maxFileSize - m_fileBytes);
    if (m_settings.maxWrite != 0) {
        n = std::min(n, m_settings.maxWrite);
    }
    writeSpan(n);
}

void FileWriter::writeSpan(std::uint64_t n)
{
    std::uint64_t written = 0;
    const int error = writeAll(m_file.get(), m_receiver->data(m_reader), n, written);
    m_fileBytes += written;
    m_bytesHandled += written;
    m_receiver->updateBytesConsumed(m_reader, written);
    if (error != 0) {
        failWrite(m_filePath, error);
    }
}

// The user-data file is made with the first data file, so that a name already taken is known
// before any frame is accepted. Its failure costs the user data only: the stream is still recorded.
void FileWriter::openSidecar()
{
    const std::filesystem::path path = sidecarPath();
    m_sidecar.reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, FILE_MODE));
    if (!m_sidecar.valid()) {
        failUserData("cannot create " + path.string(), errno);
        return;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_sidecarOpened = true;
}

void FileWriter::failUserData(const std::string& what, int error)
{
    const std::string text = what + ": " + std::strerror(error);
    m_log << "### " << m_name << " " << text << "; user data is no longer recorded" << std::endl;
    m_sidecar.reset();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_sidecarBroken = true;
    m_userDataError = text;
    m_userData.clear();
}

void FileWriter::failWrite(const std::filesystem::path& path, int error)
{
    const std::string text = "write " + path.string() + ": " + std::strerror(error);
    m_log << "### " << m_name << " " << text << "; now flushing data" << std::endl;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_writeError = text;
    }
    m_flushing = true;
}

bool FileWriter::queueUserData(UserData& data)
{
    if (!m_running || m_flushing || m_receiver == nullptr) {
        return false;
    }
    std::string line = "{\"offset\":" + std::to_string(m_receiver->bytesReceived()) + ",\"frame\":" + data.json + "}\n";
    std::lock_guard<std::mutex> lock(m_mutex);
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
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_userData.size();
}

void FileWriter::writeUserData()
{
    std::deque<std::string> lines;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        lines.swap(m_userData);
    }
    if (lines.empty() || m_flushing || !m_sidecar.valid()) {
        return;
    }
    for (const std::string& line : lines) {
        std::uint64_t written = 0;
        const int error = writeAll(m_sidecar.get(), line.data(), line.size(), written);
        if (error != 0) {
            failUserData("write " + sidecarPath().string(), error);
            return;
        }
    }
}

void FileWriter::syncAndClose()
{
    if (m_file.valid() && ::fdatasync(m_file.get()) != 0 && !m_flushing) {
        failWrite(m_filePath, errno);
    }
    m_file.reset();
    if (m_sidecar.valid() && ::fdatasync(m_sidecar.get()) != 0) {
        failUserData("sync " + sidecarPath().string(), errno);
    }
    m_sidecar.reset();
    if (m_directory.valid()) {
        // Earlier files of the series, closed unsynced, and the directory entries of them all.
        ::syncfs(m_directory.get());
        ::fsync(m_directory.get());
    }
    m_directory.reset();
}

std::vector<std::string> FileWriter::artifacts() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::string> paths = m_artifacts;
    if (m_sidecarOpened) {
        paths.push_back(sidecarPath().string());
    }
    return paths;
}

std::string FileWriter::writeError() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_writeError.empty() || m_userDataError.empty()) {
        return m_writeError + m_userDataError;
    }
    return m_writeError + "; " + m_userDataError;
}

}  // namespace varek
