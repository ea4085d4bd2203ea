#include "RunManifest.h"

#include "BeneathRoot.h"

#include <google/protobuf/util/json_util.h>

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sstream>
#include <utility>
#include <vector>

namespace vorqid {

namespace {

namespace fs = std::filesystem;

constexpr mode_t FILE_MODE = 0640;
// The longest name quoted back in a refusal.
constexpr std::size_t QUOTED_NAME = 64;

std::string temporaryName(const std::string& name)
{
    return "." + name + ".tmp";
}

std::string hex(std::uint64_t value)
{
    char text[17];
    std::snprintf(text, sizeof text, "%016" PRIx64, value);
    return text;
}

// Writes all of `text`; 0, or the errno of the failure.
int writeAll(int fd, const std::string& text)
{
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return n < 0 ? errno : EIO;
        }
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

// Why a run whose caller saw no error still did not end cleanly: its first failure, or "".
std::string firstFailure(const varek::Pipeline::Snapshot& snapshot)
{
    for (std::size_t s = 0; s < snapshot.streams.size(); ++s) {
        const auto& stream = snapshot.streams[s];
        if (stream.failed) {
            return "stream " + std::to_string(s) + " failed" + (stream.error.empty() ? "" : ": " + stream.error);
        }
        if (stream.full) {
            return "stream " + std::to_string(s) + ": its ring was full and took no more data";
        }
        for (std::size_t c = 0; c < stream.consumers.size(); ++c) {
            const auto& consumer = stream.consumers[c];
            if (!consumer.error.empty()) {
                return "stream " + std::to_string(s) + " consumer " + std::to_string(c) + " (" + consumer.kind +
                       "): " + consumer.error;
            }
        }
    }
    return "";
}

}  // namespace

RunManifest::RunManifest(Made, UniqueFd directory, fs::path shownDir, std::string name)
    : m_directory(std::move(directory))
    , m_shownDir(shownDir.lexically_normal())
    , m_name(std::move(name))
    , m_temporary(temporaryName(m_name))
    , m_path(m_shownDir / m_name)
    , m_group(varek::dataGroup())
{
}

RunManifest::~RunManifest() = default;

std::unique_ptr<RunManifest> RunManifest::create(int rootFd, fs::path relativeDir, fs::path shownDir, std::string name,
                                                 const varek::rpc::PipelineConfig& pipeline, std::uint32_t runNo,
                                                 std::string& error)
{
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        temporaryName(name).size() > NAME_MAX) {
        error = "the manifest's name \"" + name.substr(0, QUOTED_NAME) + "\" is not a short plain file name";
        return nullptr;
    }
    const fs::path shown = shownDir / name;
    // The root is only borrowed: the manifest keeps its own directory, so that every later write
    // lands in the same directory whatever becomes of the paths above it.
    if (!varek::makeBeneath(rootFd, relativeDir)) {
        error = "cannot make " + shownDir.string() + ": " + std::strerror(errno);
        return nullptr;
    }
    UniqueFd directory(varek::openDirectoryBeneath(rootFd, relativeDir));
    if (!directory.valid()) {
        error = "cannot open " + shownDir.string() + ": " + std::strerror(errno);
        return nullptr;
    }
    // The name is claimed first, so that of two runs given one name only one gets it; the
    // document itself then arrives through the same rename as every later version.
    const UniqueFd claim(
        ::openat(directory.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, FILE_MODE));
    if (!claim.valid()) {
        error = errno == EEXIST ? shown.string() + " exists already: an earlier run's manifest is never replaced"
                                : "cannot create " + shown.string() + ": " + std::strerror(errno);
        return nullptr;
    }

    auto manifest = std::make_unique<RunManifest>(Made{}, std::move(directory), std::move(shownDir), name);
    auto& document = manifest->m_manifest;
    document.set_run_no(runNo);
    document.set_start_utc(utcNow());
    document.set_updated_utc(document.start_utc());
    *document.mutable_pipeline() = pipeline;
    if (!manifest->write()) {
        error = manifest->m_writeError;
        // The name was ours alone: an empty or half-made manifest must not look like a run.
        (void)::unlinkat(manifest->m_directory.get(), name.c_str(), 0);
        return nullptr;
    }
    return manifest;
}

bool RunManifest::update(const varek::Pipeline::Snapshot& snapshot, bool ended, const std::string& error)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_ended && !ended) {
        return true;
    }
    render(snapshot);
    const std::string now = utcNow();
    m_manifest.set_updated_utc(now);
    if (ended) {
        m_ended = true;
        // A final write tried again keeps the run's first end.
        if (m_manifest.end_utc().empty()) {
            m_manifest.set_end_utc(now);
        }
        const std::string why = error.empty() ? firstFailure(snapshot) : error;
        m_manifest.set_complete(why.empty());
        m_manifest.set_error(why);
    } else {
        m_manifest.set_error(error);
    }
    return write();
}

bool RunManifest::finish(const varek::Pipeline::Snapshot& snapshot, const std::string& error)
{
    return update(snapshot, true, error);
}

std::string RunManifest::writeError() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_writeError;
}

std::string RunManifest::utcNow()
{
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

void RunManifest::render(const varek::Pipeline::Snapshot& snapshot)
{
    m_manifest.clear_streams();
    for (std::size_t s = 0; s < snapshot.streams.size(); ++s) {
        const auto& stream = snapshot.streams[s];
        auto& streamRecord = *m_manifest.add_streams();
        streamRecord.set_index(static_cast<std::uint32_t>(s));
        streamRecord.set_received(stream.received);
        streamRecord.set_failed(stream.failed);
        streamRecord.set_error(stream.error);
        streamRecord.set_full(stream.full);
        if (stream.loss) {
            auto& loss = *streamRecord.mutable_loss();
            loss.set_kernel_dropped(stream.loss->kernelDropped);
            loss.set_longest_train(stream.loss->longestTrain);
            loss.set_cut(stream.loss->cut);
            loss.set_cut_bytes(stream.loss->cutBytes);
            loss.set_empty(stream.loss->empty);
            loss.set_refused(stream.loss->refused);
        }
        for (std::size_t c = 0; c < stream.consumers.size(); ++c) {
            const auto& consumer = stream.consumers[c];
            auto& consumerRecord = *streamRecord.add_consumers();
            consumerRecord.set_index(static_cast<std::uint32_t>(c));
            consumerRecord.set_kind(consumer.kind);
            consumerRecord.set_lag_policy(varek::lagPolicyName(consumer.lagPolicy));
            consumerRecord.set_handled(consumer.handled);
            consumerRecord.set_flushed(consumer.flushed);
            consumerRecord.set_dropped(consumer.dropped);
            consumerRecord.set_undelivered(consumer.undelivered);
            consumerRecord.set_durable(consumer.durable);
            for (const varek::RecordedFile& file : consumer.files) {
                auto& fileRecord = *consumerRecord.add_files();
                fileRecord.set_name(relativeName(file.path));
                fileRecord.set_bytes(file.bytes);
                fileRecord.set_xxh3(hex(file.xxh3));
                fileRecord.set_closed(file.closed);
            }
            if (!consumer.userData.empty()) {
                consumerRecord.set_user_data(relativeName(consumer.userData));
            }
            consumerRecord.set_error(consumer.error);
        }
    }
}

// Relative to the manifest's directory, so that the recording can move as a whole; a path that
// cannot be put so is kept as it is.
std::string RunManifest::relativeName(const std::string& path) const
{
    const fs::path file(path);
    if (file.is_absolute() && m_shownDir.is_absolute()) {
        const fs::path relative = file.lexically_relative(m_shownDir);
        if (!relative.empty()) {
            return relative.generic_string();
        }
    }
    return file.generic_string();
}

bool RunManifest::write()
{
    std::string text;
    google::protobuf::util::JsonPrintOptions options;
    options.add_whitespace = true;
    options.always_print_primitive_fields = true;
    options.preserve_proto_field_names = true;
    const auto rendered = google::protobuf::util::MessageToJsonString(m_manifest, &text, options);
    if (!rendered.ok()) {
        std::ostringstream why;
        why << "cannot render " << m_path.string() << ": " << rendered.message();
        m_writeError = why.str();
        return false;
    }
    const int directory = m_directory.get();
    const fs::path shownTemporary = m_shownDir / m_temporary;
    // A temporary that a failed write left behind would refuse the fresh one.
    if (::unlinkat(directory, m_temporary.c_str(), 0) != 0 && errno != ENOENT) {
        return fail("cannot remove " + shownTemporary.string(), errno);
    }
    UniqueFd fd(
        ::openat(directory, m_temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, FILE_MODE));
    if (!fd.valid()) {
        return fail("cannot create " + shownTemporary.string(), errno);
    }
    // Best effort: without the group, only vorqid's own user can check the recording.
    if (m_group != static_cast<gid_t>(-1)) {
        [[maybe_unused]] const int grouped = ::fchown(fd.get(), static_cast<uid_t>(-1), m_group);
    }
    int error = writeAll(fd.get(), text);
    if (error == 0 && ::fdatasync(fd.get()) != 0) {
        error = errno;
    }
    // Once synced, nothing a close could report is lost.
    fd.reset();
    if (error != 0) {
        (void)::unlinkat(directory, m_temporary.c_str(), 0);
        return fail("cannot write " + shownTemporary.string(), error);
    }
    if (::renameat(directory, m_temporary.c_str(), directory, m_name.c_str()) != 0) {
        error = errno;
        (void)::unlinkat(directory, m_temporary.c_str(), 0);
        return fail("cannot rename " + shownTemporary.string() + " to " + m_name, error);
    }
    // The rename is durable only once the directory is.
    if (::fsync(directory) != 0) {
        return fail("cannot sync " + m_shownDir.string(), errno);
    }
    m_writeError.clear();
    return true;
}

bool RunManifest::fail(const std::string& what, int error)
{
    m_writeError = what + ": " + std::strerror(error);
    return false;
}

}  // namespace vorqid
