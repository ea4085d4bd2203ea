#include "service/RunManifest.h"

#include "consumers/BeneathRoot.h"
#include "receivers/VarekIpReceiver.h"
#include "service/RunLosses.h"

#include <google/protobuf/util/json_util.h>

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <functional>
#include <sstream>
#include <utility>
#include <vector>

namespace varek::service {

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

// Writes all of `text` at the start of the file; a failure is said as `what` and the system's text.
varek::Status writeAll(int fd, const std::string& text, const std::string& what)
{
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return varek::errnoStatus(n < 0 ? errno : EIO, what);
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

std::uint64_t sizeOf(int fd)
{
    struct stat status {};
    return ::fstat(fd, &status) == 0 ? static_cast<std::uint64_t>(status.st_size) : 0;
}

// The reserve a document of `bytes` asks for: twice its size, in whole pages.
std::uint64_t roomFor(std::uint64_t bytes)
{
    constexpr std::uint64_t PAGE = 4096;
    const std::uint64_t room = std::max<std::uint64_t>(RunManifest::MIN_ROOM, 2 * bytes);
    return (room + PAGE - 1) / PAGE * PAGE;
}

using NameOf = std::function<std::string(const std::string&)>;

void addLoss(google::protobuf::RepeatedPtrField<varek::manifest::LossRecord>& losses, const char* reason,
             std::uint64_t count, std::uint64_t bytes)
{
    auto& loss = *losses.Add();
    loss.set_reason(reason);
    loss.set_count(count);
    loss.set_bytes(bytes);
}

void recordStreamLosses(const varek::Pipeline::StreamStatus& stream, varek::manifest::StreamRecord& record)
{
    auto& losses = *record.mutable_losses();
    if (stream.loss) {
        const varek::VarekIpReceiver::Loss& loss = *stream.loss;
        if (loss.kernelDropped != 0) {
            addLoss(losses, LOSS_KERNEL_DROPPED, loss.kernelDropped, 0);
        }
        if (loss.cut != 0) {
            addLoss(losses, LOSS_CUT, loss.cut, loss.cutBytes);
        }
        if (loss.empty != 0) {
            addLoss(losses, LOSS_EMPTY, loss.empty, 0);
        }
        if (loss.refused != 0) {
            addLoss(losses, LOSS_REFUSED, loss.refused, 0);
        }
    }
    if (stream.full) {
        addLoss(losses, LOSS_FULL, 1, 0);
    }
}

void recordConsumerLosses(const varek::Pipeline::ConsumerStatus& consumer, varek::manifest::ConsumerRecord& record)
{
    auto& losses = *record.mutable_losses();
    if (consumer.undelivered != 0) {
        addLoss(losses, LOSS_UNDELIVERED, 0, consumer.undelivered);
    }
    if (consumer.dropped != 0) {
        addLoss(losses, LOSS_DROPPED, 0, consumer.dropped);
    }
    // An error that neither of those explains is the consumer's delivery failing: never silent,
    // even when it came too late to leave anything to drain.
    const bool unexplained = !consumer.error.empty() && consumer.undelivered == 0 && consumer.dropped == 0;
    if (consumer.flushed != 0 || unexplained) {
        addLoss(losses, LOSS_WRITE_ERROR, 0, consumer.flushed);
    }
}

void recordStreamsNamed(const varek::Pipeline::Snapshot& snapshot, varek::manifest::RunManifest& document,
                        const NameOf& nameOf)
{
    document.clear_streams();
    for (std::size_t s = 0; s < snapshot.streams.size(); ++s) {
        const auto& stream = snapshot.streams[s];
        auto& streamRecord = *document.add_streams();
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
        recordStreamLosses(stream, streamRecord);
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
                fileRecord.set_name(nameOf(file.path));
                fileRecord.set_bytes(file.bytes);
                fileRecord.set_xxh3(hex(file.xxh3));
                fileRecord.set_closed(file.closed);
            }
            if (!consumer.userData.empty()) {
                consumerRecord.set_user_data(nameOf(consumer.userData));
            }
            consumerRecord.set_error(consumer.error);
            consumerRecord.set_catch_up_limit_bytes(consumer.catchUpLimit.bytes);
            consumerRecord.set_catch_up_limit_seconds(static_cast<std::uint32_t>(consumer.catchUpLimit.time.count()));
            consumerRecord.set_from_recording_bytes(consumer.feed.fromRecordingBytes);
            consumerRecord.set_gave_up(consumer.feed.gaveUp);
            // An ended consumer reads from nowhere, and what it left is its loss.
            consumerRecord.set_from_recording(!consumer.ended && consumer.feed.fromRecording);
            consumerRecord.set_behind_bytes(consumer.ended ? 0 : consumer.feed.behindBytes);
            consumerRecord.set_behind_seconds(consumer.ended ? 0 : consumer.feed.behindSeconds);
            recordConsumerLosses(consumer, consumerRecord);
        }
    }
}

// Why the run failed, from its streams, or "": a stream that failed ended its data early.
std::string streamFailure(const varek::manifest::RunManifest& document)
{
    for (const auto& stream : document.streams()) {
        if (stream.failed()) {
            return "stream " + std::to_string(stream.index()) + " failed" +
                   (stream.error().empty() ? "" : ": " + stream.error());
        }
    }
    return "";
}

}  // namespace

RunManifest::RunManifest(Made, UniqueFd directory, UniqueFd manifest, fs::path shownDir, std::string name)
    : m_directory(std::move(directory))
    , m_shownDir(shownDir.lexically_normal())
    , m_name(std::move(name))
    , m_temporary(temporaryName(m_name))
    , m_path(m_shownDir / m_name)
    , m_group(varek::dataGroup())
    , m_current(std::move(manifest))
{
}

// The spare holds only an older version: once no write can come, its room goes back to the disk.
RunManifest::~RunManifest()
{
    if (m_spare.valid() && spareInPlace()) {
        (void)::unlinkat(m_directory.get(), m_temporary.c_str(), 0);
    }
}

varek::StatusOr<std::unique_ptr<RunManifest>> RunManifest::create(int rootFd, fs::path relativeDir, fs::path shownDir,
                                                                  std::string name,
                                                                  const varek::rpc::PipelineConfig& pipeline,
                                                                  std::uint32_t runNo)
{
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        temporaryName(name).size() > NAME_MAX) {
        return varek::invalidArgument("the manifest's name \"" + name.substr(0, QUOTED_NAME) +
                                      "\" is not a short plain file name");
    }
    const fs::path shown = shownDir / name;
    // The root is only borrowed: the manifest keeps its own directory, so that every later write
    // lands in the same directory whatever becomes of the paths above it.
    if (!varek::makeBeneath(rootFd, relativeDir)) {
        return varek::errnoStatus(errno, "cannot make " + shownDir.string());
    }
    UniqueFd directory(varek::openDirectoryBeneath(rootFd, relativeDir));
    if (!directory.valid()) {
        return varek::errnoStatus(errno, "cannot open " + shownDir.string());
    }
    // The name is claimed first, so that of two runs given one name only one gets it; the
    // document itself then arrives through the same exchange as every later version, and the
    // claimed file becomes the first spare.
    UniqueFd claim(
        ::openat(directory.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, FILE_MODE));
    if (!claim.valid()) {
        if (errno == EEXIST) {
            return varek::alreadyExists(shown.string() +
                                        " exists already: an earlier run's manifest is never replaced");
        }
        return varek::errnoStatus(errno, "cannot create " + shown.string());
    }
    const gid_t group = varek::dataGroup();
    // Best effort: without the group, only vorqid's own user can check the recording.
    if (group != static_cast<gid_t>(-1)) {
        [[maybe_unused]] const int grouped = ::fchown(claim.get(), static_cast<uid_t>(-1), group);
    }

    auto manifest =
        std::make_unique<RunManifest>(Made{}, std::move(directory), std::move(claim), std::move(shownDir), name);
    auto& document = manifest->m_manifest;
    document.set_run_no(runNo);
    document.set_start_utc(utcNow());
    document.set_updated_utc(document.start_utc());
    *document.mutable_pipeline() = pipeline;
    if (varek::Status written = manifest->write(); !written.ok()) {
        // The name was ours alone: an empty or half-made manifest must not look like a run.
        (void)::unlinkat(manifest->m_directory.get(), name.c_str(), 0);
        return written;
    }
    return manifest;
}

varek::Status RunManifest::update(const varek::Pipeline::Snapshot& snapshot)
{
    varek::MutexLock lock(m_mutex);
    if (m_ended) {
        return {};
    }
    render(snapshot);
    m_manifest.set_updated_utc(utcNow());
    m_manifest.set_error("");
    return write();
}

varek::Status RunManifest::finish(const varek::Pipeline::Snapshot& snapshot, const std::string& error, RunEnd end)
{
    varek::MutexLock lock(m_mutex);
    render(snapshot);
    const std::string now = utcNow();
    m_manifest.set_updated_utc(now);
    if (!m_ended) {
        m_ended = true;
        m_manifest.set_end_utc(now);
        m_manifest.set_ended_by(endName(end));
    }
    const Verdict verdict = judge(m_manifest, error, end);
    m_manifest.set_verdict(verdict.verdict);
    m_manifest.set_complete(verdict.verdict == VERDICT_CLEAN);
    m_manifest.set_error(verdict.why);
    return write();
}

RunManifest::Verdict RunManifest::judge(const varek::manifest::RunManifest& document, const std::string& error,
                                        RunEnd end)
{
    const std::string failure = error.empty() ? streamFailure(document) : error;
    const std::vector<std::string> losses = lossLines(document);
    if (!failure.empty()) {
        return {VERDICT_FAILED, failure};
    }
    if (end == RunEnd::shutdown) {
        return {VERDICT_INTERRUPTED, "vorqid shut down during the run"};
    }
    if (!losses.empty()) {
        return {VERDICT_LOST, "it lost data: " + losses.front() +
                                  (losses.size() > 1 ? " (and " + std::to_string(losses.size() - 1) + " more)" : "")};
    }
    return {VERDICT_CLEAN, ""};
}

const char* RunManifest::endName(RunEnd end)
{
    switch (end) {
    case RunEnd::itself:
        return "itself";
    case RunEnd::stop:
        return "stop";
    case RunEnd::shutdown:
        break;
    }
    return "shutdown";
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

void RunManifest::recordStreams(const varek::Pipeline::Snapshot& snapshot, varek::manifest::RunManifest& document)
{
    recordStreamsNamed(snapshot, document, [](const std::string& path) { return path; });
}

void RunManifest::render(const varek::Pipeline::Snapshot& snapshot)
{
    recordStreamsNamed(snapshot, m_manifest, [this](const std::string& path) { return relativeName(path); });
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

bool RunManifest::spareInPlace() const
{
    struct stat named {};
    struct stat held {};
    return ::fstatat(m_directory.get(), m_temporary.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           ::fstat(m_spare.get(), &held) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino;
}

varek::Status RunManifest::makeSpare()
{
    const int directory = m_directory.get();
    const fs::path shownTemporary = m_shownDir / m_temporary;
    // A spare that a crashed run left behind holds nothing of this one.
    if (::unlinkat(directory, m_temporary.c_str(), 0) != 0 && errno != ENOENT) {
        return varek::errnoStatus(errno, "cannot remove " + shownTemporary.string());
    }
    m_spare.reset(
        ::openat(directory, m_temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, FILE_MODE));
    if (!m_spare.valid()) {
        return varek::errnoStatus(errno, "cannot create " + shownTemporary.string());
    }
    if (m_group != static_cast<gid_t>(-1)) {
        [[maybe_unused]] const int grouped = ::fchown(m_spare.get(), static_cast<uid_t>(-1), m_group);
    }
    m_spareRoom = 0;
    growSpare(MIN_ROOM);
    return {};
}

void RunManifest::growSpare(std::uint64_t bytes)
{
    m_spareRoom = sizeOf(m_spare.get());
    if (m_spareRoom < bytes && ::posix_fallocate(m_spare.get(), 0, static_cast<off_t>(bytes)) == 0) {
        m_spareRoom = bytes;
    }
}

varek::Status RunManifest::write()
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
        return varek::internalError(why.str());
    }
    const int directory = m_directory.get();
    const fs::path shownTemporary = m_shownDir / m_temporary;
    if (!m_spare.valid()) {
        if (varek::Status made = makeSpare(); !made.ok()) {
            return made;
        }
    }
    if (!spareInPlace()) {
        return varek::errnoStatus(EEXIST,
                                  "cannot write " + shownTemporary.string() + ": it is no longer the file vorqid made");
    }
    growSpare(roomFor(text.size() + 1));
    if (text.size() + 1 > m_spareRoom) {
        return varek::errnoStatus(ENOSPC, "cannot write " + shownTemporary.string() + ": the manifest needs " +
                                              std::to_string(text.size() + 1) + " bytes, its room holds " +
                                              std::to_string(m_spareRoom));
    }
    // Blanks over whatever an older version left, so that the file is the document alone.
    text.resize(m_spareRoom - 1, ' ');
    text += '\n';
    const std::string writing = "cannot write " + shownTemporary.string();
    if (varek::Status written = writeAll(m_spare.get(), text, writing); !written.ok()) {
        return written;
    }
    if (::fdatasync(m_spare.get()) != 0) {
        return varek::errnoStatus(errno, writing);
    }
    if (::renameat2(directory, m_temporary.c_str(), directory, m_name.c_str(), RENAME_EXCHANGE) == 0) {
        std::swap(m_spare, m_current);
        std::swap(m_spareRoom, m_currentRoom);
    } else if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) {
        // No exchange here: the old version goes, and a fresh spare is made for the next write.
        if (::renameat(directory, m_temporary.c_str(), directory, m_name.c_str()) != 0) {
            return varek::errnoStatus(errno, "cannot rename " + shownTemporary.string() + " to " + m_name);
        }
        m_current = std::move(m_spare);
        m_currentRoom = m_spareRoom;
    } else {
        return varek::errnoStatus(errno, "cannot exchange " + shownTemporary.string() + " and " + m_name);
    }
    // The exchange is durable only once the directory is.
    if (::fsync(directory) != 0) {
        return varek::errnoStatus(errno, "cannot sync " + m_shownDir.string());
    }
    // The room the next write needs is taken now, while the disk may still have it. A spare that
    // cannot be made now is made again by the next write, which then says why.
    if (m_spare.valid()) {
        growSpare(m_currentRoom);
    } else {
        (void)makeSpare();
    }
    return {};
}

}  // namespace varek::service
