/*
 * Carries out one run from parsed settings. The constructor turns each source number into a stream
 * plan with one receiver and one consumer; execute() sets the pipeline up, ticks it until it is
 * over or the shared running flag is cleared, then prints totals and losses from a last snapshot
 * and tears it down. Status rows and drop warnings are printed from the tick's callback.
 * Per-stream state is matched by position, so the stream order has to stay the same throughout.
 */
#include "app/RunControl.h"

#include "pipeline/LostLine.h"
#include "pipeline/StreamKinds.h"
#include "receivers/VarekIpReceiver.h"

#include <iomanip>
#include <thread>

namespace varek::app {

namespace {

// A flood of drops warns once per stream in this many seconds.
constexpr int DROP_WARNING_GAP = 10;
// For seconds of 0 or more, the distance from this value is at least the full gap, so a stream's
// first drops are reported without waiting.
constexpr int NEVER = -DROP_WARNING_GAP;

varek::Pipeline::Rules rulesOf(const Settings& settings)
{
    varek::Pipeline::Rules rules;
    rules.debug = settings.debug;
    rules.useInterrupts = settings.useInterrupts;
    rules.bytesToAcquire = settings.bytesToAcquire;
    rules.durationSeconds = settings.duration;
    return rules;
}

// There is no default label, so compilers that check enum switches can point out a SourceKind
// added later.
varek::ReceiverKind receiverKindOf(SourceKind kind)
{
    switch (kind) {
    case SourceKind::SlowControl:
        return varek::ReceiverKind::slowControl;
    case SourceKind::Udp:
        return varek::ReceiverKind::udp;
    case SourceKind::PcieDma:
        break;
    }
    return varek::ReceiverKind::pcieDma;
}

}  // namespace

// The pipeline's initialiser calls plans(), which reads m_settings, so m_settings has to stay
// declared before m_pipeline. Settings, stream and flags are held by reference and must outlive
// this object.
RunControl::RunControl(const Settings& settings, std::ostream& out, std::atomic<bool>& running,
                       const std::atomic<bool>& interrupted)
    : m_settings(settings)
    , m_out(out)
    , m_running(running)
    , m_interrupted(interrupted)
    , m_pipeline(plans(), rulesOf(settings), out)
    , m_table(settings.sourceNumbers.size())
    , m_kernelDrops(settings.sourceNumbers.size(), 0)
    , m_dropWarnedAt(settings.sourceNumbers.size(), NEVER)
{
}

// Covers the early return of execute() when setup fails. After a full run it is the second
// teardown, so tearDown() has to tolerate being repeated.
RunControl::~RunControl()
{
    m_pipeline.tearDown();
}

std::vector<varek::Pipeline::StreamPlan> RunControl::plans() const
{
    std::vector<varek::Pipeline::StreamPlan> plans;
    for (std::size_t i = 0; i < m_settings.sourceNumbers.size(); ++i) {
        const int number = m_settings.sourceNumbers[i];
        varek::Pipeline::StreamPlan plan;
        const varek::ReceiverSource source{receiverKindOf(m_settings.kind), m_settings.sourceAddress, number};
        // Copies source because the local is gone after this iteration. The buffer size and output
        // stream are read through this when the factory is called, which ties the plan to this
        // object's lifetime.
        plan.makeReceiver = [this, source] { return varek::makeReceiver(source, m_settings.bufferSize, m_out); };
        // The explicit return type keeps this a reference; a deduced one would try to copy the
        // stream, which is not allowed.
        const varek::LogSource log = [this]() -> std::ostream& { return m_out; };
        if (m_settings.destinations.empty()) {
            plan.consumers.push_back(varek::drainPlan(log));
        } else {
            const Destination& destination = m_settings.destinations[i];
            plan.consumers.push_back(varek::senderPlan(destination.host, destination.port, log));
        }
        plans.push_back(std::move(plan));
    }
    return plans;
}

int RunControl::execute()
{
    if (!m_pipeline.setUp()) {
        return 1;
    }
    m_out << std::fixed << std::setprecision(1);
    supervise();
    if (m_interrupted.load(std::memory_order_relaxed)) {
        m_out << " CTRL-C pressed" << std::endl;
    }
    m_out << "**STOP**" << std::endl;
    // Totals and losses come from this one snapshot, so they agree with each other.
    const varek::Pipeline::Snapshot last = m_pipeline.snapshot();
    for (std::size_t i = 0; i < last.streams.size(); ++i) {
        const auto& stream = last.streams[i];
        m_out << StatusTable::totals(i, stream.received, stream.consumers.front().handled) << std::endl;
    }
    printLosses(last);
    m_pipeline.tearDown();
    m_out << "Exiting.." << std::endl;
    return m_pipeline.failed() ? 1 : 0;
}

// The flag is checked once per TICK, so a stop request waits for the current sleep and one more
// tick.
void RunControl::supervise()
{
    while (m_running.load(std::memory_order_relaxed)) {
        std::this_thread::sleep_for(varek::Pipeline::TICK);
        const bool over =
            m_pipeline.tick([this](int seconds, const varek::Pipeline::Snapshot& now) { printStatus(seconds, now); });
        if (over) {
            m_running.store(false, std::memory_order_relaxed);
        }
    }
}

void RunControl::printStatus(int seconds, const varek::Pipeline::Snapshot& now)
{
    std::vector<StreamSample> samples;
    samples.reserve(now.streams.size());
    for (const auto& stream : now.streams) {
        samples.push_back(
            {stream.id, stream.received, stream.consumers.front().handled, stream.bufferPercent, stream.wraps});
    }
    m_table.print(m_out, seconds, samples);
    warnOfKernelDrops(seconds, now);
}

// Reports growth since the last warning, not since the last check, so drops held back by the gap
// are added to the next one. With 5 drops at second 3 it warns of 5; 12 at second 8 stays quiet;
// 20 at second 13 warns of 15.
void RunControl::warnOfKernelDrops(int seconds, const varek::Pipeline::Snapshot& now)
{
    for (std::size_t i = 0; i < now.streams.size(); ++i) {
        if (!now.streams[i].loss) {
            continue;
        }
        const std::uint64_t drops = now.streams[i].loss->kernelDropped;
        if (drops == m_kernelDrops[i] || seconds - m_dropWarnedAt[i] < DROP_WARNING_GAP) {
            continue;
        }
        // The kernel counts the buffers it drops; a coalesced one held a whole train.
        const std::uint64_t dropped = drops - m_kernelDrops[i];
        const std::uint64_t train = now.streams[i].loss->longestTrain;
        m_out << "### Warning: stream #" << i << ": the kernel dropped " << dropped;
        if (train <= 1) {
            m_out << " datagrams (receive buffer full)";
        } else {
            // An upper bound based on the longest train seen: 3 dropped trains at up to 64
            // datagrams print as up to 192.
            m_out << " trains (receive buffer full; up to " << dropped * train << " datagrams at up to " << train
                  << " per train)";
        }
        m_out << " by second " << seconds << "; raise net.core.rmem_max to avoid losing datagrams" << std::endl;
        m_kernelDrops[i] = drops;
        m_dropWarnedAt[i] = seconds;
    }
}

// Uses the counts of the whole run, including drops already warned about. The buffer hint follows
// only for kernel drops, not for the other kinds of loss.
void RunControl::printLosses(const varek::Pipeline::Snapshot& now)
{
    for (std::size_t i = 0; i < now.streams.size(); ++i) {
        if (!now.streams[i].loss || !now.streams[i].loss->any()) {
            continue;
        }
        const varek::VarekIpReceiver::Loss& loss = *now.streams[i].loss;
        m_out << varek::lostLine(i, loss.kernelDropped, loss.cut, loss.cutBytes, loss.empty, loss.refused,
                                 loss.longestTrain)
              << std::endl;
        if (loss.kernelDropped != 0) {
            m_out << "### Warning: stream #" << i
                  << ": the receive buffer overflowed; raise net.core.rmem_max to avoid losing datagrams" << std::endl;
        }
    }
}

}  // namespace varek::app
