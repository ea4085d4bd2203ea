#pragma once
// Base of the consumers that hand one receiver's ring to ZeroMQ peers: it binds a socket to a TCP
// endpoint (workers and viewers connect to vorqi, which stays put while they come and go) and
// sends the stream in chunks of a set size, each a two-part message of a ZmqChunkHeader and the
// chunk's bytes. A lossless kind that holds the ring sends a chunk straight from the ring: the
// message points at the ring's bytes, and they go back to the ring once ZeroMQ has let go of the
// chunk (its free function, on one of ZeroMQ's I/O threads, only marks the chunk's loan freed and
// rings the stream's wake-up; the consumer thread gives the freed loans back in stream order). A
// chunk cut by the ring's end goes as two chunks. So does a preview under the drop policy, whose
// viewers may hold an eighth of the ring at most: past that they are disconnected (which frees
// every chunk they held) and the preview copies from then on, so that a viewer that takes nothing
// never holds the ring. Any other kind or policy releases a chunk at once, so ZeroMQ copies it.
// What happens when the socket cannot take a chunk is the subclass's choice (lossless). The
// socket lives on the daemon's one ZeroMQ context, whose guard bounds and authenticates its peers
// (ZmqContext); an endpoint beyond loopback needs leave (ZmqSettings::allowPublic) and is warned about.
// Main thread: construct, hasError(), start(), stop(), delete. run() is the consumer thread and the
// only user of the socket once started. Counters and artifacts() may be read by any thread.

#include "consumers/DataConsumer.h"
#include "consumers/ZmqChunkHeader.h"
#include "consumers/ZmqContext.h"
#include "net/Status.h"

#include <zmq.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace varek {

struct ZmqSettings {
    // "tcp://HOST:PORT", bound by the consumer; "tcp://HOST:*" takes a free port (artifacts()).
    std::string endpoint;
    std::uint64_t chunkSize = 0;
    // Chunks queued per connected peer before the socket takes no more; 0 for the default.
    int highWaterMark = 0;
    std::uint32_t run = 0;
    std::uint32_t stream = 0;
    // Whether the endpoint may lie beyond loopback, where anyone who reaches the host can connect.
    bool allowPublic = false;
    // The context to bind on, with its guard; none for the process's standard one.
    std::shared_ptr<ZmqContext> context;
};

class ZmqConsumer : public DataConsumer {
public:
    ~ZmqConsumer() override;

    // The endpoint bound, with the port taken ("tcp://127.0.0.1:41234"); none when binding failed.
    std::vector<std::string> artifacts() const override;
    std::string writeError() const override;
    std::uint64_t chunksSent() const { return m_chunksSent.load(std::memory_order_relaxed); }
    std::uint64_t chunksDropped() const { return m_chunksDropped.load(std::memory_order_relaxed); }

    // Invalid-argument, with the reason, when the settings cannot be used (endpoint form, an
    // address beyond loopback without leave, chunk size, high-water mark). Binding itself is tried
    // by the constructor and by checkBind().
    static varek::Status checkSettings(const ZmqSettings& settings);
    // Unavailable, with ZeroMQ's reason, when a socket of the settings' context could not bind the
    // endpoint right now.
    static varek::Status checkBind(const ZmqSettings& settings);
    // Whether the endpoint's host is a loopback address ("127.0.0.1", "[::1]", "localhost", "lo").
    static bool onLoopback(const std::string& endpoint);

    static constexpr std::uint64_t DEFAULT_CHUNK = 1048576;
    // A queued chunk is a copy in memory or ring held: the chunk size and the high-water mark bound it.
    static constexpr std::uint64_t MAX_CHUNK = 16 * 1048576;
    static constexpr int DEFAULT_HIGH_WATER_MARK = 16;
    static constexpr int MAX_HIGH_WATER_MARK = 1024;
    // Chunks ZeroMQ may hold straight from the ring at once; one more waits for a loan to end.
    static constexpr std::size_t MAX_LOANS = 1024;
    // A preview's viewers may hold this share of the ring (1/N) straight from it: well inside the
    // ring's margin, so that a viewer that takes nothing cannot fill the ring.
    static constexpr std::uint64_t VIEWERS_RING_SHARE = 8;

protected:
    // socketType: a ZeroMQ socket type; name: the class's name, to which the stream's id is added.
    // Lossless: a chunk the socket cannot take yet is offered again until it goes, the consumer
    // stops or its lag policy lets go, and the ring waits meanwhile. Otherwise (or told to drop)
    // it is offered once, without waiting, and counted as dropped and released when refused.
    ZmqConsumer(int socketType, bool lossless, const std::string& name, const std::string& threadName,
                ZmqSettings settings, StreamSource* receiver, std::ostream& log);

    std::uint64_t deliver(std::span<const char> span) override;
    void chores() override;
    void finish() override;
    std::string threadName() const override;

private:
    // A chunk ZeroMQ holds straight from the ring. The consumer thread fills a loan and reuses it
    // only after it has seen it freed; ZeroMQ's free function sets `freed` and touches it no more.
    struct Loan {
        ZmqConsumer* owner = nullptr;
        std::uint64_t bytes = 0;
        std::atomic<bool> freed{false};
    };

    // Makes the socket and binds it to `endpoint`; why it could not, or "".
    std::string bind(const std::string& endpoint);
    // deliver() of a preview that lends: one offer, at once.
    std::uint64_t preview(const char* from, std::uint64_t n);
    // A preview's viewers hold too much of the ring: they let go of it all.
    void letViewersGo();
    // Counts n bytes that ZeroMQ copied or never took as a loan already freed, so that they go
    // back in stream order behind the loans before them.
    void lendFreed(std::uint64_t n);
    // ZeroMQ's free function for a chunk sent from the ring; `hint` is its Loan. Any ZeroMQ thread.
    static void letGo(void* data, void* hint);
    // Consumer thread: gives the ring the loans ZeroMQ has let go of, oldest first, up to the first
    // still held.
    void giveBackFreed();
    // Consumer thread, after the socket is closed: waits until ZeroMQ has let go of every loan.
    void awaitLoans();
    // Sends the first n bytes of `from` as one chunk; whether the socket took it.
    // Consumer thread only.
    bool offer(const char* from, std::uint64_t n);
    // Sends the chunk's bytes as the last part: from the ring on a loan while lending, else copied.
    void sendBytes(const char* from, std::uint64_t n);
    void reportSendFailure(const std::string& text);
    // Closes the socket, which gives the chunks still queued for peers the socket's linger to leave;
    // ZeroMQ discards what is left then without a word, so a lossless consumer says so.
    void closeSocket();
    // Reads and discards what peers send to the socket (subscriptions), so none of it piles up.
    // Whether a chunk the socket cannot take yet waits for a peer: a lossless kind that is not
    // told to drop.
    bool waits() const;
    // Whether an offer waits in the socket: a lossless kind that holds the ring.
    bool blocks() const;
    void discardIncoming();

    const ZmqSettings m_settings;
    const bool m_lossless;
    const int m_socketType;
    const std::string m_threadName;
    // Shared with the daemon's other consumers; it outlives the socket, which is declared after it.
    const std::shared_ptr<ZmqContext> m_context;
    zmq::socket_t m_socket;
    std::string m_bound;
    std::uint64_t m_guardId = 0;
    std::atomic<std::uint64_t> m_chunksSent{0};
    std::atomic<std::uint64_t> m_chunksDropped{0};
    // The loans in a ring of MAX_LOANS, the oldest at m_firstLoan, m_loansOut of them held; both
    // counts the consumer thread's alone.
    std::unique_ptr<Loan[]> m_loans;
    std::uint64_t m_firstLoan = 0;
    std::uint64_t m_loansOut = 0;
    // Of a preview that lends (consumer thread only): the most of the ring its viewers may hold,
    // and whether it copies since they held more.
    std::uint64_t m_viewersMayHold = 0;
    bool m_copying = false;
};

}  // namespace varek
