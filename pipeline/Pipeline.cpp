/*
 * Runs a receiver and its consumers for each plan, from start to ordered teardown. setUp() starts
 * the receivers, then makes and starts the consumers that read their rings. The caller then drives
 * tick(), which watches for full rings, hands out snapshots and says when the run is over. Card
 * calls made through guarded() have their exceptions recorded instead of passed on. tearDown()
 * stops the intake, lets the consumers finish, keeps a last snapshot and only then frees the
 * objects, under m_objects, so that snapshot() and failed() do not read freed ones.
 */
#include "pipeline/Pipeline.h"

#include <algorithm>
#include <exception>
#include <thread>

namespace varek {

namespace {

// Both counters of a consumer that say it still moves data.
std::uint64_t moved(const Pipeline::ConsumerStatus& consumer)
{
    return consumer.handled + consumer.flushed;
}

// A receiver given no size takes its own default, which must be the one the checks count with.
static_assert(PipelineLimits::ringBytes(0) == VarekReceiver::DEFAULT_BUFFER_SIZE);

}  // namespace

Pipeline::Pipeline(std::vector<StreamPlan> plans, Rules rules, std::ostream& log)
    : m_plans(std::move(plans))
    , m_rules(rules)
    , m_log(log)
{
}

Pipeline::~Pipeline()
{
    tearDown();
}

// Always returns false, so that a setup step can report, tear down and leave in one statement.
bool Pipeline::fail(const std::string& text)
{
    m_error = text;
    m_log << "### " << text << std::endl;
    tearDown();
    return false;
}

// Starts all receivers before it makes the first consumer. When it returns false, the teardown has
// already run and the pipeline cannot be set up again.
bool Pipeline::setUp()
{
    // Reserved up front so that adding a stream does not move those whose receivers already run.
    m_streams.reserve(m_plans.size());
    for (std::size_t i = 0; i < m_plans.size(); ++i) {
        if (!setUpReceiver(i)) {
            return false;
        }
    }
    for (std::size_t i = 0; i < m_streams.size(); ++i) {
        if (!setUpConsumers(i)) {
            return false;
        }
    }
    return true;
}

bool Pipeline::setUpReceiver(std::size_t index)
{
    std::unique_ptr<VarekReceiver> receiver = m_plans[index].makeReceiver();
    if (receiver->hasError()) {
        return fail(receiver->errorString());
    }
    // Kept before it starts, so that whatever it got going is stopped again if a step fails.
    m_streams.push_back(Stream{std::move(receiver), {}, false, {}, false});
    Stream& stream = m_streams.back();
    VarekReceiver& started = *stream.receiver;
    if (!guarded(stream, [&] {
            started.start();
            started.setUseInterrupt(m_rules.useInterrupts);
            started.setBytesToDaq(m_rules.bytesToAcquire);
        })) {
        // guarded() has already logged the text, so this path does not go through fail(), which
        // would log it a second time.
        m_error = m_cardError;
        tearDown();
        return false;
    }
    m_log << "Started VAREK receiver " << index << " (buffersize=" << started.bufferSize() / PipelineLimits::MEBIBYTE << "MiB)"
          << std::endl;
    return true;
}

bool Pipeline::setUpConsumers(std::size_t index)
{
    Stream& stream = m_streams[index];
    // Every consumer takes its reader of the ring before any of them starts, so none misses a byte
    // that another has already released.
    for (const ConsumerPlan& plan : m_plans[index].consumers) {
        std::unique_ptr<DataConsumer> consumer = plan.make(stream.receiver.get());
        if (consumer->hasError()) {
            return fail(consumer->errorString());
        }
        stream.consumers.push_back(std::move(consumer));
    }
    // A consumer that catches up reads back from the stream's recording; the first one counts.
    const auto recording = std::find_if(stream.consumers.begin(), stream.consumers.end(),
                                        [](const auto& consumer) { return consumer->recordsStream(); });
    // Done before any consumer starts, so a consumer that catches up knows its recording from its
    // first read. Without a recorder in the stream it is given none.
    for (auto& consumer : stream.consumers) {
        if (consumer->lagPolicy() == LagPolicy::catchUp && recording != stream.consumers.end()) {
            consumer->followRecording(recording->get());
        }
    }
    for (std::size_t k = 0; k < stream.consumers.size(); ++k) {
        stream.consumers[k]->start();
        m_log << "Started " << m_plans[index].consumers[k].kind << " " << index << std::endl;
    }
    return true;
}

// Runs a card call and turns an exception into a recorded failure and a false result. Parallel
// teardown calls it from several threads, hence the locks around the shared error text and the
// log.
bool Pipeline::guarded(Stream& stream, const std::function<void()>& step) noexcept
{
    try {
        step();
        return true;
    } catch (const std::exception& e) {
        // A card that refuses a request must not take the program down with its DMA running:
        // report it, end the run and let the teardown stop everything in order.
        try {
            {
                // The inner scope gives m_objects back before the log lock is taken, so the two
                // are not held together here. The stream keeps its first error, while m_cardError
                // keeps the latest.
                MutexLock lock(m_objects);
                m_cardError = e.what();
                if (stream.cardError.empty()) {
                    stream.cardError = e.what();
                }
                stream.cardFailed = true;
            }
            std::lock_guard<std::mutex> lock(m_logLock);
            m_log << "### " << e.what() << std::endl;
        } catch (...) {
            // Only memory or the log can fail here; the failure is still counted below.
        }
    }
    // Set outside the inner try, so the failure counts even when its text could not be stored;
    // tick() and failed() both look at it.
    m_cardFailed = true;
    return false;
}

// Runs step once for each stream and returns when all are done. In parallel mode step must
// tolerate running for different streams at the same time.
void Pipeline::forEachStream(const std::function<void(Stream&)>& step)
{
    constexpr std::size_t MAX_WORKERS = 16;
    if (!m_rules.parallelTeardown || m_streams.size() < 2) {
        for (Stream& stream : m_streams) {
            step(stream);
        }
        return;
    }
    // Each thread draws the next index from this counter, so no stream is handled twice and a slow
    // one does not hold up the rest.
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (std::size_t at = next++; at < m_streams.size(); at = next++) {
            step(m_streams[at]);
        }
    };
    std::vector<std::thread> workers;
    try {
        // Starts at 1 because the calling thread works too: 3 streams give 2 extra threads, 20
        // streams give 15, for 16 in all.
        for (std::size_t i = 1; i < std::min(MAX_WORKERS, m_streams.size()); ++i) {
            workers.emplace_back(work);
        }
    } catch (const std::exception&) {
        // No thread to be had: the ones there are, and this one, do all the work.
    }
    work();
    for (std::thread& worker : workers) {
        worker.join();
    }
}

void Pipeline::stopReceiver(Stream& stream) noexcept
{
    if (stream.receiver) {
        guarded(stream, [&] { stream.receiver->stop(); });
    }
}

// A ring that filled ends the intake of the whole run unless the debug rule is set. The other
// receivers are stopped here, the filled one at the latest in the teardown.
void Pipeline::checkBufferFull()
{
    for (std::size_t index = 0; index < m_streams.size(); ++index) {
        Stream& stream = m_streams[index];
        ByteStream& bytes = *stream.receiver->stream();
        if (!bytes.takeFullOccurred()) {
            continue;
        }
        {
            MutexLock lock(m_objects);
            stream.filled = true;
        }
        m_log << "## FULL occurred ##" << (bytes.full() ? " (buffer full)" : "") << std::endl;
        if (m_rules.nameFullHolder) {
            m_log << "## " << fullHolderLine(index) << std::endl;
        }
        if (m_rules.debug) {
            continue;
        }
        m_stopping = true;
        for (Stream& other : m_streams) {
            if (&other != &stream) {
                stopReceiver(other);
            }
        }
    }
}

std::string Pipeline::fullHolderLine(std::size_t index) const
{
    const Stream& stream = m_streams[index];
    // The ring names the holder by reader index, which is matched against each consumer's own to
    // find its position and kind.
    const int holder = stream.receiver->stream()->fullHolder();
    std::string line = "stream " + std::to_string(index) + "'s ring filled: held by ";
    for (std::size_t k = 0; k < stream.consumers.size(); ++k) {
        if (stream.consumers[k]->readerIndex() == holder) {
            return line + "consumer " + std::to_string(k) + " (" + m_plans[index].consumers[k].kind + ", " +
                   lagPolicyName(stream.consumers[k]->lagPolicy()) + ")";
        }
    }
    return line + "no consumer";
}

// Stops only the receivers. The consumers go on with what the rings still hold, and tick() ends
// the run once nothing moves any more.
void Pipeline::stopIntake()
{
    m_stopping = true;
    for (Stream& stream : m_streams) {
        stopReceiver(stream);
    }
}

// Two calls count as one second, so the caller is expected to call every half second. The first,
// third and fifth calls check for full rings; the second, fourth and sixth take a snapshot. True
// means that the run is over.
bool Pipeline::tick(const std::function<void(int seconds, const Snapshot&)>& onSecond)
{
    if (m_ticks % 2 == 0) {
        checkBufferFull();
    }
    ++m_ticks;
    bool over = false;
    if (m_ticks % 2 == 0) {
        const Snapshot now = snapshot();
        const bool quiet = idle(now);
        onSecond(static_cast<int>(m_ticks / 2), now);
        // Any movement restarts the countdown, so only an unbroken row of quiet seconds ends the
        // run.
        if (!quiet) {
            m_idleCountdown = IDLE_PERIODS_TO_END;
        } else if (--m_idleCountdown == 0) {
            over = true;
        }
    }
    // A duration of 10 is reached at tick 20. The m_stopping test keeps the intake from being
    // stopped again on each later tick.
    if (m_rules.durationSeconds && m_ticks >= 2 * *m_rules.durationSeconds && !m_stopping) {
        stopIntake();
    }
    return over || m_cardFailed;
}

// Quiet means that every stream has a reason to receive nothing more and that no count changed
// since the last call. There is no early return, because m_previous must be replaced every time
// for the next comparison.
bool Pipeline::idle(const Snapshot& now)
{
    bool quiet = true;
    for (std::size_t i = 0; i < now.streams.size(); ++i) {
        const StreamStatus& stream = now.streams[i];
        // A limit of 0 means none, so such a stream turns quiet only by stopping or failing.
        const bool atLimit = m_rules.bytesToAcquire != 0 && stream.received >= m_rules.bytesToAcquire;
        // A stream that ended on an error takes nothing more: its intake has stopped.
        if (!now.stopping && !atLimit && !stream.failed) {
            quiet = false;
        }
        // On the first call there is no earlier snapshot, and counts are compared with 0.
        const StreamStatus* before = m_previous ? &m_previous->streams[i] : nullptr;
        if (stream.received != (before ? before->received : 0)) {
            quiet = false;
        }
        for (std::size_t k = 0; k < stream.consumers.size(); ++k) {
            if (moved(stream.consumers[k]) != (before ? moved(before->consumers[k]) : 0)) {
                quiet = false;
            }
        }
    }
    m_previous = now;
    return quiet;
}

Pipeline::Snapshot Pipeline::snapshot() const
{
    MutexLock lock(m_objects);
    // After the teardown the receivers are gone, so the stored snapshot answers instead.
    if (m_final) {
        return *m_final;
    }
    return snapshotLocked();
}

// The caller holds m_objects and the receivers still exist, as each one is dereferenced without a
// check.
Pipeline::Snapshot Pipeline::snapshotLocked() const
{
    Snapshot now;
    now.stopping = m_stopping;
    now.streams.reserve(m_streams.size());
    for (std::size_t index = 0; index < m_streams.size(); ++index) {
        const Stream& stream = m_streams[index];
        StreamStatus status;
        VarekReceiver& receiver = *stream.receiver;
        status.id = receiver.id();
        status.received = receiver.bytesReceived();
        status.bufferPercent = receiver.bufferFullPercentage();
        status.bufferSize = receiver.bufferSize();
        status.bufferUsed = receiver.bufferUsedBytes();
        status.wraps = receiver.bufferWrapCount();
        const Status received = receiver.streamStatus();
        // A card error takes precedence over the stream's own status, in the flag and in the text.
        status.failed = stream.cardFailed || !received.ok();
        status.error = stream.cardFailed ? stream.cardError : received.message();
        status.full = stream.filled;
        status.loss = receiver.lossRecord();
        for (std::size_t k = 0; k < stream.consumers.size(); ++k) {
            const auto& consumer = stream.consumers[k];
            ConsumerStatus c;
            c.kind = m_plans[index].consumers[k].kind;
            c.lagPolicy = consumer->lagPolicy();
            c.catchUpLimit = consumer->catchUpLimit();
            c.feed = consumer->feedPosition();
            c.durable = consumer->bytesDurable();
            c.files = consumer->recordedFiles();
            c.userData = consumer->userDataPath();
            c.handled = consumer->bytesHandled();
            c.flushed = consumer->bytesFlushed();
            c.dropped = consumer->bytesDropped();
            c.mayDrop = consumer->mayDrop();
            c.ended = consumer->ended();
            c.undelivered = consumer->bytesUndelivered();
            c.userDataQueued = consumer->queueUserCount();
            c.artifacts = consumer->artifacts();
            c.error = consumer->writeError();
            status.consumers.push_back(std::move(c));
        }
        now.streams.push_back(std::move(status));
    }
    return now;
}

// May be called again, as after a failed setup and then from the destructor: the first call does
// the work and later ones return the stored snapshot.
Pipeline::Snapshot Pipeline::tearDown() noexcept
{
    if (m_tornDown) {
        MutexLock lock(m_objects);
        return m_final.value_or(Snapshot{});
    }
    m_tornDown = true;
    m_stopping = true;
    Snapshot final;
    try {
        // Intake stops first, so the consumers drain rings that no longer grow.
        forEachStream([this](Stream& stream) { stopReceiver(stream); });
        drainConsumers();
        {
            // Taken after the drain, so the counts are final, and before the objects below are
            // destroyed.
            MutexLock lock(m_objects);
            final = snapshotLocked();
            m_final = final;
        }
        reportUndelivered(final);
    } catch (const std::exception& e) {
        // Only memory can fail here; the teardown must go on to release the rings.
        m_error = e.what();
    }
    // Held while the objects go, so no snapshot is being read from them. Consumers go before
    // receivers, because they were made with a pointer to the receiver whose ring they read.
    MutexLock lock(m_objects);
    for (Stream& stream : m_streams) {
        stream.consumers.clear();
    }
    for (Stream& stream : m_streams) {
        stream.receiver.reset();
    }
    // If the snapshot failed, an empty one takes its place; otherwise snapshot() would go on to
    // the receivers just released.
    if (!m_final) {
        m_final = Snapshot{};
    }
    return final;
}

void Pipeline::drainConsumers()
{
    if (m_rules.drainTime) {
        // One deadline is shared by all consumers and handed to each before any is stopped, so the
        // drain time is not added up per consumer.
        const auto deadline = std::chrono::steady_clock::now() + *m_rules.drainTime;
        for (Stream& stream : m_streams) {
            for (auto& consumer : stream.consumers) {
                consumer->drainUntil(deadline);
            }
        }
    }
    forEachStream([](Stream& stream) {
        for (auto& consumer : stream.consumers) {
            consumer->stop();
        }
    });
}

// Sums what the consumers could not deliver, with one entry for each that has a remainder: 100 B
// and 200 B in two streams are logged as 300 B and two places. Without a drain time nothing is
// reported.
void Pipeline::reportUndelivered(const Snapshot& final)
{
    if (!m_rules.drainTime) {
        return;
    }
    std::uint64_t total = 0;
    std::string where;
    for (std::size_t index = 0; index < final.streams.size(); ++index) {
        for (const ConsumerStatus& consumer : final.streams[index].consumers) {
            if (consumer.undelivered == 0) {
                continue;
            }
            total += consumer.undelivered;
            where += std::string(where.empty() ? "" : ", ") + "stream " + std::to_string(index) + " " +
                     consumer.kind + " " + std::to_string(consumer.undelivered) + " B";
        }
    }
    if (total == 0) {
        return;
    }
    std::lock_guard<std::mutex> lock(m_logLock);
    m_log << "### " << total << " B left undelivered when the drain time of " << m_rules.drainTime->count()
          << " ms ran out (" << where << ")" << std::endl;
}

bool Pipeline::failed() const
{
    if (m_cardFailed) {
        return true;
    }
    MutexLock lock(m_objects);
    // Once torn down, the streams have no receivers to ask, so the final snapshot decides.
    if (m_final) {
        return std::any_of(m_final->streams.begin(), m_final->streams.end(),
                           [](const StreamStatus& stream) { return stream.failed; });
    }
    return std::any_of(m_streams.begin(), m_streams.end(), [](const Stream& stream) {
        return stream.cardFailed || (stream.receiver && !stream.receiver->streamStatus().ok());
    });
}

bool Pipeline::queueUserData(std::size_t stream, UserData& data)
{
    if (m_tornDown || stream >= m_streams.size()) {
        return false;
    }
    bool taken = false;
    for (auto& consumer : m_streams[stream].consumers) {
        // The call stands before the ||, so every consumer is offered the data even after one has
        // taken it.
        taken = consumer->queueUserData(data) || taken;
    }
    return taken;
}

}  // namespace varek
