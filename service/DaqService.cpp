/*
 * Takes a checked pipeline through runs on behalf of gRPC clients: configure stores it, Start
 * builds an Acquisition from it, and Stop, shutdown or the supervisor's tick ends that run through
 * finishRun. A run passes from m_run to m_draining and is then reduced to m_final and m_finalRun,
 * each step under m_mutex. Drains and snapshots work on a shared_ptr copied under the lock and
 * used after its release. Streaming calls end in follow or serveLog, which wait in short slices to
 * notice a cancelled call and look at m_closed to end. The stored pipeline serves later Starts
 * until another replaces it.
 */
#include "service/DaqService.h"

#include "service/Access.h"
#include "service/GrpcStatus.h"

#include "service/MetricsExporter.h"
#include "service/PipelineCheck.h"
#include "service/RunStatusReport.h"

#include <google/protobuf/util/json_util.h>

namespace varek::service {

namespace {

// Bounds how long a waiting follower, of the log or of the status, takes to notice that its call
// was cancelled, since nothing here signals a cancellation.
constexpr auto LOG_POLL = std::chrono::milliseconds(200);

// For calls that come in the wrong order, such as a Start without a pipeline: the same request can
// pass once the service's state has changed.
grpc::Status notNow(const std::string& why)
{
    return {grpc::StatusCode::FAILED_PRECONDITION, why};
}

// The mark comes on top of `most`: with 200, a text of 200 bytes stays whole and one of 201
// becomes 200 bytes and the 6 of the mark.
std::string cut(const std::string& text, std::size_t most)
{
    return text.size() <= most ? text : text.substr(0, most) + " [...]";
}

// Wall-clock time with its fraction, so it can jump when the system clock is set; waits in this
// service use steady_clock instead.
double epochSeconds()
{
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Collects what RunStatusReport needs besides a snapshot. `over` is true only from finishRun,
// after finish() has returned.
RunStatusReport::Run factsOf(const Acquisition& run, bool over)
{
    RunStatusReport::Run facts;
    // A pointer into the run, not a copy: the caller must hold its reference to the run for as
    // long as the facts are used.
    facts.config = &run.config();
    facts.properties = run.run();
    facts.manifest = run.manifestPath();
    facts.ts = epochSeconds();
    facts.runtime = run.runtime();
    facts.over = over;
    // Error and end are filled in only for a finished run; a draining one is still reported
    // without them.
    if (over) {
        facts.error = run.error();
        facts.end = run.endedBy();
    }
    return facts;
}

}  // namespace

// fetch_add returns the count before this call: with a cap of 16, the 16th caller sees 15 and is
// let in, the 17th sees 16 and is refused. Counting and testing in one atomic step keeps two
// callers from both taking the last place.
DaqService::Subscription::Subscription(std::atomic<int>& open, int cap)
    : m_open(open)
    , m_refused(open.fetch_add(1) >= cap)
{
}

// A refused subscription was counted too, so the count is taken back in either case.
DaqService::Subscription::~Subscription()
{
    m_open.fetch_sub(1);
}

// The supervisor starts in the body, when all members it uses, the lock and the condition
// variables among them, are constructed.
DaqService::DaqService(std::filesystem::path dataRoot, std::string token, LogHub& hub, int maxSubscribers,
                       CheckPolicy policy, MetricsExporter* metrics)
    : m_dataRoot(std::move(dataRoot))
    , m_token(std::move(token))
    , m_hub(hub)
    , m_maxSubscribers(maxSubscribers)
    , m_policy(policy)
    , m_metrics(metrics)
    , m_log(hub)
{
    m_supervisor = std::thread([this] { supervise(); });
}

DaqService::~DaqService()
{
    shutdown();
}

// Called again, as the destructor does after an explicit shutdown, it finds no run and no thread
// to join and returns.
void DaqService::shutdown()
{
    // Set before the lock, so that a Start waiting for it is refused once it gets it.
    m_shutdown = true;
    {
        std::unique_lock<std::mutex> lock(m_mutex.native());
        m_mutex.assertHeld();
        if (m_run) {
            finishRun(lock);
        }
        // The run may be draining on another thread, in Stop or in the supervisor; finishRun
        // signals m_drained there.
        m_drained.wait(lock, [this] {
            m_mutex.assertHeld();
            return !m_draining;
        });
        // Set only now, when m_final and m_finalRun are stored, so that a follower that sees it
        // set can send the final status. Under the lock, so that no follower misses the wake-up
        // between its test and its wait.
        m_closed = true;
    }
    m_wake.notify_all();
    m_hub.wake();
    // Joined with the lock released, because the supervisor has to take it again to leave its
    // loop.
    if (m_supervisor.joinable()) {
        m_supervisor.join();
    }
}

// Ticks alone would not do: when the supervisor itself drains a run, it stays in finishRun and
// stops ticking, while the consumers' counts go on. The mark can also fall: 100 ticks and 5000
// handled give 5100, and 100 again once the drain is over. Compare it for change, not for growth.
std::uint64_t DaqService::progressMark()
{
    std::shared_ptr<Acquisition> draining;
    {
        varek::MutexLock lock(m_mutex);
        draining = m_draining;
    }
    std::uint64_t mark = m_supervisorTicks.load(std::memory_order_relaxed);
    if (draining) {
        for (const varek::Pipeline::StreamStatus& stream : draining->snapshot().streams) {
            for (const varek::Pipeline::ConsumerStatus& consumer : stream.consumers) {
                mark += consumer.handled;
            }
        }
    }
    return mark;
}

// Each RPC method calls this before it touches any state. An empty configured token switches the
// check off.
grpc::Status DaqService::authorize(const grpc::ServerContext* context) const
{
    if (m_token.empty()) {
        return grpc::Status::OK;
    }
    const auto& metadata = context->client_metadata();
    const auto found = metadata.find(AUTHORIZATION);
    if (found != metadata.end() &&
        carriesToken(std::string_view(found->second.data(), found->second.size()), m_token)) {
        return grpc::Status::OK;
    }
    return {grpc::StatusCode::UNAUTHENTICATED, "a valid token is required"};
}

grpc::Status DaqService::shuttingDown(grpc::ServerContext* context)
{
    // The mark lets a client tell this answer from an UNAVAILABLE that gRPC itself reports, as for
    // a lost connection.
    context->AddTrailingMetadata(SHUTTING_DOWN, "1");
    return {grpc::StatusCode::UNAVAILABLE, "vorqid is shutting down"};
}

grpc::Status DaqService::GetVersion(grpc::ServerContext* context, const varek::rpc::Empty*,
                                    varek::rpc::Version* response)
{
    if (grpc::Status status = authorize(context); !status.ok()) {
        return status;
    }
    response->set_product("vorqid");
    response->set_majr(VORQI_VERSION_MAJOR);
    response->set_minr(VORQI_VERSION_MINOR);
    response->set_patch(VORQI_VERSION_PATCH);
    return grpc::Status::OK;
}

grpc::Status DaqService::GetLogging(grpc::ServerContext* context, const varek::rpc::Empty*,
                                    grpc::ServerWriter<varek::rpc::LogLine>* writer)
{
    if (grpc::Status status = authorize(context); !status.ok()) {
        return status;
    }
    varek::rpc::LogLine out;
    // From sequence number 0 with no end: all the lines still held, then new ones as they come.
    return serveLog(context, 0, std::nullopt, [&](const LogHub::Line& line) {
        out.set_text(line.text);
        return writer->Write(out);
    });
}

grpc::Status DaqService::log(grpc::ServerContext* context, const vorqid::v1::LogRequest& request,
                             grpc::ServerWriter<vorqid::v1::LogEntry>* writer)
{
    if (grpc::Status status = authorize(context); !status.ok()) {
        return status;
    }
    const std::uint64_t end = m_hub.end();
    // Zero asks for everything, and so does a count that reaches past the start: with end 1000,
    // last 50 starts at 950, while last 0 and last 2000 both start at 0. The early test also keeps
    // the unsigned subtraction from wrapping.
    const std::uint64_t next = request.last() == 0 || request.last() >= end ? 0 : end - request.last();
    vorqid::v1::LogEntry out;
    // A dump is bounded by the end taken above, so lines logged while it is being sent cannot
    // prolong it.
    return serveLog(context, next, request.follow() ? std::nullopt : std::optional<std::uint64_t>(end),
                    [&](const LogHub::Line& line) {
                        out.set_time(std::chrono::duration<double>(line.at.time_since_epoch()).count());
                        out.set_text(line.text);
                        return writer->Write(out);
                    });
}

grpc::Status DaqService::serveLog(grpc::ServerContext* context, std::uint64_t next, std::optional<std::uint64_t> until,
                                  const std::function<bool(const LogHub::Line&)>& write)
{
    // Lives until the call returns, by whichever path, and so holds its place among the log's
    // followers for just that long.
    const Subscription subscription(m_logSubscribers, m_maxSubscribers);
    if (subscription.refused()) {
        return {grpc::StatusCode::RESOURCE_EXHAUSTED,
                "at most " + std::to_string(m_maxSubscribers) + " clients may follow the log at once"};
    }
    while (!context->IsCancelled() && (!until || next < *until)) {
        // Read before the lines: once closed, the reads go on until the log's last line is sent.
        const bool closed = m_closed;
        // read() moves `next` past the lines it returns. A dump does not wait for more; a follower
        // waits for one poll at most and then looks at its call again.
        const std::vector<LogHub::Line> lines = m_hub.read(next, until ? std::chrono::milliseconds(0) : LOG_POLL);
        // The first line's number: read() skips what left the backlog before it came to it.
        const std::uint64_t start = next - lines.size();
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (until && start + i >= *until) {
                return grpc::Status::OK;
            }
            if (!write(lines[i])) {
                return grpc::Status::OK;
            }
        }
        // Nothing is left to dump, though `next` may not have reached `until`; without this the
        // loop would spin, as a dump's reads do not wait.
        if (until && lines.empty()) {
            return grpc::Status::OK;
        }
        if (closed && lines.empty()) {
            return shuttingDown(context);
        }
    }
    return grpc::Status::OK;
}

grpc::Status DaqService::ConfigPipeline(grpc::ServerContext* context, const varek::rpc::PipelineConfig* request,
                                        varek::rpc::Empty*)
{
    if (grpc::Status status = authorize(context); !status.ok()) {
        return status;
    }
    // The plain request is turned into the extended form, so that both kinds of configuration pass
    // the same check and are stored alike.
    return configure(toExtended(*request));
}

grpc::Status DaqService::configure(const vorqid::v1::ExtendedPipelineConfig& pipeline)
{
    varek::MutexLock lock(m_mutex);
    // A draining run counts as well. The lock is held from here to the store, so no Start can slip
    // in between the check and the new pipeline.
    if (m_run || m_draining) {
        return notNow("a run is going on; stop it first");
    }
    // A refused pipeline leaves the earlier one in place, and a later Start still uses that.
    const grpc::Status status = varek::toGrpc(checkPipeline(pipeline, m_dataRoot, m_policy));
    if (!status.ok()) {
        // The refusal may quote what the client sent: only a short piece of it is kept.
        m_log << "### Pipeline refused: " << cut(status.error_message(), MAX_LOGGED_REFUSAL) << std::endl;
        return status;
    }
    m_pipeline = pipeline;
    m_log << "Pipeline configured with " << pipeline.streams_size()
          << (pipeline.streams_size() == 1 ? " stream" : " streams") << std::endl;
    return grpc::Status::OK;
}

grpc::Status DaqService::ConfigDaq(grpc::ServerContext* context, const varek::rpc::DaqConfig* request,
                                   varek::rpc::DaqConfig* response)
{
    if (grpc::Status status = authorize(context); !status.ok()) {
        return status;
    }
    *response = *request;
    return grpc::Status::OK;
}

grpc::Status DaqService::InsertUserData(grpc::ServerContext* context, const varek::rpc::UserDataFrame* request,
                                        varek::rpc::BoolValue* response)
{
    if (grpc::Status status = authorize(context); !status.ok()) {
        return status;
    }
    if (request->data_case() == varek::rpc::UserDataFrame::DATA_NOT_SET) {
        return {grpc::StatusCode::INVALID_ARGUMENT, "data: none of binary, json or status is set"};
    }
    // Field names stay as in the proto file (stream_idx, not streamIdx), and plain fields are
    // printed even at their default, so stream 0 still shows its index.
    google::protobuf::util::JsonPrintOptions options;
    options.preserve_proto_field_names = true;
    options.always_print_primitive_fields = true;
    std::string json;
    if (!google::protobuf::util::MessageToJsonString(*request, &json, options).ok()) {
        return {grpc::StatusCode::INVALID_ARGUMENT, "data: cannot be rendered as JSON"};
    }
    // Taken only after the JSON is made, so that rendering a large frame does not hold up other
    // calls.
    varek::MutexLock lock(m_mutex);
    // The index counts from 0: with 2 streams, 2 is the first one refused. Without a running run
    // there is nothing to compare with, and the answer is OK with the value false, also during a
    // drain.
    if (m_run && request->stream_idx() >= m_run->streamCount()) {
        return {grpc::StatusCode::INVALID_ARGUMENT, "stream_idx: " + std::to_string(request->stream_idx()) +
                                                        " is not one of the " + std::to_string(m_run->streamCount()) +
                                                        " streams"};
    }
    response->set_value(m_run && m_run->insertUserData(request->stream_idx(), json));
    return grpc::Status::OK;
}

grpc::Status DaqService::Start(grpc::ServerContext* context, const varek::rpc::RunProperties* request,
                               varek::rpc::RunProperties* response)
{
    if (grpc::Status status = authorize(context); !status.ok()) {
        return status;
    }
    varek::MutexLock lock(m_mutex);
    // Tested under the lock: either shutdown finds the run that this call made and ends it, or
    // this call sees the flag.
    if (m_shutdown) {
        return shuttingDown(context);
    }
    if (!m_pipeline) {
        return notNow("no pipeline is configured");
    }
    // A second run of the same number would mix its status, log and metrics with the first's.
    if (const std::optional<std::uint32_t> last = lastRunNo(); last && *last == request->run_no()) {
        return {grpc::StatusCode::ALREADY_EXISTS, "run " + std::to_string(*last) +
                                                      " exists already: a new run needs a number of its own"};
    }
    if (m_run) {
        return notNow("run " + std::to_string(m_run->run().run_no()) + " is going on");
    }
    if (m_draining) {
        return notNow("run " + std::to_string(m_draining->run().run_no()) + " is still stopping");
    }
    auto run = std::make_shared<Acquisition>(*m_pipeline, *request, m_dataRoot, m_hub, m_policy);
    // The run is stored only once it has started. When it fails to, the local reference goes, and
    // the previous run's final status stays readable.
    if (const varek::Status started = run->start(); !started.ok()) {
        return varek::toGrpc(started);
    }
    m_run = std::move(run);
    if (m_metrics != nullptr) {
        std::vector<std::string> sources;
        for (const vorqid::v1::ExtendedStream& stream : m_pipeline->streams()) {
            // One source for each stream, in the pipeline's order.
            sources.push_back(RunStatusReport::source(stream.receiver()));
        }
        m_metricsRun = m_metrics->beginRun(request->run_no(), sources);
    }
    // Dropped only after a successful start; from here on the status comes from the new run.
    m_final.reset();
    m_finalRun.reset();
    *response = *request;
    m_wake.notify_all();
    return grpc::Status::OK;
}

// At most one of m_run and m_draining is set, as Start refuses while either is. m_finalRun takes
// over when the drain ends, so the number stays known without a gap.
std::optional<std::uint32_t> DaqService::lastRunNo() const
{
    if (m_run) {
        return m_run->run().run_no();
    }
    if (m_draining) {
        return m_draining->run().run_no();
    }
    if (m_finalRun) {
        return m_finalRun->run_no();
    }
    return std::nullopt;
}

grpc::Status DaqService::IsRunning(grpc::ServerContext* context, const varek::rpc::Empty*,
                                   varek::rpc::BoolValue* response)
{
    if (grpc::Status status = authorize(context); !status.ok()) {
        return status;
    }
    varek::MutexLock lock(m_mutex);
    // Still true during the drain, so a client that waits for false can then start the next run
    // without being told that the last one is still stopping.
    response->set_value(m_run != nullptr || m_draining != nullptr);
    return grpc::Status::OK;
}

varek::rpc::DaqStatus DaqService::currentStatus()
{
    std::shared_ptr<Acquisition> run;
    {
        varek::MutexLock lock(m_mutex);
        // The copied reference keeps the run alive when finishRun drops its own while the status
        // is being read.
        run = m_run ? m_run : m_draining;
        if (!run) {
            // Before the first run this is an empty message, not an error.
            return m_final.value_or(varek::rpc::DaqStatus());
        }
    }
    return run->status();
}

vorqid::v1::RunStatus DaqService::currentRunStatus()
{
    std::shared_ptr<Acquisition> run;
    bool draining = false;
    {
        varek::MutexLock lock(m_mutex);
        run = m_run ? m_run : m_draining;
        // Also true without any run, but then the function returns just below.
        draining = !m_run;
        if (!run) {
            return m_finalRun.value_or(vorqid::v1::RunStatus());
        }
    }
    vorqid::v1::RunStatus status = RunStatusReport::make(factsOf(*run, false), run->snapshot());
    // A run whose drain has begun, though its pipeline may not say stopping yet.
    if (draining) {
        status.set_state(vorqid::v1::RUN_STATE_DRAINING);
    }
    return status;
}

// Counts GetStatus and runStatus calls against one shared cap, single requests included.
template <typename Message>
grpc::Status DaqService::follow(grpc::ServerContext* context, grpc::ServerWriter<Message>* writer, bool once,
                                const std::function<Message()>& current)
{
    const Subscription subscription(m_statusSubscribers, m_maxSubscribers);
    if (subscription.refused()) {
        return {grpc::StatusCode::RESOURCE_EXHAUSTED,
                "at most " + std::to_string(m_maxSubscribers) + " clients may follow the status at once"};
    }
    auto due = std::chrono::steady_clock::now();
    while (!context->IsCancelled()) {
        // Read before the status: once closed, the status written is the final one.
        const bool closed = m_closed;
        if (!writer->Write(current()) || once) {
            return grpc::Status::OK;
        }
        if (closed) {
            return shuttingDown(context);
        }
        // Counted from the previous due time, not from the end of the write, so the time a write
        // takes does not add to the period.
        due += STATUS_PERIOD;
        std::unique_lock<std::mutex> lock(m_mutex.native());
        m_mutex.assertHeld();
        // Start and finishRun signal m_wake too; the loop then goes back to waiting, and only
        // closing, cancelling or the due time lets it out.
        while (!m_closed && !context->IsCancelled() && std::chrono::steady_clock::now() < due) {
            m_wake.wait_for(
                lock, std::min<std::chrono::steady_clock::duration>(LOG_POLL, due - std::chrono::steady_clock::now()));
        }
    }
    return grpc::Status::OK;
}

grpc::Status DaqService::GetStatus(grpc::ServerContext* context, const varek::rpc::Empty*,
                                   grpc::ServerWriter<varek::rpc::DaqStatus>* writer)
{
    if (grpc::Status status = authorize(context); !status.ok()) {
        return status;
    }
    return follow<varek::rpc::DaqStatus>(context, writer, false, [this] { return currentStatus(); });
}

grpc::Status DaqService::runStatus(grpc::ServerContext* context, const vorqid::v1::RunStatusRequest& request,
                                   grpc::ServerWriter<vorqid::v1::RunStatus>* writer)
{
    if (grpc::Status status = authorize(context); !status.ok()) {
        return status;
    }
    return follow<vorqid::v1::RunStatus>(context, writer, !request.follow(), [this] { return currentRunStatus(); });
}

grpc::Status DaqService::Stop(grpc::ServerContext* context, const varek::rpc::Empty*, varek::rpc::DaqStatus* response)
{
    if (grpc::Status status = authorize(context); !status.ok()) {
        return status;
    }
    std::unique_lock<std::mutex> lock(m_mutex.native());
    m_mutex.assertHeld();
    if (m_run) {
        // Tells the run that it ends by request before finishRun drains it and reads endedBy().
        m_run->endOnRequest();
        finishRun(lock);
    }
    // A Stop that comes while another drains the run waits for the same final status.
    m_drained.wait(lock, [this] {
        m_mutex.assertHeld();
        return !m_draining;
    });
    // m_final outlives the run, so a Stop that comes after the run ended by itself, or a second
    // Stop, gets the same final status.
    if (!m_final) {
        return notNow("no run to stop");
    }
    *response = *m_final;
    return grpc::Status::OK;
}

void DaqService::finishRun(std::unique_lock<std::mutex>& lock)
{
    // With m_run empty and m_draining set before the lock is released, no second caller can finish
    // the same run, and Start and configure refuse meanwhile.
    m_draining = std::move(m_run);
    // A reference of its own: the run is used without the lock below, and once more for the log
    // line after m_draining is reset.
    const std::shared_ptr<Acquisition> run = m_draining;
    const std::uint64_t metricsRun = m_metricsRun;
    lock.unlock();
    // The order matters: finish() drains the run, and the snapshot taken after it holds the last
    // figures for both the final status and the exporter.
    varek::rpc::DaqStatus final = run->finish();
    const varek::Pipeline::Snapshot last = run->snapshot();
    vorqid::v1::RunStatus finalRun = RunStatusReport::make(factsOf(*run, true), last);
    // While the run still counts as draining, so that no next run begins before its end is counted.
    if (m_metrics != nullptr) {
        m_metrics->endRun(metricsRun, last);
    }
    final.set_stopping(true);
    const bool failed = run->failed();
    lock.lock();
    // Both final statuses are stored and m_draining is cleared in one hold of the lock, so a
    // reader finds either the draining run or its result, never neither.
    m_final = std::move(final);
    m_finalRun = std::move(finalRun);
    m_draining.reset();
    m_log << "Run " << run->run().run_no() << (failed ? " ended with an error" : " ended") << std::endl;
    m_drained.notify_all();
    m_wake.notify_all();
}

// Holds the lock except while it waits, drains a run or reports progress, so tick() runs under
// m_mutex.
void DaqService::supervise()
{
    std::unique_lock<std::mutex> lock(m_mutex.native());
    m_mutex.assertHeld();
    auto due = std::chrono::steady_clock::now() + varek::Pipeline::TICK;
    unsigned ticks = 0;
    while (!m_shutdown) {
        // Woken early by Start or shutdown; the run's rules still count whole ticks.
        m_wake.wait_until(lock, due);
        const auto now = std::chrono::steady_clock::now();
        // An early wake goes back to waiting for the same due time and counts no tick.
        if (m_shutdown || now < due) {
            continue;
        }
        m_supervisorTicks.fetch_add(1, std::memory_order_relaxed);
        due += varek::Pipeline::TICK;
        // After a long hold-up, such as a drain in finishRun, missed ticks are dropped: three
        // periods late still makes one tick, and the next is due a full period from now.
        if (due < now) {
            due = now + varek::Pipeline::TICK;
        }
        // tick() returns true when the run is to end. Only other ticks count towards the progress
        // report, of which every second one makes it.
        if (m_run && m_run->tick()) {
            finishRun(lock);
        } else if (++ticks % PROGRESS_TICKS == 0) {
            reportProgress(lock);
        }
    }
}

void DaqService::reportProgress(std::unique_lock<std::mutex>& lock)
{
    // Kept apart from `run`: a draining run, ended by Stop or shutdown on another thread, still
    // goes to the exporter, but its manifest is not updated here. Without an exporter a draining
    // run needs no snapshot at all.
    const std::shared_ptr<Acquisition> running = m_run;
    const std::shared_ptr<Acquisition> run = m_run ? m_run : m_draining;
    if (!run || (!running && m_metrics == nullptr)) {
        return;
    }
    const std::uint64_t metricsRun = m_metricsRun;
    lock.unlock();
    const varek::Pipeline::Snapshot snapshot = run->snapshot();
    if (running) {
        running->progress(snapshot);
    }
    if (m_metrics != nullptr) {
        m_metrics->update(metricsRun, snapshot);
    }
    lock.lock();
}

}  // namespace varek::service
