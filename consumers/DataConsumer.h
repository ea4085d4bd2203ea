#pragma once

#include "ring/ByteStream.h"
#include "ring/StreamReader.h"
#include "ring/StreamSource.h"
#include "consumers/ArrivalHistory.h"
#include "consumers/UserData.h"
#include "net/ThreadAnnotations.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace varek {

class RecordingReader;

// One file a consumer has made, as far as it is known to be on disk.
struct RecordedFile {
    std::string path;
    // Synced so far (the file may hold more, not yet synced); the file's size once closed.
    std::uint64_t bytes = 0;
    // XXH3-64 of the first `bytes` bytes.
    std::uint64_t xxh3 = 0;
    // Closed after a final sync: the file holds exactly `bytes` bytes.
    bool closed = false;
};

// Abstract base of the objects that drain one stream on a thread of their own.
// Main thread: construct (via a subclass), hasError(), start(), bytesHandled(), stop() or
// drainUntil() then stop(), delete.
// A consumer is built from its receiver, of which it keeps only the stream (StreamSource), and
// reads it through a reader handle of its own, taken at construction, so that several consumers of
// one stream each see every byte; the consumer thread (run) is the only one that uses the handle.
//
// The loop is the base's, for every kind: sleep until the ring holds more for this reader or the
// run changes (the ring's wake-up; a timer only bounds the sleep), take the readable span, hand
// it to the kind's deliver(), release what it took, or release and count it as flushed once the
// delivery has failed; when the loop ends, the kind's finish(). A kind writes only its delivery,
// its chores between spans and its end, and sets its Pacing: a span shorter than its fullSpan
// waits up to holdBack for more, so that a steady stream goes out in whole pieces and a slow one
// still soon.
//
// Accounting: once the thread has ended, every byte the stream received is in exactly one of
// handled, flushed, dropped and undelivered (its gaps, and what the ring still held for this
// consumer, or the recording when it was catching up). A kind counts what it handles and drops;
// the base counts what it flushes and what is left. The base's own deliver() counts every span as
// handled.
//
// Lag policy: what a consumer does when its destination takes less than the stream brings.
//   hold    Lossless: its reader holds the ring, and a ring that fills ends the intake (the ring's
//           full rule). The default, and the only one vorqi uses.
//   drop    Whatever the destination does not take at once is released and counted as dropped.
//   detach  Once it lags more than DETACH_SHARE_PERCENT of the ring, it lets go of everything
//           unread, counts it as undelivered, logs the gap's stream offsets (at most one line a
//           second) and goes on from the write position; downstream sees the gap in the offsets.
//           The share lies well below the ring's full margin, so that the producer finds room
//           again long before this reader could fill the ring.
//   catchUp As detach, on a stream that is also recorded: it lets go of the ring as a detaching
//           consumer does, but keeps its own position (streamOffset()) and reads what it let go
//           of back from the recording (followRecording()), in stream order, as far as the
//           recording is durable, handing it to deliver() as from the ring: the same spans, the
//           same offsets. It reads only while the recording keeps up with the stream (see
//           RECORDING_FIRST_PERCENT), so that reading back never takes the disk from the
//           recording. Meanwhile it lets go of the ring again whenever it lags more than the
//           share, and holds the ring otherwise, so that it goes back to the ring once it reaches
//           what the ring still holds. A line says when it starts reading back and when it is back
//           (at most one a second). Where the recording cannot give what it let go of (a read
//           fails, the recording failed or ended before it), that part is a gap as a detaching
//           consumer's, and from then on it detaches. Past its CatchUpLimit it gives up: one "### "
//           line, kept as its delivery error, and the rest of the stream counts as undelivered. At
//           a drain it goes on from the recording, then the ring, until the drain time runs out.
//           Without a recording to follow it detaches.
enum class LagPolicy { hold, drop, detach, catchUp };

const char* lagPolicyName(LagPolicy policy);

// How far a catching-up consumer may fall behind the stream before it gives up; 0: no limit of
// that kind (the recording's end is the only bound).
struct CatchUpLimit {
    std::uint64_t bytes = 0;
    std::chrono::seconds time{0};
};

// Where a consumer's next byte comes from and how far behind the stream it is.
struct FeedPosition {
    // It reads back from the recording (it is catching up), not from the ring.
    bool fromRecording = false;
    // The stream's bytes received that it has not yet delivered or let go of, and how long ago
    // the first of them arrived (0 when it is not behind).
    std::uint64_t behindBytes = 0;
    double behindSeconds = 0;
    // What it has delivered from the recording so far.
    std::uint64_t fromRecordingBytes = 0;
    // It reads back nothing now: the recording lags the stream, and the disk is the recording's.
    bool waitingForRecording = false;
    // It fell further behind than its CatchUpLimit and gave up: the rest is undelivered.
    bool gaveUp = false;
};

class DataConsumer {
public:
    static constexpr std::uint64_t DETACH_SHARE_PERCENT = 50;
    // A catching-up consumer reads nothing back while the recording it follows lags the stream by
    // more than this share of the ring, or than RECORDING_FIRST_BYTES: the disk is the
    // recording's first. The bytes lie above what a writer that keeps up has held back and in
    // flight, and far below a large ring's share, so that a writer working off a backlog has the
    // disk to itself.
    static constexpr std::uint64_t RECORDING_FIRST_PERCENT = 25;
    static constexpr std::uint64_t RECORDING_FIRST_BYTES = 64ULL << 20;

    // `receiver` may be null: the consumer then has nothing to read and its thread ends at once.
    DataConsumer(StreamSource* receiver, std::ostream& log);
    virtual ~DataConsumer();
    DataConsumer(const DataConsumer&) = delete;
    DataConsumer& operator=(const DataConsumer&) = delete;

    virtual void start();
    virtual void stop();
    virtual int consumerType() = 0;
    virtual bool queueUserData(UserData& data);
    virtual bool queueUserNotEmpty();
    virtual std::size_t queueUserCount();
    virtual void run();
    // Main thread: deliver what the ring holds, whose producer has stopped, until it is empty or
    // `deadline` passes, then end; stop() then waits for that end. Returns at once.
    void drainUntil(std::chrono::steady_clock::time_point deadline);
    // Whether the thread has ended (or never had a receiver to read).
    bool ended() const;
    // The index of the consumer's reader in its stream, or -1 without one: the stream names the
    // reader that held a full ring by it.
    int readerIndex() const;

    std::uint64_t bytesHandled() const;
    std::uint64_t bytesFlushed() const;
    bool hasError() const;
    std::string errorString() const;
    std::string debugString() const;
    // What the consumer has made that outlives the run (file paths, in order); none by default.
    virtual std::vector<std::string> artifacts() const;
    // The error that ended the consumer's delivery (it then flushes), or "" while all goes well;
    // the first one kept, whatever failed.
    virtual std::string writeError() const;
    // Of what was handled, the bytes known to be on disk; 0 for a consumer that writes no files.
    virtual std::uint64_t bytesDurable() const;
    // Every file the consumer has recorded, in order, with what of each is on disk; none by default.
    virtual std::vector<RecordedFile> recordedFiles() const;
    // The file the user data goes to, or "" when there is none.
    virtual std::string userDataPath() const;
    // Bytes released without being delivered: what a consumer that may lose data could not hand
    // on at once, and what a lossless one's destination failed to take for good after release.
    std::uint64_t bytesDropped() const;
    // Whether losing data is the consumer's rule (a preview), not a failure; false by default.
    virtual bool mayDrop() const;
    // What a detaching consumer let go of so far, plus what the ring still held for it when its
    // thread ended.
    std::uint64_t bytesUndelivered() const;
    // Bytes that a lending kind's destination holds straight from the ring now (any thread).
    std::uint64_t bytesLent() const { return m_lent.load(std::memory_order_relaxed); }
    // Main thread, before start().
    void setLagPolicy(LagPolicy policy);
    LagPolicy lagPolicy() const;
    // Main thread, before start(): how far a catching-up consumer may fall behind.
    void setCatchUpLimit(CatchUpLimit limit);
    CatchUpLimit catchUpLimit() const;
    // Main thread, before start(): the recording of the same stream that a catching-up consumer
    // reads back from; it outlives this consumer's thread.
    void followRecording(const DataConsumer* recording);
    // Whether this consumer records its stream, so that others may catch up from it; false by
    // default.
    virtual bool recordsStream() const;
    // For a recording, any thread: the record of its data file `index` (its files in stream order),
    // or none past the last one made; none by default.
    virtual std::optional<RecordedFile> recordedFile(std::size_t index) const;
    // For a recording, any thread while it exists: opens its data file `index` for reading
    // (O_RDONLY with `flags`) without following a link; -1 with errno (ENOENT by default).
    virtual int openRecordedFile(std::size_t index, int flags) const;
    // Any thread: whether its delivery has failed for good, so that it drains the rest as flushed.
    bool deliveryFailed() const { return m_flushing.load(); }
    // Any thread: where it reads and how far behind it is, as its thread last looked (on every pass
    // of its loop). behindSeconds may fall short by about a second: arrivals are sampled once a
    // second (ArrivalHistory).
    FeedPosition feedPosition() const;

protected:
    enum class Phase { running, draining, ending };

    // Consumer thread: hands on the start of `span` (the reader's readable span, never empty);
    // returns the bytes taken, which the base releases. Taking 0 without failing makes the loop
    // wait for more data (bounded by the pacing's idleWait) before it offers the span again.
    virtual std::uint64_t deliver(std::span<const char> span);
    // Consumer thread, on every pass of the loop and at least every idleWait: the kind's own
    // work beside the data (syncs, a peer's messages, a library's callbacks).
    virtual void chores();
    // Consumer thread, once, after the loop: the kind's end (last writes, closes, flushes).
    virtual void finish();
    // The thread's name ("tx0", "fw1"); "" leaves it unnamed.
    virtual std::string threadName() const;

    // How the loop paces a kind's deliveries. Set by the kind's constructor, read by the loop.
    struct Pacing {
        // A span shorter than this waits up to holdBack for more; 0: every span goes at once.
        std::uint64_t fullSpan = 0;
        std::chrono::milliseconds holdBack{0};
        // What may pile up behind the ring's end while a short span before it is held; 0: fullSpan.
        std::uint64_t holdBytes = 0;
        // The longest sleep without a wake-up: it bounds how late the chores run.
        std::chrono::milliseconds idleWait{20};
    };
    void setPacing(const Pacing& pacing) { m_pacing = pacing; }
    // For a kind whose destination keeps the bytes it took and lets go of them later, perhaps out of
    // order (a library that sends straight from the ring). Under the hold policy, and under drop
    // for a kind whose losses are its rule (mayDrop(); it then bounds what its destination holds
    // and takes 0 only once it flushes), what deliver() takes is then lent, not released: the loop
    // reads on behind it, and the kind gives the bytes back in stream order with giveBack() once
    // the destination has let go of them. Set by the kind's constructor; lending() tells the
    // consumer thread whether it applies to this run.
    void setLends(bool lends) { m_lends = lends; }
    bool lending() const { return m_lending; }
    // Consumer thread: the n bytes lent longest are free again, and go back to the ring.
    void giveBack(std::uint64_t n);
    // Consumer thread: sleeps until the stream's wake-up rings (more data, wakeReaders()) or until
    // `until`; it may return early for nothing.
    void waitForWake(std::chrono::steady_clock::time_point until);
    // Whether stop() on a running consumer still delivers what the ring held at that moment,
    // without a deadline (a recording's bytes belong to it); false: stop() ends it after its step.
    virtual bool drainsAtStop() const;
    // For a delivery that waits (a peer or a broker that holds back): whether it should go on
    // waiting, or give up because the consumer is ending or its drain time ran out.
    bool keepGoing() const;
    // Consumer thread: the stream offset of the next byte delivered, as headers downstream carry
    // it; a detaching consumer's gaps show there.
    std::uint64_t streamOffset() const;

    // Ends delivery for good: one "### " line (`line`, then "; now flushing data"), the first
    // such error kept for writeError(), and the rest of the stream drained as flushed. Any thread.
    void stopDelivery(const std::string& line, const std::string& error);
    // Keeps `error` for writeError() unless one is kept already; whether it was kept. Any thread.
    bool keepDeliveryError(const std::string& error);
    // The error stopDelivery() kept, or "".
    std::string deliveryError() const;

    std::atomic<bool> m_running{true};
    std::ostream& m_log;
    // The stream read, or null without a receiver.
    ByteStream* const m_stream;
    std::atomic<bool> m_flushing{false};
    std::atomic<std::uint64_t> m_bytesHandled{0};
    std::atomic<std::uint64_t> m_bytesFlushed{0};
    std::atomic<std::uint64_t> m_bytesDropped{0};
    std::string m_errorText;
    std::string m_name;

private:
    void loop();
    // Waits for more than `have` unread bytes, at most until `until` and for idleWait().
    void waitForMore(std::uint64_t have, std::chrono::steady_clock::time_point until);
    void setPhase(Phase phase);
    // Consumer thread: lets go of everything unread, counted as undelivered, with a log line.
    void detach();
    // Consumer thread: lets go of everything unread, and how much that was.
    std::uint64_t letGoOfUnread();
    // Consumer thread: the stream bytes [from, from + bytes) count as undelivered, one gap of the
    // rate-limited line; with 0 bytes only the line that is due.
    void countGap(std::uint64_t from, std::uint64_t bytes);
    // Consumer thread: whether a detaching consumer lags more than its share of the ring.
    bool lagsTooFar() const;
    // Consumer thread, catching up: whether the recording lags more than it may for reading back.
    bool recordingLags() const;
    // Consumer thread, catching up: starts it (the reader lags too far), takes one step of it, and
    // ends it by going back to the ring, by a gap where the recording fails, or by giving up.
    void startCatchUp();
    void catchUpStep(bool draining, std::chrono::steady_clock::time_point& holdUntil);
    void rejoinRing();
    void loseRecording(const std::string& why);
    void giveUp(std::uint64_t behind, double seconds);
    // Consumer thread: whether the catch-up limit is passed, and by how much.
    bool pastCatchUpLimit(std::uint64_t& behind, double& seconds);
    // Consumer thread: samples the stream's arrivals and publishes where the feed is.
    void trackFeed(std::chrono::steady_clock::time_point now);
    // Consumer thread: the line on where it reads, when one is due and a second has passed since
    // the last one (or at once with `now` max()).
    void logFeed(std::chrono::steady_clock::time_point now);

    // This consumer's reader of the stream; none without a stream, or when it had no more room.
    std::optional<StreamReader> m_reader;
    std::atomic<Phase> m_phase{Phase::running};
    // Written by start() before the thread exists, read by the thread.
    bool m_startedRunning = false;
    // While draining: the steady clock's count at which the drain gives up; and the total the
    // reader releases at which it is done (a stop's drain takes no more than had arrived).
    std::atomic<std::chrono::steady_clock::rep> m_drainDeadline{0};
    std::atomic<std::uint64_t> m_drainBound{0};
    // Consumer thread only: everything taken so far, released or lent.
    std::uint64_t m_released = 0;
    // Written by the kind's constructor.
    bool m_lends = false;
    // Consumer thread only: whether this run lends. What is lent at the front of its data, written
    // by the consumer thread alone.
    bool m_lending = false;
    std::atomic<std::uint64_t> m_lent{0};
    std::atomic<bool> m_ended{false};
    std::atomic<std::uint64_t> m_bytesUndelivered{0};
    LagPolicy m_lagPolicy = LagPolicy::hold;
    CatchUpLimit m_catchUpLimit;
    const DataConsumer* m_recording = nullptr;
    // For a catching-up consumer, written by the consumer thread alone and read by feedPosition():
    // whether it reads back from the recording, and whether it has given up. Consumer thread only:
    // the stream offset up to which it has delivered while it reads back (the reader being at
    // m_released), and whether the recording failed it, so that it detaches from then on.
    std::atomic<bool> m_catchingUp{false};
    std::atomic<bool> m_gaveUp{false};
    std::uint64_t m_delivered = 0;
    bool m_recordingLost = false;
    std::unique_ptr<RecordingReader> m_recordingReader;
    // Consumer thread only: when the stream's bytes arrived; whether a line on where it reads is
    // due, where the reading back it tells of began, and when the last such line went out.
    ArrivalHistory m_arrivals;
    bool m_feedLineDue = false;
    std::uint64_t m_catchUpFrom = 0;
    std::chrono::steady_clock::time_point m_lastFeedLine{};
    // What feedPosition() reads besides, written by the consumer thread: whether it waits for the
    // recording, the offset of the next byte to deliver, the steady clock's count by which it had
    // arrived (0: not known), and the bytes delivered from the recording.
    std::atomic<bool> m_waitingForRecording{false};
    std::atomic<std::uint64_t> m_feedOffset{0};
    std::atomic<std::chrono::steady_clock::rep> m_feedSince{0};
    std::atomic<std::uint64_t> m_fromRecordingBytes{0};
    Pacing m_pacing;
    // Consumer thread only: the gaps not yet logged (the line is rate-limited), their first offset,
    // their bytes and the end of the last one, and when the last line went out.
    std::uint64_t m_gapsUnlogged = 0;
    std::uint64_t m_gapFrom = 0;
    std::uint64_t m_gapBytes = 0;
    std::uint64_t m_gapTo = 0;
    std::chrono::steady_clock::time_point m_lastGapLine{};
    // Guards m_deliveryError, written by whoever stops delivery and read by status readers.
    mutable Mutex m_deliveryLock;
    std::string m_deliveryError VAREK_GUARDED_BY(m_deliveryLock);
    std::thread m_thread;
};

}  // namespace varek
