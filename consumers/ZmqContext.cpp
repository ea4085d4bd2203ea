/*
 * Runs a ZeroMQ context together with a guard thread that decides which peers may stay connected
 * to its sockets. guard() prepares a socket and hands a monitor for it to the thread through
 * m_pending, under m_lock, and an eventfd wakes the thread to take it. The thread counts
 * connections from the monitor events, shuts down those beyond the limit and answers ZeroMQ's
 * authentication requests from the same counts and the allowed keys. When a monitor stops, the
 * socket's id goes into m_gone, where awaitGone() finds it. The key functions turn a directory of
 * Z85 files into the raw keys that these checks compare.
 */
#include "consumers/ZmqContext.h"

#include "net/UniqueFd.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace varek {

namespace {

namespace fs = std::filesystem;

// The address at which ZeroMQ looks for the context's authentication handler.
constexpr const char* ZAP_ENDPOINT = "inproc://zeromq.zap.01";
constexpr const char* ZAP_VERSION = "1.0";
constexpr int MONITORED = ZMQ_EVENT_ACCEPTED | ZMQ_EVENT_DISCONNECTED | ZMQ_EVENT_MONITOR_STOPPED;
// A key file is one line of Z85 text; anything much longer is not one.
constexpr std::size_t KEY_FILE_BYTES = 256;
// Any group or other bit counts: 0640 leaves 040 and is refused, 0600 leaves 0.
constexpr mode_t OTHERS_MAY_ACCESS = S_IRWXG | S_IRWXO;
// A monitor event's first part: a 16-bit event number and a 32-bit value, 2 + 4 bytes.
constexpr std::size_t EVENT_BYTES = 6;

// The text of a small regular file, read without following a symbolic link at its place; none
// (with the reason) when it is not such a file.
std::optional<std::string> readKeyFile(const fs::path& path, bool secret, std::string& why)
{
    // O_NONBLOCK keeps the open from hanging on a FIFO at this path. The checks below use fstat()
    // on the open descriptor, so they concern the very file that is read, even if the path is
    // replaced meanwhile.
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat info{};
    if (!fd.valid() || ::fstat(fd.get(), &info) != 0) {
        why = path.string() + ": " + std::strerror(errno);
        return std::nullopt;
    }
    if (!S_ISREG(info.st_mode) || info.st_size > static_cast<off_t>(KEY_FILE_BYTES)) {
        why = path.string() + " is not a key file (a regular file of one line)";
        return std::nullopt;
    }
    if (secret && (info.st_mode & OTHERS_MAY_ACCESS) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
        why = path.string() + " holds a secret key but others may access it (mode " + mode + "; make it 0600)";
        return std::nullopt;
    }
    std::string text(KEY_FILE_BYTES, '\0');
    const ssize_t got = ::read(fd.get(), text.data(), text.size());
    if (got < 0) {
        why = path.string() + ": " + std::strerror(errno);
        return std::nullopt;
    }
    // Cut to what was read; otherwise the zero bytes of the buffer would follow the text, and
    // decodeKey() does not trim those as white space.
    text.resize(static_cast<std::size_t>(got));
    return text;
}

// Returns the raw key, or "" with the reason in `why`. A key that decodes has KEY_BYTES bytes, so
// empty can only mean failure.
std::string keyFrom(const fs::path& path, bool secret, std::string& why)
{
    const std::optional<std::string> text = readKeyFile(path, secret, why);
    if (!text) {
        return "";
    }
    const std::string key = ZmqContext::decodeKey(*text);
    if (key.empty()) {
        why = path.string() + " holds no key (40 characters of Z85)";
    }
    return key;
}

// The port of "tcp://HOST:PORT", or 0.
unsigned portOf(const std::string& endpoint)
{
    const std::size_t colon = endpoint.rfind(':');
    if (colon == std::string::npos) {
        return 0;
    }
    try {
        return static_cast<unsigned>(std::stoul(endpoint.substr(colon + 1)));
    } catch (const std::exception&) {
        return 0;
    }
}

// Whether fd is still the TCP connection of that listening port: a descriptor that ZeroMQ closed
// meanwhile may already be another file of the process's, which must not be touched.
bool connectionOfPort(int fd, unsigned port)
{
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        return false;
    }
    // The port alone would not do: a UDP socket may have the same port number as the listener.
    int type = 0;
    socklen_t typeLength = sizeof type;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeLength) != 0 || type != SOCK_STREAM) {
        return false;
    }
    if (local.ss_family == AF_INET) {
        return ntohs(reinterpret_cast<const sockaddr_in&>(local).sin_port) == port;
    }
    if (local.ss_family == AF_INET6) {
        return ntohs(reinterpret_cast<const sockaddr_in6&>(local).sin6_port) == port;
    }
    return false;
}

// Built from pointer and size, because message parts have no terminating zero and a raw key may
// contain zero bytes.
std::string text(const zmq::message_t& part)
{
    return {static_cast<const char*>(part.data()), part.size()};
}

}  // namespace

// The authentication handler is bound here, before guard() can be called, so that it is in place
// for the first peer's handshake. Throws when the eventfd or a ZeroMQ call fails.
ZmqContext::ZmqContext(ZmqAccess access)
    : m_access(std::move(access))
    , m_context(IO_THREADS)
    , m_zap(m_context, zmq::socket_type::rep)
    , m_wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    if (m_wake < 0) {
        throw std::runtime_error(std::string("ZeroMQ guard: eventfd: ") + std::strerror(errno));
    }
    m_zap.set(zmq::sockopt::linger, 0);
    m_zap.bind(ZAP_ENDPOINT);
    // Last, because ZeroMQ sockets may not be used by two threads at once: from here on m_zap is
    // the guard thread's, and starting the thread hands it over.
    m_thread = std::thread([this] { runGuard(); });
}

// The flag is set before the wake-up, so that the guard finds it when it reads the counter. The
// join comes before the eventfd is closed and the members go, as the thread uses them until it
// returns.
ZmqContext::~ZmqContext()
{
    {
        MutexLock lock(m_lock);
        m_stopping = true;
    }
    wake();
    m_thread.join();
    ::close(m_wake);
}

std::shared_ptr<ZmqContext> ZmqContext::standard()
{
    // Made at the first call, by one thread even if several call at once. The static reference
    // keeps it alive between consumers, until the process ends.
    static const std::shared_ptr<ZmqContext> context = std::make_shared<ZmqContext>();
    return context;
}

// Gives the raw key of 32 bytes for 40 Z85 characters, as Z85 packs 4 bytes into 5 characters.
// White space around the text is dropped, so a final newline does no harm; a wrong length or a
// character outside Z85 gives "".
std::string ZmqContext::decodeKey(const std::string& text)
{
    const auto first = std::find_if_not(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c); });
    const auto last = std::find_if_not(text.rbegin(), text.rend(), [](unsigned char c) { return std::isspace(c); });
    if (first == text.end()) {
        return "";
    }
    const std::string z85(first, last.base());
    if (z85.size() != Z85_KEY_BYTES) {
        return "";
    }
    std::string key(KEY_BYTES, '\0');
    if (::zmq_z85_decode(reinterpret_cast<std::uint8_t*>(key.data()), z85.c_str()) == nullptr) {
        return "";
    }
    return key;
}

// Returns "" on success, else the reason. `access` is written only at the end, so a failure leaves
// it as it was.
std::string ZmqContext::loadCurveKeys(const fs::path& directory, ZmqAccess& access)
{
    std::string why;
    const std::string secret = keyFrom(directory / "server.key", true, why);
    if (secret.empty()) {
        return why;
    }
    std::error_code error;
    // server.pub is optional. When present it must match the public key derived from the secret
    // one, so that clients are not given a key this server cannot answer for. The comparison is of
    // decoded keys, which ignores white space in the file.
    if (fs::exists(directory / "server.pub", error)) {
        const std::string published = keyFrom(directory / "server.pub", false, why);
        if (published.empty()) {
            return why;
        }
        // One more than the key's 40 characters, for the terminating zero that ZeroMQ writes.
        std::array<char, Z85_KEY_BYTES + 1> z85Secret{};
        std::array<char, Z85_KEY_BYTES + 1> z85Public{};
        ::zmq_z85_encode(z85Secret.data(), reinterpret_cast<const std::uint8_t*>(secret.data()), KEY_BYTES);
        if (::zmq_curve_public(z85Public.data(), z85Secret.data()) != 0 || decodeKey(z85Public.data()) != published) {
            return (directory / "server.pub").string() + " is not the public key of server.key";
        }
    }
    std::set<std::string> clients;
    std::vector<fs::path> files;
    // A missing directory or a failed step sets `error`, which ends the loop and is reported
    // below, so a partly read list is never used.
    for (fs::directory_iterator it(directory / "clients", error), end; !error && it != end; it.increment(error)) {
        if (it->path().extension() == ".pub") {
            files.push_back(it->path());
        }
    }
    if (error) {
        return (directory / "clients").string() + ": " + error.message();
    }
    // Directory order is unspecified; sorting makes the same bad file the one reported each time.
    std::sort(files.begin(), files.end());
    for (const fs::path& file : files) {
        const std::string key = keyFrom(file, false, why);
        if (key.empty()) {
            return why;
        }
        clients.insert(key);
    }
    if (clients.empty()) {
        return (directory / "clients").string() + " holds no client key (*.pub): nobody could connect";
    }
    access.serverSecretKey = secret;
    access.clientKeys = std::move(clients);
    return "";
}

// Call it before the socket binds: ZeroMQ applies these options to later binds only, and the
// monitor must already listen when the first peer is accepted. The socket must belong to this
// context, since inproc addresses are not seen from another.
std::uint64_t ZmqContext::guard(zmq::socket_t& socket)
{
    const std::uint64_t id = ++m_nextId;
    const std::string domain = "vorqi-" + std::to_string(id);
    socket.set(zmq::sockopt::maxmsgsize, static_cast<std::int64_t>(MAX_MESSAGE));
    socket.set(zmq::sockopt::handshake_ivl, m_access.handshakeMs);
    // With a domain, ZeroMQ asks the handler about every peer, also without CURVE.
    socket.set(zmq::sockopt::zap_domain, domain);
    if (curve()) {
        socket.set(zmq::sockopt::curve_server, true);
        socket.set(zmq::sockopt::curve_secretkey, zmq::const_buffer(m_access.serverSecretKey.data(), KEY_BYTES));
    }
    const std::string address = "inproc://vorqi-guard-" + std::to_string(id);
    if (::zmq_socket_monitor(socket.handle(), address.c_str(), MONITORED) != 0) {
        throw zmq::error_t();
    }
    Watched watched{id, domain, zmq::socket_t(m_context, zmq::socket_type::pair), {}, 0};
    // No limit on the events queued for the guard: a lost end of a connection would count it forever.
    watched.monitor.set(zmq::sockopt::rcvhwm, 0);
    watched.monitor.set(zmq::sockopt::linger, 0);
    watched.monitor.connect(address);
    {
        // Passing the monitor through the locked list also hands the socket over to the guard
        // thread; the caller must not touch it afterwards.
        MutexLock lock(m_lock);
        m_pending.push_back(std::move(watched));
    }
    wake();
    return id;
}

// The predicate is tested before waiting, so a socket that went before this call returns true at
// once. The id is then erased: a second wait for it would run out its time and return false.
bool ZmqContext::awaitGone(std::uint64_t id, std::chrono::milliseconds within)
{
    std::unique_lock<std::mutex> lock(m_lock.native());
    m_lock.assertHeld();
    const bool went = m_goneChanged.wait_for(lock, within, [&] {
        m_lock.assertHeld();
        return m_gone.count(id) != 0;
    });
    m_gone.erase(id);
    return went;
}

void ZmqContext::gone(std::uint64_t id)
{
    {
        MutexLock lock(m_lock);
        m_gone.insert(id);
    }
    m_goneChanged.notify_all();
}

void ZmqContext::wake()
{
    const std::uint64_t one = 1;
    // A full counter already wakes the guard.
    (void)!::write(m_wake, &one, sizeof one);
}

// Each turn polls the wake-up, the authentication socket and one monitor per guarded socket, in
// that order, so items[i + 2] belongs to m_watched[i]. The list is rebuilt each turn because
// m_watched changes.
void ZmqContext::runGuard()
{
    ::pthread_setname_np(::pthread_self(), "zmq-guard");
    while (true) {
        std::vector<zmq::pollitem_t> items;
        items.push_back({nullptr, m_wake, ZMQ_POLLIN, 0});
        items.push_back({m_zap.handle(), 0, ZMQ_POLLIN, 0});
        for (Watched& watched : m_watched) {
            items.push_back({watched.monitor.handle(), 0, ZMQ_POLLIN, 0});
        }
        try {
            zmq::poll(items, std::chrono::milliseconds(-1));
        } catch (const zmq::error_t& e) {
            if (e.num() == EINTR) {
                continue;
            }
            break;
        }
        if ((items[0].revents & ZMQ_POLLIN) != 0) {
            // Reading sets the counter back to zero; left as it is, it would make every later poll
            // return at once. Several wake-ups may merge into one read, which is why takePending()
            // takes the whole list.
            std::uint64_t count = 0;
            (void)!::read(m_wake, &count, sizeof count);
            MutexLock lock(m_lock);
            if (m_stopping) {
                break;
            }
        }
        // Before answerZap(), so that a request for a socket guarded just now finds its domain.
        // New entries go to the end, which leaves the indexes of the polled ones unchanged.
        takePending();
        if ((items[1].revents & ZMQ_POLLIN) != 0) {
            answerZap();
        }
        // Only the sockets polled have revents; those taken just now are read at the next turn.
        const std::size_t polled = items.size() - 2;
        std::vector<bool> keep(m_watched.size(), true);
        for (std::size_t i = 0; i < polled; ++i) {
            if ((items[i + 2].revents & ZMQ_POLLIN) != 0) {
                keep[i] = readEvents(m_watched[i]);
            }
            if (!keep[i]) {
                gone(m_watched[i].id);
            }
        }
        std::vector<Watched> still;
        for (std::size_t i = 0; i < m_watched.size(); ++i) {
            if (keep[i]) {
                still.push_back(std::move(m_watched[i]));
            }
        }
        m_watched = std::move(still);
        std::uint64_t live = 0;
        for (const Watched& watched : m_watched) {
            live += static_cast<std::uint64_t>(watched.live);
        }
        m_connections.store(live, std::memory_order_relaxed);
    }
    // The guard closes the sockets it used, on its own thread. Ending a ZeroMQ context waits until
    // every socket in it is closed, so one left open would block the destructor.
    m_watched.clear();
    {
        MutexLock lock(m_lock);
        m_pending.clear();
    }
    m_zap.close();
}

void ZmqContext::takePending()
{
    MutexLock lock(m_lock);
    for (Watched& watched : m_pending) {
        m_watched.push_back(std::move(watched));
    }
    m_pending.clear();
}

// Reads until no event is waiting. False means that the monitor has stopped or failed, and
// runGuard() then drops the entry and reports the socket gone.
bool ZmqContext::readEvents(Watched& watched)
{
    while (true) {
        zmq::message_t event;
        zmq::message_t endpoint;
        try {
            if (!watched.monitor.recv(event, zmq::recv_flags::dontwait)) {
                return true;
            }
            if (event.more()) {
                (void)watched.monitor.recv(endpoint, zmq::recv_flags::none);
            }
        } catch (const zmq::error_t&) {
            return false;
        }
        if (event.size() < EVENT_BYTES) {
            continue;
        }
        std::uint16_t kind = 0;
        std::uint32_t value = 0;
        std::memcpy(&kind, event.data(), sizeof kind);
        // Copied rather than cast, as the value starts at byte 2 and may be unaligned. For the
        // accepted and disconnected events it is the connection's descriptor.
        std::memcpy(&value, static_cast<const char*>(event.data()) + sizeof kind, sizeof value);
        const int fd = static_cast<int>(value);
        if (kind == ZMQ_EVENT_ACCEPTED) {
            accepted(watched, fd, text(endpoint));
        } else if (kind == ZMQ_EVENT_DISCONNECTED) {
            ended(watched, fd);
        } else if (kind == ZMQ_EVENT_MONITOR_STOPPED) {
            return false;
        }
    }
}

void ZmqContext::accepted(Watched& watched, int fd, const std::string& endpoint)
{
    const int balance = ++watched.balance[fd];
    // Back at 0, this connection's end was read before its start: the end made it -1 without
    // touching `live`, so the start must not count either.
    if (balance == 0) {
        watched.balance.erase(fd);
        return;
    }
    ++watched.live;
    // With a limit of 2, the third connection makes `live` 3 and is shut down. It stays counted
    // until its disconnect event is read.
    if (watched.live <= m_access.maxConnections) {
        return;
    }
    // Shut down, not closed: the descriptor stays ZeroMQ's, which sees the end and closes it.
    if (connectionOfPort(fd, portOf(endpoint))) {
        ::shutdown(fd, SHUT_RDWR);
        m_refused.fetch_add(1, std::memory_order_relaxed);
    }
}

void ZmqContext::ended(Watched& watched, int fd)
{
    const int balance = --watched.balance[fd];
    if (balance == 0) {
        watched.balance.erase(fd);
    }
    // Below 0, the end came ahead of its accept event and was never counted in `live`. A reused
    // descriptor may stand at 2 for a moment; its old connection's end then leaves 1 and still
    // lowers `live`.
    if (balance >= 0) {
        --watched.live;
    }
}

void ZmqContext::answerZap()
{
    std::vector<zmq::message_t> request;
    try {
        do {
            request.emplace_back();
            if (!m_zap.recv(request.back(), zmq::recv_flags::dontwait)) {
                request.pop_back();
                break;
            }
        } while (request.back().more());
    } catch (const zmq::error_t&) {
        return;
    }
    if (request.size() < 6) {
        return;
    }
    // The parts of a request are version, request id, domain, address, identity, mechanism and
    // then credentials; under CURVE the last is the client's raw public key, hence the decoded
    // form of clientKeys.
    const std::string domain = text(request[2]);
    const std::string mechanism = text(request[5]);
    std::string refusal;
    const auto found = std::find_if(m_watched.begin(), m_watched.end(),
                                    [&domain](const Watched& watched) { return watched.domain == domain; });
    // While the count is above the limit, each handshake on that socket is refused, whichever
    // connection it belongs to. An unknown domain skips only this test; the key test still
    // applies.
    if (found != m_watched.end() && found->live > m_access.maxConnections) {
        refusal = "too many connections";
    } else if (curve() &&
               (mechanism != "CURVE" || request.size() < 7 || m_access.clientKeys.count(text(request[6])) == 0)) {
        refusal = "key not allowed";
    }
    if (!refusal.empty()) {
        m_refused.fetch_add(1, std::memory_order_relaxed);
    }
    // The request id is sent back so that ZeroMQ can match the answer to its handshake. Status 200
    // admits the peer and 400 refuses it; the last two parts, user id and metadata, stay empty but
    // must be sent.
    const std::array<std::string, 6> reply = {
        ZAP_VERSION, text(request[1]), refusal.empty() ? "200" : "400", refusal, "", ""};
    try {
        for (std::size_t i = 0; i < reply.size(); ++i) {
            m_zap.send(zmq::buffer(reply[i]), i + 1 < reply.size() ? zmq::send_flags::sndmore : zmq::send_flags::none);
        }
    } catch (const zmq::error_t&) {
        // The peer's handshake then times out.
    }
}

}  // namespace varek
