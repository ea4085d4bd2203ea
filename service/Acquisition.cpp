#include "service/Acquisition.h"

#include "consumers/FileWriter.h"
#include "pipeline/LostLine.h"
#include "pipeline/StreamKinds.h"
#include "service/ConsumerKinds.h"
#include "service/PipelineCheck.h"
#include "service/RunLosses.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <utility>

namespace varek::service {

namespace {

std::string utcStamp()
{
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    // gmtime_r() fills the caller's buffer, where gmtime() would share one between threads. The
    // format gives eight digits, a dash and six digits, which sort by time as plain text.
    gmtime_r(&now, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &utc);
    return text;
}

double wallClockSeconds()
{
    // The system clock gives a time since the epoch. It may be set back during a run, which is why
    // runtime() measures on the steady clock instead.
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration<double>(now).count();
}

}  // namespace

Acquisition::Acquisition(vorqid::v1::ExtendedPipelineConfig config, varek::rpc::RunProperties run,
                         std::filesystem::path dataRoot, LogHub& hub, CheckPolicy policy)
    : m_config(std::move(config))
    , m_run(std::move(run))
    , m_dataRoot(std::move(dataRoot))
    , m_policy(policy)
    , m_hub(hub)
    , m_log(hub)
{
}

Acquisition::~Acquisition()
{
    // Returns at once when start() was refused or the run was already finished, as m_finished is
    // then set.
    finish();
}

std::ostream& Acquisition::newLog()
{
    // Each stream sits behind a unique_ptr, so the references handed out earlier stay valid when
    // the vector grows. m_objectLogs is declared before m_pipeline and therefore destroyed after
    // it. The vector has no lock, so the factories calling this must run one at a time.
    m_objectLogs.push_back(std::make_unique<LogStream>(m_hub));
    return *m_objectLogs.back();
}

varek::Status Acquisition::start()
{
    m_started = std::chrono::steady_clock::now();
    m_startDate = utcStamp();
    m_log << "Run " << m_run.run_no() << " starting (" << m_config.streams_size() << " streams, "
          << (m_run.daq_secs() == 0 ? std::string("until stopped") : std::to_string(m_run.daq_secs()) + " s") << ")"
          << std::endl;
    // Memory and threads may have gone elsewhere since the configuration was checked.
    varek::Status room = checkMemory(m_config, m_policy);
    if (room.ok()) {
        room = checkThreads(m_config, m_policy);
    }
    if (room.ok()) {
        room = checkDisk(m_config, m_dataRoot, m_policy);
    }
    if (!room.ok()) {
        m_error = room.message();
        return refuse(room.code());
    }
    m_records = recordsFiles(m_config);
    if (m_error = takenName(); !m_error.empty()) {
        return refuse(varek::StatusCode::alreadyExists);
    }
    std::optional<std::vector<varek::Pipeline::StreamPlan>> built = plans();
    if (!built) {
        return refuse(varek::StatusCode::failedPrecondition);
    }
    if (!createManifest()) {
        // Another run may have claimed the name since it was looked at.
        return refuse(takenName().empty() ? varek::StatusCode::failedPrecondition : varek::StatusCode::alreadyExists);
    }
    varek::Pipeline::Rules rules;
    // Many streams end in the time of the slowest, not of all of them in turn.
    rules.parallelTeardown = true;
    rules.drainTime = m_policy.drainTime;
    rules.nameFullHolder = true;
    if (m_run.daq_secs() != 0) {
        rules.durationSeconds = m_run.daq_secs();
    }
    m_pipeline = std::make_unique<varek::Pipeline>(std::move(*built), rules, m_log);
    if (!m_pipeline->setUp()) {
        m_error = m_pipeline->error();
        finish();
        return varek::failedPrecondition(m_error);
    }
    return {};
}

varek::Status Acquisition::refuse(varek::StatusCode code)
{
    m_log << "### " << m_error << std::endl;
    m_finished = true;
    return {code, m_error};
}

RunFileNames Acquisition::fileNames() const
{
    return {m_startDate, m_run.run_no()};
}

std::string Acquisition::takenName() const
{
    bool first = true;
    for (std::size_t i = 0; i < streamCount(); ++i) {
        const vorqid::v1::ExtendedStream& stream = m_config.streams(static_cast<int>(i));
        for (int k = 0; k < stream.consumers_size(); ++k) {
            if (!stream.consumers(k).has_file_destination()) {
                continue;
            }
            const varek::rpc::FileDestination& file = stream.consumers(k).file_destination();
            // The manifest lies beside the first file destination's files.
            const bool manifestHere = std::exchange(first, false);
            const auto target = resolveFileTarget(file.basename(), m_dataRoot);
            if (!target) {
                continue;
            }
            std::error_code error;
            const std::filesystem::path manifest = target->directory / fileNames().manifest(target->name, file.no_date());
            if (manifestHere && std::filesystem::exists(std::filesystem::symlink_status(manifest, error))) {
                return manifest.string() + " exists already: an earlier run's manifest is never replaced";
            }
            const std::filesystem::path data =
                target->directory / (fileNames().dataPrefix(target->name, file.no_date(), i, static_cast<std::size_t>(k)) +
                                     varek::FileWriter::sequenceSuffix(0));
            if (std::filesystem::exists(std::filesystem::symlink_status(data, error))) {
                return data.string() + " exists already: an earlier run's files are never replaced";
            }
        }
    }
    return "";
}

bool Acquisition::createManifest()
{
    for (const vorqid::v1::ExtendedStream& stream : m_config.streams()) {
        for (const vorqid::v1::ExtendedConsumer& consumer : stream.consumers()) {
            if (!consumer.has_file_destination()) {
                continue;
            }
            const varek::rpc::FileDestination& file = consumer.file_destination();
            const auto target = resolveFileTarget(file.basename(), m_dataRoot);
            std::error_code error;
            const std::filesystem::path root = std::filesystem::weakly_canonical(m_dataRoot, error);
            if (!target || error) {
                m_error = "the manifest's place is no longer inside the data root";
                return false;
            }
            const UniqueFd rootFd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (!rootFd.valid()) {
                m_error = "cannot open the data root " + root.string() + ": " + std::strerror(errno);
                return false;
            }
            const std::string name = fileNames().manifest(target->name, file.no_date());
            auto made = RunManifest::create(rootFd.get(), target->directory.lexically_relative(root), target->directory,
                                            name, toDaq(m_config), m_run.run_no());
            if (!made.ok()) {
                m_error = made.status().message();
                return false;
            }
            m_manifest = std::move(made).value();
            m_log << "Run " << m_run.run_no() << " manifest " << m_manifest->path().string() << std::endl;
            return true;
        }
    }
    return true;
}

std::optional<std::vector<varek::Pipeline::StreamPlan>> Acquisition::plans()
{
    std::vector<varek::Pipeline::StreamPlan> plans;
    for (std::size_t i = 0; i < streamCount(); ++i) {
        const vorqid::v1::ExtendedStream& configured = m_config.streams(static_cast<int>(i));
        const varek::rpc::Receiver receiver = configured.receiver();
        varek::Pipeline::StreamPlan plan;
        const varek::ReceiverSource source =
            receiver.has_pci_channel()
                ? varek::ReceiverSource{varek::ReceiverKind::pcieDma, "", static_cast<int>(receiver.pci_channel())}
                : varek::ReceiverSource{varek::ReceiverKind::udp, receiver.xgbe_address().host(),
                                        static_cast<int>(receiver.xgbe_address().port())};
        const std::uint64_t bytes = varek::PipelineLimits::ringBytes(receiver.buffer_size());
        plan.makeReceiver = [this, source, bytes] { return varek::makeReceiver(source, bytes, newLog()); };
        if (configured.consumers().empty()) {
            plan.consumers.push_back(varek::drainPlan([this]() -> std::ostream& { return newLog(); }));
        }
        const bool recorded = streamRecorded(configured);
        for (int k = 0; k < configured.consumers_size(); ++k) {
            std::optional<varek::Pipeline::ConsumerPlan> consumer = consumerPlan(i, k);
            if (!consumer) {
                return std::nullopt;
            }
            const varek::LagPolicy lag = lagPolicyOf(configured.consumers(k), recorded);
            const varek::CatchUpLimit limit = catchUpLimitOf(configured.consumers(k));
            consumer->make = [make = std::move(consumer->make), lag, limit](varek::VarekReceiver* stream) {
                std::unique_ptr<varek::DataConsumer> made = make(stream);
                made->setLagPolicy(lag);
                made->setCatchUpLimit(limit);
                return made;
            };
            plan.consumers.push_back(std::move(*consumer));
        }
        plans.push_back(std::move(plan));
    }
    return plans;
}

std::optional<varek::Pipeline::ConsumerPlan> Acquisition::consumerPlan(std::size_t stream, int index)
{
    const vorqid::v1::ExtendedConsumer& consumer = m_config.streams(static_cast<int>(stream)).consumers(index);
    const ConsumerKind* kind = consumerKind(consumer.target_case());
    const ConsumerBuild build{m_dataRoot, m_policy, m_run.run_no(), m_startDate, stream, static_cast<std::size_t>(index),
                              [this]() -> std::ostream& { return newLog(); }};
    varek::StatusOr<ConsumerKind::Make> make = kind->plan(consumer, build);
    if (!make.ok()) {
        m_error = make.status().message();
        return std::nullopt;
    }
    return varek::Pipeline::ConsumerPlan{kind->name, std::move(*make)};
}

std::filesystem::path Acquisition::manifestPath() const
{
    return m_manifest ? m_manifest->path() : std::filesystem::path();
}

// Goes on counting after finish(), so the length of a finished run is the one in the status that
// finish() returned.
double Acquisition::runtime() const
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - m_started).count();
}

bool Acquisition::stopping() const
{
    return m_pipeline && m_pipeline->stopping();
}

varek::rpc::DaqStatus Acquisition::toStatus(const varek::Pipeline::Snapshot& snapshot) const
{
    varek::rpc::DaqStatus status;
    status.set_stopping(snapshot.stopping);
    varek::manifest::RunManifest recorded;
    RunManifest::recordStreams(snapshot, recorded);
    status.set_ts(wallClockSeconds());
    status.set_runtime(runtime());
    for (std::size_t s = 0; s < snapshot.streams.size(); ++s) {
        const varek::Pipeline::StreamStatus& stream = snapshot.streams[s];
        const varek::manifest::StreamRecord& streamRecord = recorded.streams(static_cast<int>(s));
        varek::rpc::StreamStats* stats = status.add_stream_stats();
        stats->set_received(stream.received);
        for (std::size_t c = 0; c < stream.consumers.size(); ++c) {
            const varek::Pipeline::ConsumerStatus& consumer = stream.consumers[c];
            const varek::manifest::ConsumerRecord& consumerRecord = streamRecord.consumers(static_cast<int>(c));
            varek::rpc::ConsumerStats* out = stats->add_consumer_stats();
            out->set_consumed(consumer.handled);
            out->set_userdataqueue_count(static_cast<std::uint32_t>(consumer.userDataQueued));
            for (const std::string& path : consumer.artifacts) {
                out->add_artifacts(path);
            }
            // The status has no field for what a consumer that may lose data dropped: a line of its
            // own, also at 0, so that a preview's users see that it is counted.
            if (consumer.mayDrop || consumer.dropped != 0) {
                out->add_artifacts("dropped " + std::to_string(consumer.dropped) + " B of " +
                                   std::to_string(consumer.handled + consumer.dropped) + " B offered");
            }
            // Nor for what was lost: a line per loss, the stream's own with its first consumer, so
            // that each is said once.
            if (c == 0) {
                for (const varek::manifest::LossRecord& loss : streamRecord.losses()) {
                    out->add_artifacts(std::string(LOST_ARTIFACT) + lossLine(streamRecord, nullptr, loss));
                }
            }
            for (const varek::manifest::LossRecord& loss : consumerRecord.losses()) {
                out->add_artifacts(std::string(LOST_ARTIFACT) + lossLine(streamRecord, &consumerRecord, loss));
            }
            // The status has no field for it: a failed delivery says so after its files.
            if (!consumer.error.empty()) {
                out->add_artifacts("### " + consumer.error);
            }
            // Nor for a stream that failed: each of its consumers says so last.
            if (stream.failed) {
                out->add_artifacts("### " + stream.error);
            }
        }
    }
    return status;
}

varek::rpc::DaqStatus Acquisition::status() const
{
    if (!m_pipeline) {
        // Without a pipeline the status lists no streams but still carries the time and the
        // runtime.
        return toStatus({});
    }
    return toStatus(m_pipeline->snapshot());
}

varek::Pipeline::Snapshot Acquisition::snapshot() const
{
    return m_pipeline ? m_pipeline->snapshot() : varek::Pipeline::Snapshot{};
}

bool Acquisition::tick()
{
    const bool over = m_pipeline && m_pipeline->tick([](int, const varek::Pipeline::Snapshot&) {});
    if (over) {
        m_end.store(RunEnd::itself);
    }
    return over;
}

void Acquisition::endOnRequest()
{
    m_end.store(RunEnd::stop);
}

void Acquisition::progress(const varek::Pipeline::Snapshot& snapshot)
{
    varek::MutexLock lock(m_progress);
    if (m_over || !m_pipeline || !m_records) {
        return;
    }
    if (m_manifest) {
        const varek::Status written = m_manifest->update(snapshot);
        if (!written.ok() && !m_manifestFailed) {
            m_log << "### " << written.message() << std::endl;
        }
        m_manifestFailed = !written.ok();
    }
    const std::optional<std::uint64_t> space = freeSpace(m_dataRoot);
    if (!space) {
        return;
    }
    if (*space < m_policy.diskWarning && !m_spaceWarned) {
        m_log << "## The data root " << m_dataRoot.string() << " has " << *space / MEBIBYTE
              << " MiB free, less than the warning level of " << m_policy.diskWarning / MEBIBYTE << " MiB"
              << std::endl;
    }
    m_spaceWarned = *space < m_policy.diskWarning;
}

void Acquisition::stopReceivers()
{
    // Leaves m_finished alone: finish() is still needed to tear the pipeline down.
    if (m_pipeline) {
        m_pipeline->stopIntake();
    }
}

bool Acquisition::failed() const
{
    return m_pipeline && m_pipeline->failed();
}

varek::rpc::DaqStatus Acquisition::finish()
{
    if (m_finished) {
        return status();
    }
    m_finished = true;
    const varek::Pipeline::Snapshot last = m_pipeline ? m_pipeline->tearDown() : varek::Pipeline::Snapshot{};
    varek::rpc::DaqStatus final = toStatus(last);
    {
        varek::MutexLock lock(m_progress);
        m_over = true;
        if (m_manifest) {
            if (const varek::Status written = m_manifest->finish(last, m_error, m_end.load()); !written.ok()) {
                m_log << "### " << written.message() << std::endl;
            }
        }
    }
    // The same words as vorqi's own at the end of a run.
    for (std::size_t i = 0; i < last.streams.size(); ++i) {
        if (const auto& loss = last.streams[i].loss; loss && loss->any()) {
            m_log << varek::lostLine(i, loss->kernelDropped, loss->cut, loss->cutBytes, loss->empty, loss->refused,
                                     loss->longestTrain)
                  << std::endl;
        }
    }
    m_log << "Run " << m_run.run_no() << " stopped" << std::endl;
    return final;
}

bool Acquisition::insertUserData(std::size_t stream, const std::string& json)
{
    if (!m_pipeline) {
        return false;
    }
    varek::UserData data{json};
    return m_pipeline->queueUserData(stream, data);
}

}  // namespace varek::service
