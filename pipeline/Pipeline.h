#pragma once
// One run: streams, each one receiver and its consumers over one ring, with the run's rules
// written once for every front end: construction and start in order, the full rule, the end of
// intake, the idle end, a teardown that never throws, and one status snapshot.
//
// Its owner (vorqi's main thread, or vorqid under its service lock) calls every member from one
// thread at a time, except snapshot(), which any thread may call at any time, also while another
// tears the pipeline down; the counters it reads are the receivers' and consumers' atomics.
// Lines go to the log handed in: "### " lines for errors, "## " lines for a full ring.
//
// The full rule, the run's half of it (the stream's half is in ByteRing.h): on every other tick,
// each stream whose ring became full since the last look is reported with "## FULL occurred ##"
// (and " (buffer full)" while it still is); then, unless the run is a debug run, every other
// stream stops taking data and the run ends as a stopped one. With nameFullHolder, a second "## "
// line names the stream and the consumer whose reader held the ring when it filled.

#include "consumers/DataConsumer.h"
#include "consumers/UserData.h"
#include "pipeline/PipelineLimits.h"
#include "receivers/VarekReceiver.h"
#include "net/ThreadAnnotations.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace varek {

class Pipeline {
public:
    struct ConsumerPlan {
        // Its class name, as the "Started <kind> <stream>" line shows it.
        std::string kind;
        std::function<std::unique_ptr<DataConsumer>(VarekReceiver*)> make;
    };
    struct StreamPlan {
        std::function<std::unique_ptr<VarekReceiver>()> makeReceiver;
        // Every consumer reads every byte of the stream; the slowest one holds the ring.
        std::vector<ConsumerPlan> consumers;
    };
    struct Rules {
        // A full ring is reported, but the other streams go on.
        bool debug = false;
        bool useInterrupts = false;
        // Per stream; 0 for no limit.
        std::uint64_t bytesToAcquire = 0;
        // Seconds until intake ends (0 or less ends it at the first tick); none for no end.
        std::optional<std::int64_t> durationSeconds;
        // The streams are stopped side by side at teardown (receivers first, then consumers);
        // their lines may then come in any order.
        bool parallelTeardown = false;
        // With a drain time, the teardown lets every consumer deliver what its ring holds once
        // the receivers have stopped, for this long at most; what is left then is counted as
        // undelivered and said in one "### " line. A consumer that is catching up goes on
        // within it, reading back from the recording, then from the ring: the teardown, and so
        // the stop of the run, waits until its feeds have caught up or the drain time ran out,
        // and a later run waits no longer than that. None: the consumers stop at once, after
        // their current step (a file writer still takes what had arrived).
        std::optional<std::chrono::milliseconds> drainTime;
        // After each full line, one more naming the stream and the consumer that held the ring
        // (its place in the stream's plan, its kind and its lag policy).
        bool nameFullHolder = false;
    };

    struct ConsumerStatus {
        std::uint64_t handled = 0;
        // Bytes drained without being delivered, after the consumer's delivery failed.
        std::uint64_t flushed = 0;
        // Bytes released undelivered: a preview's, whose rule is to drop (mayDrop), or a lossless
        // consumer's that failed for good after release.
        std::uint64_t dropped = 0;
        bool mayDrop = false;
        // What the ring still held for the consumer when it ended; 0 while it runs. Once it has
        // ended, the stream's received = handled + flushed + dropped + undelivered.
        std::uint64_t undelivered = 0;
        bool ended = false;
        std::size_t userDataQueued = 0;
        std::vector<std::string> artifacts;
        std::string error;
        // The plan's kind ("FileWriter", "DataSender", ...).
        std::string kind;
        LagPolicy lagPolicy = LagPolicy::hold;
        // A catching-up consumer's limit, and where it reads and how far behind it is.
        CatchUpLimit catchUpLimit;
        FeedPosition feed;
        // For a recording consumer: what of `handled` is on disk, every file it made and the
        // user-data file.
        std::uint64_t durable = 0;
        std::vector<RecordedFile> files;
        std::string userData;
    };
    struct StreamStatus {
        int id = 0;
        std::uint64_t received = 0;
        std::uint64_t bufferPercent = 0;
        // The ring's size and what of it the slowest consumer has still to read.
        std::uint64_t bufferSize = 0;
        std::uint64_t bufferUsed = 0;
        int wraps = 0;
        // The stream ended on an error, or a card request of its receiver was refused; `error`
        // is its text.
        bool failed = false;
        std::string error;
        // The ring filled during the run: it took no more data from then on.
        bool full = false;
        // What the stream lost on its way in, from a receiver that can tell (a UDP one); else none.
        std::optional<VarekReceiver::Loss> loss;
        std::vector<ConsumerStatus> consumers;
    };
    struct Snapshot {
        bool stopping = false;
        std::vector<StreamStatus> streams;
    };

    Pipeline(std::vector<StreamPlan> plans, Rules rules, std::ostream& log);
    // Tears down whatever still runs.
    ~Pipeline();
    Pipeline(const Pipeline&) = delete;
    Pipeline& operator=(const Pipeline&) = delete;

    // Builds and starts the streams in order: each receiver is built, checked, started and given
    // the interrupt mode and the byte limit; then, stream by stream, its consumers are built and
    // checked, and started once all of them read its ring. On the first failure, reports it with a
    // "### " line, tears down what was built and returns false.
    bool setUp();
    // The set-up failure's text, without the "### ".
    const std::string& error() const { return m_error; }

    // Every TICK, from the owner's supervising loop. On every other tick, before the count moves,
    // the full rule; on the ticks between, one status period ends: `onSecond` gets the snapshot
    // and the seconds so far, and the idle rule looks at the snapshot. Then, once the duration is
    // over, intake ends. Returns true when the run is over: two idle periods in a row, or a card
    // refused a request.
    bool tick(const std::function<void(int seconds, const Snapshot&)>& onSecond);
    // Ends the intake of every stream: the receivers stop, the consumers drain what is left.
    void stopIntake();
    bool stopping() const { return m_stopping.load(); }

    Snapshot snapshot() const;
    // Receivers stopped, consumers stopped, consumers deleted, receivers deleted, each in stream
    // order. A card error at any step is one "### " line; the teardown goes on, and the stream
    // and the run count as failed. Returns the snapshot taken once the consumers had stopped,
    // which snapshot() returns from then on. A second call does nothing more.
    Snapshot tearDown() noexcept;
    // A stream ended on an error or a card refused a request, during the run or its teardown.
    bool failed() const;

    // Hands a user-data frame to the stream's consumers; whether any took it.
    bool queueUserData(std::size_t stream, UserData& data);
    std::size_t streamCount() const { return m_plans.size(); }

    static constexpr int IDLE_PERIODS_TO_END = 2;
    static constexpr std::chrono::milliseconds TICK = PipelineLimits::TICK;

private:
    struct Stream {
        std::unique_ptr<VarekReceiver> receiver;
        std::vector<std::unique_ptr<DataConsumer>> consumers;
        bool cardFailed = false;
        std::string cardError;
        // The ring filled at least once in the run (guarded by m_objects).
        bool filled = false;
    };

    bool setUpReceiver(std::size_t index);
    bool setUpConsumers(std::size_t index);
    bool fail(const std::string& text);
    void checkBufferFull();
    // The line that names who held stream `index`'s ring when it filled.
    std::string fullHolderLine(std::size_t index) const;
    // Whether the period was idle: every stream stopping, failed or at its limit, and nothing moved.
    bool idle(const Snapshot& now);
    // Runs a step that may meet a card error; on one, reports it, marks the stream and the run
    // failed and returns false.
    bool guarded(Stream& stream, const std::function<void()>& step) noexcept;
    void stopReceiver(Stream& stream) noexcept;
    // Lets every consumer drain until the deadline, then waits for them all.
    void drainConsumers();
    // The one line of what the drain left undelivered, if it left anything.
    void reportUndelivered(const Snapshot& final);
    // Runs step(stream) for every stream, side by side when the rules ask for it.
    void forEachStream(const std::function<void(Stream&)>& step);
    Snapshot snapshotLocked() const;

    const std::vector<StreamPlan> m_plans;
    const Rules m_rules;
    std::ostream& m_log;
    std::vector<Stream> m_streams;
    std::string m_error;
    std::atomic<bool> m_stopping{false};
    std::atomic<bool> m_cardFailed{false};
    bool m_tornDown = false;
    // Guards the lifetime of the receivers and consumers against snapshot() on other threads,
    // the card errors (written by the teardown's threads) and the final snapshot.
    mutable Mutex m_objects;
    // The text of the last card error, for a set-up that fails on one.
    std::string m_cardError;
    std::optional<Snapshot> m_final VAREK_GUARDED_BY(m_objects);
    // Serialises the lines of the teardown's threads.
    std::mutex m_logLock;
    std::int64_t m_ticks = 0;
    int m_idleCountdown = IDLE_PERIODS_TO_END;
    std::optional<Snapshot> m_previous;
};

}  // namespace varek
