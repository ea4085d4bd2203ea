#pragma once
// The one ZeroMQ context of the daemon: a fixed number of I/O threads, shared by every ZeroMQ
// consumer, and a guard thread that every socket bound on it answers to. Peers of those sockets are
// strangers: the guard bounds the connections of each socket (it watches the socket's monitor and
// closes a connection beyond the cap as soon as it is accepted, before the peer says a word) and
// answers ZeroMQ's authentication requests (ZAP): with CURVE on, only the allowed client keys pass.
// Any thread: guard() (before the socket binds, on the thread that owns the socket), awaitGone(),
// the counters.
// The guard thread alone touches the ZAP socket and the monitors' sockets.

#include "net/ThreadAnnotations.h"

#include <zmq.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace varek {

// Who may connect to the sockets bound on a context.
struct ZmqAccess {
    // Connections one bound socket holds at once; one more is closed as soon as it is accepted.
    int maxConnections = DEFAULT_MAX_CONNECTIONS;
    // A peer that has not finished its handshake by then is dropped.
    int handshakeMs = DEFAULT_HANDSHAKE_MS;
    // CURVE: the server's secret key (32 bytes) and the client public keys (32 bytes each) that may
    // connect. Without a secret key, CURVE is off.
    std::string serverSecretKey;
    std::set<std::string> clientKeys;

    static constexpr int DEFAULT_MAX_CONNECTIONS = 64;
    static constexpr int MAX_CONNECTIONS = 65536;
    static constexpr int DEFAULT_HANDSHAKE_MS = 5000;
};

class ZmqContext {
public:
    explicit ZmqContext(ZmqAccess access = {});
    ~ZmqContext();
    ZmqContext(const ZmqContext&) = delete;
    ZmqContext& operator=(const ZmqContext&) = delete;

    // The context of the consumers that are given none, made on first use and kept until exit.
    static std::shared_ptr<ZmqContext> standard();

    // Reads CURVE's keys from a directory of the operator's: DIR/server.key (the server's secret
    // key in Z85, readable by its owner only), DIR/server.pub (its public key, checked against the
    // secret one when present) and DIR/clients/*.pub (the client keys allowed, Z85). Why they
    // cannot be used, or "".
    static std::string loadCurveKeys(const std::filesystem::path& directory, ZmqAccess& access);
    // A 32-byte key from its Z85 text (surrounding white space ignored); "" when it is none.
    static std::string decodeKey(const std::string& text);

    zmq::context_t& context() { return m_context; }
    const ZmqAccess& access() const { return m_access; }
    bool curve() const { return !m_access.serverSecretKey.empty(); }

    // Makes a socket that is about to be bound safe to offer to strangers: a small largest message,
    // a bounded handshake, CURVE when on, and the guard's watch over its connections and
    // handshakes. The guard's number for the socket. Throws zmq::error_t.
    std::uint64_t guard(zmq::socket_t& socket);
    // Waits until the guarded socket is gone, after its close and linger; whether it went in time.
    bool awaitGone(std::uint64_t id, std::chrono::milliseconds within);

    // Connections closed for the cap or refused by the authentication, over the context's life.
    std::uint64_t refused() const { return m_refused.load(std::memory_order_relaxed); }
    // Connections the guarded sockets hold now, as the guard last saw them.
    std::uint64_t connections() const { return m_connections.load(std::memory_order_relaxed); }

    // The largest message a peer may send: a subscription, never data.
    static constexpr int MAX_MESSAGE = 4096;
    static constexpr int IO_THREADS = 2;
    static constexpr std::size_t KEY_BYTES = 32;
    static constexpr std::size_t Z85_KEY_BYTES = 40;

private:
    // One guarded socket, as the guard thread sees it.
    struct Watched {
        std::uint64_t id = 0;
        std::string domain;
        zmq::socket_t monitor;
        // Accepted minus ended connections per descriptor: a connection's end may be reported
        // before its acceptance when they happen on different I/O threads.
        std::map<int, int> balance;
        int live = 0;
    };

    void runGuard();
    void takePending();
    void answerZap();
    // Handles the events waiting on one monitor; false once its socket has closed.
    bool readEvents(Watched& watched);
    void accepted(Watched& watched, int fd, const std::string& endpoint);
    void ended(Watched& watched, int fd);
    void gone(std::uint64_t id);
    void wake();

    const ZmqAccess m_access;
    zmq::context_t m_context;
    zmq::socket_t m_zap;
    int m_wake = -1;
    Mutex m_lock;
    // Guarded by m_lock: sockets guarded since the guard thread last looked, and the request to end.
    std::vector<Watched> m_pending VAREK_GUARDED_BY(m_lock);
    bool m_stopping VAREK_GUARDED_BY(m_lock) = false;
    // Guarded by m_lock: sockets gone whose end nobody has awaited yet.
    std::set<std::uint64_t> m_gone VAREK_GUARDED_BY(m_lock);
    std::condition_variable m_goneChanged;
    std::atomic<std::uint64_t> m_nextId{0};
    // Guard thread only.
    std::vector<Watched> m_watched;
    std::atomic<std::uint64_t> m_refused{0};
    std::atomic<std::uint64_t> m_connections{0};
    std::thread m_thread;
};

}  // namespace varek
