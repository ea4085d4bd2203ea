/*
 * Drains one stream on a thread of its own and accounts for its bytes. start() launches run(),
 * which calls loop(), then finish(), and counts what is left. A pass of the loop runs the chores,
 * publishes the position and offers a span of the ring to deliver(); the result, the phase, the
 * lag policy and a failed delivery decide whether bytes are released, lent, dropped or kept
 * waiting. While catching up, catchUpStep() takes the ring's place and reads the recording from
 * m_delivered up to m_released, until the two meet. Other threads steer the loop through atomics
 * and a wake-up of the stream's readers.
 */
#include "consumers/DataConsumer.h"

#include "consumers/RecordingReader.h"

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>

namespace varek {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint64_t NO_BOUND = std::numeric_limits<std::uint64_t>::max();
// A detaching consumer's gaps make one log line at most this often; the others are summed into it.
// So do a catching-up consumer's lines on where it reads.
constexpr auto GAP_LINE_INTERVAL = std::chrono::seconds(1);

std::string secondsText(double seconds)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", seconds);
    return text;
}

// Limits of 1000 bytes and 5 seconds give "1000 B or 5 s"; a limit of 0 is left out.
std::string limitText(const CatchUpLimit& limit)
{
    std::string text;
    if (limit.bytes != 0) {
        text = std::to_string(limit.bytes) + " B";
    }
    if (limit.time.count() != 0) {
        text += (text.empty() ? "" : " or ") + std::to_string(limit.time.count()) + " s";
    }
    return text;
}

}  // namespace

const char* lagPolicyName(LagPolicy policy)
{
    switch (policy) {
    case LagPolicy::hold:
        return "hold";
    case LagPolicy::drop:
        return "drop";
    case LagPolicy::detach:
        return "detach";
    case LagPolicy::catchUp:
        break;
    }
    return "catch_up";
}

// m_stream is declared before m_reader, so it is set when addReader() is called. A null stream
// leaves no reader and no error text; only a refused reader is an error.
DataConsumer::DataConsumer(StreamSource* receiver, std::ostream& log)
    : m_log(log)
    , m_stream(receiver != nullptr ? receiver->stream() : nullptr)
    , m_reader(m_stream != nullptr ? m_stream->addReader() : std::nullopt)
{
    if (m_stream != nullptr && !m_reader) {
        m_errorText = "the stream has as many consumers as its ring takes";
        m_running = false;
    }
}

// By now a subclass's part is destroyed and its overrides are out of reach, so a kind whose thread
// calls them has to be stopped before this runs.
DataConsumer::~DataConsumer()
{
    DataConsumer::stop();
}

void DataConsumer::start()
{
    if (!m_thread.joinable()) {
        // A stop() may come before the thread looks: what counts is whether set-up left it running.
        m_startedRunning = m_running.load();
        m_thread = std::thread([this] { run(); });
    }
}

void DataConsumer::stop()
{
    // A consumer that never started touches its receiver no more: the receiver may be gone.
    if (m_thread.joinable() && m_phase.load() == Phase::running) {
        if (drainsAtStop() && m_stream != nullptr) {
            // Bound and deadline are stored before the phase, because the thread reads them as
            // soon as it sees draining. The deadline is the clock's maximum, so time never ends
            // this drain.
            m_drainBound = m_stream->bytesReceived();
            m_drainDeadline = Clock::time_point::max().time_since_epoch().count();
            setPhase(Phase::draining);
        } else {
            setPhase(Phase::ending);
        }
    }
    m_running = false;
    // After an earlier drainUntil() the phase was left alone above, so the join waits until that
    // drain is done or its deadline has passed.
    if (m_thread.joinable()) {
        m_thread.join();
    }
}

void DataConsumer::drainUntil(Clock::time_point deadline)
{
    if (m_phase.load() != Phase::running) {
        return;
    }
    m_drainBound = NO_BOUND;
    m_drainDeadline = deadline.time_since_epoch().count();
    setPhase(Phase::draining);
}

// The phase is stored before the wake-up, so that a woken thread finds the new one. Without the
// wake-up it would notice only when its sleep runs out.
void DataConsumer::setPhase(Phase phase)
{
    m_phase = phase;
    if (m_stream != nullptr) {
        m_stream->wakeReaders();
    }
}

bool DataConsumer::ended() const
{
    return m_ended.load();
}

int DataConsumer::readerIndex() const
{
    return m_reader ? m_reader->index() : -1;
}

bool DataConsumer::keepGoing() const
{
    switch (m_phase.load()) {
    case Phase::running:
        return true;
    case Phase::draining:
        return Clock::now().time_since_epoch().count() < m_drainDeadline.load();
    case Phase::ending:
        break;
    }
    return false;
}

bool DataConsumer::queueUserData(UserData&)
{
    return false;
}

bool DataConsumer::queueUserNotEmpty()
{
    return false;
}

std::size_t DataConsumer::queueUserCount()
{
    return 0;
}

void DataConsumer::run()
{
    if (m_reader && m_startedRunning) {
        if (const std::string name = threadName(); !name.empty()) {
            ::pthread_setname_np(::pthread_self(), name.c_str());
        }
        // Settled once per run. The detach and catchUp policies never lend, since they release
        // everything unread at once, and that would include bytes a destination still holds.
        m_lending = m_lends && (m_lagPolicy == LagPolicy::hold || (m_lagPolicy == LagPolicy::drop && mayDrop()));
        loop();
        finish();
        // The last position and any line due go out while m_catchingUp still tells where the
        // thread was reading; it is cleared just below.
        trackFeed(Clock::now());
        logFeed(Clock::time_point::max());
        std::uint64_t left = m_reader->unread();
        if (m_catchingUp) {
            // These bytes left the ring but were never delivered or counted. With m_delivered at
            // 1000, m_released at 5000 and 300 bytes unread in the ring, 4300 are left.
            left += m_released - m_delivered;
            m_catchingUp = false;
        }
        m_bytesUndelivered += left;
        if (m_gapsUnlogged != 0) {
            // Setting the time of the last line back to the clock's epoch lifts the rate limit, so
            // that gaps still summed up get their line.
            m_lastGapLine = Clock::time_point{};
            countGap(m_released, 0);
        }
        if (left != 0) {
            keepDeliveryError(m_name + ": " + std::to_string(left) + " B left undelivered when " +
                              (m_phase.load() == Phase::draining ? "the drain time ran out" : "it was stopped"));
        }
    }
    m_running = false;
    // Set after the final counts, so that whoever sees ended() true also reads complete totals.
    m_ended = true;
}

void DataConsumer::loop()
{
    // A short span waits for more until this time; max() while no short span is held. And what
    // the reader had unread when the hold began.
    Clock::time_point holdUntil = Clock::time_point::max();
    std::uint64_t heldUnread = 0;
    while (keepGoing()) {
        chores();
        const Clock::time_point passed = Clock::now();
        trackFeed(passed);
        logFeed(passed);
        const bool draining = m_phase.load() == Phase::draining;
        // Checked between spans only, so the last span may run past the bound. A drainUntil()
        // never reaches its bound and ends at the empty ring or the deadline.
        if (draining && m_released >= m_drainBound.load()) {
            return;
        }
        // What was let go of and not yet read back drains with the rest.
        if (m_catchingUp && m_flushing) {
            m_bytesFlushed += m_released - m_delivered;
            m_catchingUp = false;
        }
        if (m_catchingUp) {
            catchUpStep(draining, holdUntil);
            continue;
        }
        // Lent bytes are still unreleased at the front of this reader's data, so the loop looks
        // behind them. The reader's unread() includes them, which is why they are subtracted or
        // added in the sums below.
        const std::span<char> readable = m_reader->readable(m_lent.load(std::memory_order_relaxed));
        const std::uint64_t n = readable.size();
        if (n == 0) {
            if (draining) {
                return;
            }
            waitForMore(m_lent.load(std::memory_order_relaxed), Clock::time_point::max());
            continue;
        }
        // Releases go in stream order: what the kind still holds goes back first.
        if (m_flushing && m_lent.load(std::memory_order_relaxed) != 0) {
            // The threshold is all that is unread now, so the bytes already there do not end the
            // sleep at once. The next pass runs chores(), where the kind can give back what it
            // holds.
            waitForMore(m_reader->unread(), Clock::time_point::max());
            continue;
        }
        if (m_flushing || m_gaveUp) {
            m_reader->release(n);
            m_released += n;
            (m_gaveUp ? m_bytesUndelivered : m_bytesFlushed) += n;
            continue;
        }
        if (!draining && lagsTooFar()) {
            if (m_lagPolicy == LagPolicy::catchUp && m_recording != nullptr && !m_recordingLost) {
                startCatchUp();
            } else {
                detach();
            }
            // The span that was being held back is gone with the rest, so the next short one
            // starts a hold of its own.
            holdUntil = Clock::time_point::max();
            continue;
        }
        // A drain takes what there is: nothing more is coming.
        if (n < m_pacing.fullSpan && !draining) {
            const Clock::time_point now = Clock::now();
            const std::uint64_t lent = m_lent.load(std::memory_order_relaxed);
            const std::uint64_t unread = m_reader->unread() - lent;
            if (holdUntil == Clock::time_point::max()) {
                holdUntil = now + m_pacing.holdBack;
                heldUnread = unread;
            }
            // A span cut short by the ring's end does not grow: what waits behind the end ends
            // the hold once there is enough of it, so that a fast stream does not pile up.
            const std::uint64_t behind = m_pacing.holdBytes != 0 ? m_pacing.holdBytes : m_pacing.fullSpan;
            // When the span is all there is, the hold ends at a full span. Otherwise, with
            // fullSpan 1000, holdBytes 0, 200 bytes before the ring's end and 500 behind it,
            // heldUnread is 700 and the hold ends at 1700 unread.
            const std::uint64_t enough = unread == n ? m_pacing.fullSpan : heldUnread + behind;
            if (now < holdUntil && unread < enough) {
                // waitForMore() wakes on more than its first argument, hence the minus one; the
                // lent bytes are added because the reader counts them as unread.
                waitForMore(lent + enough - 1, holdUntil);
                continue;
            }
        }
        holdUntil = Clock::time_point::max();
        const std::span<const char> span(readable.data(), n);
        const std::uint64_t taken = deliver(span);
        if (taken != 0 && m_lending) {
            // Lent bytes count as taken, so the stream offset moves on, but the ring gets their
            // room back only through giveBack().
            m_lent.store(m_lent.load(std::memory_order_relaxed) + taken, std::memory_order_relaxed);
            m_released += taken;
        } else if (taken != 0) {
            m_reader->release(taken);
            m_released += taken;
        } else if (m_flushing) {
            // The delivery failed during this call; the next pass releases the same bytes and
            // counts them as flushed.
            continue;
        } else if (m_lagPolicy == LagPolicy::drop) {
            // Reached only when nothing was taken. After a partial take the rest stays in the ring
            // and is offered again.
            m_reader->release(n);
            m_released += n;
            m_bytesDropped += n;
        } else {
            waitForMore(m_reader->unread(), Clock::time_point::max());
        }
    }
}

void DataConsumer::giveBack(std::uint64_t n)
{
    m_reader->release(n);
    // A separate load and store suffice, as the consumer thread alone writes m_lent and others
    // just read it.
    m_lent.store(m_lent.load(std::memory_order_relaxed) - n, std::memory_order_relaxed);
}

// Unlike waitForMore(), this is not cut short by the idle wait, so a far `until` can also put off
// the chores.
void DataConsumer::waitForWake(Clock::time_point until)
{
    m_reader->waitForData(m_reader->unread(), until);
}

bool DataConsumer::lagsTooFar() const
{
    // Multiplied out to stay in whole numbers: in a ring of 1000 bytes at 50 percent, 500 unread
    // bytes are within the share and 501 are not.
    return (m_lagPolicy == LagPolicy::detach || m_lagPolicy == LagPolicy::catchUp) && m_phase.load() == Phase::running &&
           m_reader->unread() * 100 > m_stream->size() * DETACH_SHARE_PERCENT;
}

std::uint64_t DataConsumer::streamOffset() const
{
    // While catching up, m_released is the ring's position, ahead of the bytes still to be read
    // back. After giving up, m_delivered stays where delivery ended although the ring goes on
    // being released.
    return m_catchingUp || m_gaveUp ? m_delivered : m_released;
}

void DataConsumer::detach()
{
    const std::uint64_t from = m_released;
    const std::uint64_t bytes = letGoOfUnread();
    m_released += bytes;
    countGap(from, bytes);
}

std::uint64_t DataConsumer::letGoOfUnread()
{
    const std::uint64_t bytes = m_reader->unread();
    // Only the amount unread at entry is released, so a fast producer cannot keep this going. A
    // readable span ends at the ring's end, so data that wraps around takes more than one turn.
    for (std::uint64_t left = bytes; left != 0;) {
        const std::uint64_t n = std::min(left, m_reader->readable().size());
        m_reader->release(n);
        left -= n;
    }
    return bytes;
}

void DataConsumer::countGap(std::uint64_t from, std::uint64_t bytes)
{
    if (bytes != 0) {
        if (m_gapsUnlogged == 0) {
            m_gapFrom = from;
        }
        ++m_gapsUnlogged;
        m_gapBytes += bytes;
        m_gapTo = from + bytes;
        m_bytesUndelivered += bytes;
    }
    const Clock::time_point now = Clock::now();
    // Gaps within a second are summed: 100 bytes at offset 1000 and 50 at 2000 make one line of
    // 150 B in 2 gaps between 1000 and 2050. The undelivered count above does not wait for the
    // line.
    if (m_gapsUnlogged == 0 || now - m_lastGapLine < GAP_LINE_INTERVAL) {
        return;
    }
    const std::string line = m_name + ": lagged behind and let go of " + std::to_string(m_gapBytes) + " B in " +
                             std::to_string(m_gapsUnlogged) + (m_gapsUnlogged == 1 ? " gap" : " gaps") +
                             " between stream bytes " + std::to_string(m_gapFrom) + " and " + std::to_string(m_gapTo);
    m_log << "### " << line << std::endl;
    keepDeliveryError(line);
    m_lastGapLine = now;
    m_gapsUnlogged = 0;
    m_gapBytes = 0;
}

// The ring's unread bytes go as a detach lets go of them, but they count as not yet delivered:
// the recording holds them.
void DataConsumer::startCatchUp()
{
    // Both offsets start at the same byte; letting go then moves m_released ahead, and the
    // distance between them is what has to be read back.
    m_delivered = m_released;
    // A line still due from an earlier return to the ring keeps its start, so that one line can
    // cover several short trips to the recording.
    if (!m_feedLineDue) {
        m_catchUpFrom = m_delivered;
    }
    m_released += letGoOfUnread();
    if (!m_recordingReader) {
        m_recordingReader = std::make_unique<RecordingReader>(*m_recording, m_pacing.fullSpan, m_log, m_name);
    }
    m_catchingUp = true;
    m_feedLineDue = true;
}

void DataConsumer::catchUpStep(bool draining, Clock::time_point& holdUntil)
{
    std::uint64_t behind = 0;
    double seconds = 0;
    if (pastCatchUpLimit(behind, seconds)) {
        giveUp(behind, seconds);
        return;
    }
    if (!draining && lagsTooFar()) {
        // The ring must not fill while old bytes are read back, so it is let go of again and the
        // range to read back grows by that much.
        m_released += letGoOfUnread();
    }
    // All that was let go of has been delivered, so the ring's next unread byte is also the next
    // in stream order.
    if (m_delivered == m_released) {
        rejoinRing();
        return;
    }
    // Waits wake for the ring only once it must be let go of (or, at a drain, not at all): the
    // next bytes come from the recording, whose syncs wake no one, so the idle wait bounds how
    // late they are seen.
    const std::uint64_t share = std::max(m_stream->size() * DETACH_SHARE_PERCENT / 100, m_reader->unread());
    const bool recordingFirst = recordingLags();
    m_waitingForRecording.store(recordingFirst, std::memory_order_relaxed);
    if (recordingFirst) {
        waitForMore(share, Clock::time_point::max());
        return;
    }
    // The request is for at least one byte, since a fullSpan of 0 means that spans go out at any
    // length.
    const StatusOr<std::span<const char>> read =
        m_recordingReader->read(m_delivered, m_released, std::max<std::uint64_t>(m_pacing.fullSpan, 1));
    if (!read.ok()) {
        loseRecording(read.status().message());
        return;
    }
    const std::span<const char> span = *read;
    // An empty span is no failure: there is nothing to read back yet, and the same offset is tried
    // again after the wait.
    if (span.empty()) {
        waitForMore(share, Clock::time_point::max());
        return;
    }
    // As on the ring, a short span waits a while for more, unless it is all there is to read back.
    if (span.size() < m_pacing.fullSpan && span.size() < m_released - m_delivered && !draining) {
        const Clock::time_point now = Clock::now();
        if (holdUntil == Clock::time_point::max()) {
            holdUntil = now + m_pacing.holdBack;
        }
        if (now < holdUntil) {
            waitForMore(share, holdUntil);
            return;
        }
    }
    holdUntil = Clock::time_point::max();
    const std::uint64_t taken = deliver(span);
    if (taken != 0) {
        // Only m_delivered moves, as the ring released these bytes long before. After a partial
        // take the next read starts at the first byte not taken.
        m_delivered += taken;
        m_fromRecordingBytes.store(m_fromRecordingBytes.load(std::memory_order_relaxed) + taken,
                                   std::memory_order_relaxed);
    } else if (!m_flushing) {
        waitForMore(share, Clock::time_point::max());
    }
}

bool DataConsumer::recordingLags() const
{
    // One that can take no more gives no more: catching up then ends at what it holds.
    if (m_recording->ended() || m_recording->deliveryFailed()) {
        return false;
    }
    const std::uint64_t received = m_stream->bytesReceived();
    // The four counts add up to all the recording is done with, so bytes it lost do not look like
    // a lag that never ends.
    const std::uint64_t taken = m_recording->bytesHandled() + m_recording->bytesFlushed() +
                                m_recording->bytesDropped() + m_recording->bytesUndelivered();
    // The smaller of the two applies: a ring of 128 MiB allows 32 MiB, while one of 1 GiB is held
    // to 64 MiB instead of 256 MiB.
    const std::uint64_t allowed = std::min(m_stream->size() * RECORDING_FIRST_PERCENT / 100, RECORDING_FIRST_BYTES);
    // The recording goes on counting after `received` was read and may have passed it; the first
    // test keeps the unsigned difference from wrapping.
    return received > taken && received - taken > allowed;
}

void DataConsumer::rejoinRing()
{
    m_catchingUp = false;
    m_feedLineDue = true;
}

void DataConsumer::loseRecording(const std::string& why)
{
    m_log << m_name << ": cannot read the stream back from the recording (" << why
          << "); from now on it lets go of what it lags by" << std::endl;
    m_catchingUp = false;
    m_recordingLost = true;
    // A line due now would say that the bytes up to m_released had been read back, which they were
    // not.
    m_feedLineDue = false;
    countGap(m_delivered, m_released - m_delivered);
}

void DataConsumer::giveUp(std::uint64_t behind, double seconds)
{
    const std::string line = m_name + ": " + std::to_string(behind) + " B (" + secondsText(seconds) +
                             " s) behind the stream, past its catch-up limit of " + limitText(m_catchUpLimit) +
                             "; the rest of the stream is left undelivered";
    // Counts only what had left the ring without being read back. What the ring holds, and what
    // still arrives, is counted by the loop as it releases it.
    m_bytesUndelivered += m_released - m_delivered;
    m_catchingUp = false;
    m_gaveUp = true;
    m_feedLineDue = false;
    m_log << "### " << line << std::endl;
    keepDeliveryError(line);
}

bool DataConsumer::pastCatchUpLimit(std::uint64_t& behind, double& seconds)
{
    behind = m_stream->bytesReceived() - m_delivered;
    const Clock::rep since = m_feedSince.load(std::memory_order_relaxed);
    // An arrival time that is not known counts as no delay, so only the byte limit can end the
    // catch-up then.
    seconds = since == 0
                  ? 0.0
                  : std::chrono::duration<double>(Clock::now() - Clock::time_point(Clock::duration(since))).count();
    return (m_catchUpLimit.bytes != 0 && behind > m_catchUpLimit.bytes) ||
           (m_catchUpLimit.time.count() != 0 && seconds > static_cast<double>(m_catchUpLimit.time.count()));
}

void DataConsumer::trackFeed(Clock::time_point now)
{
    m_arrivals.sample(m_stream->bytesReceived(), now);
    // arrivalOf() forgets the samples it passes, so this offset must never go back. It does not: a
    // catch-up starts at m_released, and leaving one never lands below m_delivered.
    const std::uint64_t offset = streamOffset();
    const std::optional<Clock::time_point> since = m_arrivals.arrivalOf(offset);
    m_feedOffset.store(offset, std::memory_order_relaxed);
    m_feedSince.store(since ? since->time_since_epoch().count() : 0, std::memory_order_relaxed);
}

void DataConsumer::logFeed(Clock::time_point now)
{
    const bool atOnce = now == Clock::time_point::max();
    if (!m_feedLineDue || (!atOnce && now - m_lastFeedLine < GAP_LINE_INTERVAL)) {
        return;
    }
    // The line tells the state at the time of writing, not at the switch: a trip to the recording
    // and back within the same second leaves only the line on the return.
    if (m_catchingUp) {
        m_log << m_name << ": lagged behind; reads the stream back from the recording from byte " << m_delivered
              << ", the ring being at byte " << m_released << std::endl;
    } else {
        m_log << m_name << ": caught up; back on the ring at stream byte " << m_released << " after reading bytes "
              << m_catchUpFrom << " to " << m_released << " back from the recording" << std::endl;
    }
    m_lastFeedLine = atOnce ? Clock::now() : now;
    m_feedLineDue = false;
}

void DataConsumer::waitForMore(std::uint64_t have, Clock::time_point until)
{
    m_reader->waitForData(have, std::min(until, Clock::now() + m_pacing.idleWait));
}

std::uint64_t DataConsumer::deliver(std::span<const char> span)
{
    m_bytesHandled += span.size();
    return span.size();
}

void DataConsumer::chores()
{
}

void DataConsumer::finish()
{
}

std::string DataConsumer::threadName() const
{
    return "";
}

bool DataConsumer::drainsAtStop() const
{
    return false;
}

std::uint64_t DataConsumer::bytesUndelivered() const
{
    return m_bytesUndelivered.load(std::memory_order_relaxed);
}

void DataConsumer::setLagPolicy(LagPolicy policy)
{
    m_lagPolicy = policy;
}

LagPolicy DataConsumer::lagPolicy() const
{
    return m_lagPolicy;
}

void DataConsumer::setCatchUpLimit(CatchUpLimit limit)
{
    m_catchUpLimit = limit;
}

CatchUpLimit DataConsumer::catchUpLimit() const
{
    return m_catchUpLimit;
}

void DataConsumer::followRecording(const DataConsumer* recording)
{
    m_recording = recording;
}

bool DataConsumer::recordsStream() const
{
    return false;
}

std::optional<RecordedFile> DataConsumer::recordedFile(std::size_t) const
{
    return std::nullopt;
}

int DataConsumer::openRecordedFile(std::size_t, int) const
{
    errno = ENOENT;
    return -1;
}

FeedPosition DataConsumer::feedPosition() const
{
    FeedPosition position;
    position.fromRecording = m_catchingUp.load();
    position.fromRecordingBytes = m_fromRecordingBytes.load(std::memory_order_relaxed);
    // The waiting flag keeps its last value when a catch-up ends, so it counts only while bytes
    // come from the recording.
    position.waitingForRecording = position.fromRecording && m_waitingForRecording.load(std::memory_order_relaxed);
    position.gaveUp = m_gaveUp.load();
    if (m_stream == nullptr) {
        return position;
    }
    const std::uint64_t offset = m_feedOffset.load(std::memory_order_relaxed);
    const std::uint64_t received = m_stream->bytesReceived();
    // The offset is from the thread's last pass and the total is read now; the comparison keeps
    // the unsigned difference from wrapping.
    position.behindBytes = received > offset ? received - offset : 0;
    const Clock::rep since = m_feedSince.load(std::memory_order_relaxed);
    if (position.behindBytes != 0 && since != 0) {
        const Clock::time_point arrived{Clock::duration(since)};
        position.behindSeconds = std::max(0.0, std::chrono::duration<double>(Clock::now() - arrived).count());
    }
    return position;
}

std::uint64_t DataConsumer::bytesHandled() const
{
    return m_bytesHandled.load(std::memory_order_relaxed);
}

std::uint64_t DataConsumer::bytesFlushed() const
{
    return m_bytesFlushed.load(std::memory_order_relaxed);
}

bool DataConsumer::hasError() const
{
    return !m_errorText.empty();
}

std::string DataConsumer::errorString() const
{
    if (m_errorText.empty()) {
        return "";
    }
    return m_name + ": " + m_errorText;
}

std::string DataConsumer::debugString() const
{
    return "";
}

std::vector<std::string> DataConsumer::artifacts() const
{
    return {};
}

std::string DataConsumer::writeError() const
{
    return deliveryError();
}

std::uint64_t DataConsumer::bytesDurable() const
{
    return 0;
}

std::vector<RecordedFile> DataConsumer::recordedFiles() const
{
    return {};
}

std::string DataConsumer::userDataPath() const
{
    return "";
}

std::uint64_t DataConsumer::bytesDropped() const
{
    return m_bytesDropped.load(std::memory_order_relaxed);
}

bool DataConsumer::mayDrop() const
{
    return false;
}

void DataConsumer::stopDelivery(const std::string& line, const std::string& error)
{
    if (!keepDeliveryError(error)) {
        return;
    }
    m_log << "### " << line << "; now flushing data" << std::endl;
    m_flushing = true;
}

// The test and the store share one lock, so of two threads that fail together exactly one is told
// that its error was kept.
bool DataConsumer::keepDeliveryError(const std::string& error)
{
    MutexLock lock(m_deliveryLock);
    if (!m_deliveryError.empty()) {
        return false;
    }
    m_deliveryError = error;
    return true;
}

std::string DataConsumer::deliveryError() const
{
    MutexLock lock(m_deliveryLock);
    return m_deliveryError;
}

}  // namespace varek
