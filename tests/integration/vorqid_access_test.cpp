// Who may reach vorqid, and what vorqi-ctl says when it cannot: the address forms, the unix
// socket's mode and group, its directory and a link swapped in for it, the users the system lets
// through, TCP with and without TLS and a token (checked for every call at the transport, with
// reflection only when asked for), the warnings of --insecure, and vorqi-ctl's options and exit
// statuses around a stop.

#include "service/Access.h"
#include "tests/integration/ChildProcess.h"
#include "tests/integration/LoopbackSocket.h"
#include "tests/integration/StreamTools.h"
#include "daq.grpc.pb.h"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/byte_buffer.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace varek::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr uid_t NOBODY = 65534;
constexpr const char* LISTENING = "vorqid listening on ";

// A directory of the test's own (mode 0755, so that other users may pass through it), removed at
// the end. Kept short: a unix socket path has a small limit.
class Scratch {
public:
    Scratch()
    {
        static int count = 0;
        m_path = fs::path("/tmp") / ("vqa" + std::to_string(getpid()) + "_" + std::to_string(count++));
        fs::remove_all(m_path);
        fs::create_directories(m_path);
        fs::permissions(m_path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
    }
    ~Scratch() { fs::remove_all(m_path); }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    const fs::path& path() const { return m_path; }
    fs::path operator/(const std::string& name) const { return m_path / name; }

private:
    fs::path m_path;
};

// vorqid started with the given options (and a data root in the scratch directory).
struct Served {
    std::unique_ptr<ChildProcess> process;
    bool listening = false;
    // The TCP port it printed, when it listens on TCP.
    int port = 0;
};

Served serve(const Scratch& scratch, const std::vector<std::string>& options,
             const std::vector<std::string>& prefix = {})
{
    std::vector<std::string> argv = prefix;
    argv.push_back(binary("vorqid"));
    argv.insert(argv.end(), {"--data-root", (scratch / "root").string()});
    argv.insert(argv.end(), options.begin(), options.end());
    Served served;
    served.process = std::make_unique<ChildProcess>(argv);
    served.listening = served.process->waitForOutput(LISTENING, 20s);
    const std::string& out = served.process->out();
    const auto line = out.find(LISTENING);
    const auto colon = line == std::string::npos ? std::string::npos : out.find(':', line);
    if (served.listening && out.compare(line + std::string(LISTENING).size(), 5, "unix:") != 0 &&
        colon != std::string::npos) {
        served.port = std::stoi(out.substr(colon + 1));
    }
    return served;
}

// Runs vorqi-ctl to its end; the process, for its status and output.
std::unique_ptr<ChildProcess> ctl(const std::vector<std::string>& args, const std::vector<std::string>& prefix = {})
{
    std::vector<std::string> argv = prefix;
    argv.push_back(binary("vorqi-ctl"));
    argv.insert(argv.end(), args.begin(), args.end());
    auto process = std::make_unique<ChildProcess>(argv);
    process->waitForExit(60s);
    return process;
}

std::optional<int> exitOf(ChildProcess& process)
{
    return process.waitForExit(20s);
}

// A self-signed certificate for 127.0.0.1 and its key, and a token file, in the scratch directory.
struct Secrets {
    fs::path cert;
    fs::path key;
    fs::path token;
};

Secrets makeSecrets(const Scratch& scratch)
{
    Secrets secrets{scratch / "cert.pem", scratch / "key.pem", scratch / "token"};
    ChildProcess openssl({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                          "-nodes", "-days", "1", "-subj", "/CN=localhost", "-addext",
                          "subjectAltName=IP:127.0.0.1,DNS:localhost", "-keyout", secrets.key.string(), "-out",
                          secrets.cert.string()});
    EXPECT_EQ(openssl.waitForExit(60s), 0) << openssl.transcript();
    std::ofstream(secrets.token) << "access-test-token\n";
    fs::permissions(secrets.token, fs::perms::owner_read | fs::perms::owner_write);
    return secrets;
}

struct AddressCase {
    std::string text;
    bool valid;
    bool isUnix;
    std::string hostOrPath;
    unsigned port;
};

TEST(VorqidAccess, AddressesAreCheckedWhole)
{
    const std::vector<AddressCase> cases = {
        {"unix:/run/vorqid/vorqid.sock", true, true, "/run/vorqid/vorqid.sock", 0},
        {"unix:relative.sock", true, true, "relative.sock", 0},
        {"127.0.0.1:7750", true, false, "127.0.0.1", 7750},
        {"[::1]:0", true, false, "[::1]", 0},
        {"localhost:65535", true, false, "localhost", 65535},
        {"unix:", false, false, "", 0},
        {"127.0.0.1", false, false, "", 0},
        {"127.0.0.1:", false, false, "", 0},
        {":7750", false, false, "", 0},
        {"127.0.0.1:65536", false, false, "", 0},
        {"127.0.0.1:77a", false, false, "", 0},
        {"[::1]", false, false, "", 0},
        {"host:1234567", false, false, "", 0},
    };
    for (const AddressCase& c : cases) {
        SCOPED_TRACE(c.text);
        const auto address = varek::service::parseAddress(c.text);
        ASSERT_EQ(address.ok(), c.valid) << address.status().message();
        if (!c.valid) {
            const std::string error = address.status().message();
            EXPECT_EQ(address.status().code(), varek::StatusCode::invalidArgument);
            EXPECT_NE(error.find("\"" + c.text + "\""), std::string::npos) << "the refusal does not quote: " << error;
            continue;
        }
        EXPECT_EQ(address->isUnix, c.isUnix);
        EXPECT_EQ(c.isUnix ? address->path : address->host, c.hostOrPath);
        EXPECT_EQ(address->port, c.port);
    }
}

struct RefusalCase {
    std::string what;
    std::vector<std::string> options;
    int status;
    std::string error;
};

// Command lines that must not lead to a listening service, each with its reason.
TEST(VorqidAccess, RefusesListeningThatIsNotGuarded)
{
    Scratch scratch;
    const Secrets secrets = makeSecrets(scratch);
    const std::string sock = "unix:" + (scratch / "vorqid.sock").string();
    const std::vector<RefusalCase> cases = {
        {"no port", {"--listen", "127.0.0.1"}, 2, "has no port"},
        {"empty port", {"--listen", "127.0.0.1:"}, 2, "needs a host and a port"},
        {"no socket path", {"--listen", "unix:"}, 2, "names no socket path"},
        {"loopback without TLS", {"--listen", "127.0.0.1:0"}, 1, "needs --tls-cert, --tls-key and a token"},
        {"open without TLS", {"--listen", "0.0.0.0:0"}, 1, "needs --tls-cert, --tls-key and a token"},
        {"TLS without a token",
         {"--listen", "0.0.0.0:0", "--tls-cert", secrets.cert, "--tls-key", secrets.key},
         1,
         "and a token"},
        {"token without TLS", {"--listen", "0.0.0.0:0", "--token-file", secrets.token}, 1, "needs --tls-cert"},
        {"a certificate without its key", {"--listen", "0.0.0.0:0", "--tls-cert", secrets.cert}, 2, "go together"},
        {"a socket group that does not exist",
         {"--listen", sock, "--socket-group", "no-such-group-vqa"},
         2,
         "no group \"no-such-group-vqa\""},
        {"a socket group on TCP", {"--listen", "127.0.0.1:0", "--socket-group", "0"}, 2, "unix socket only"},
    };
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.what);
        Served served = serve(scratch, c.options);
        EXPECT_FALSE(served.listening);
        EXPECT_EQ(exitOf(*served.process), c.status) << served.process->transcript();
        EXPECT_NE(served.process->err().find("### vorqid: "), std::string::npos) << served.process->err();
        EXPECT_NE(served.process->err().find(c.error), std::string::npos) << served.process->err();
    }
}

struct InsecureCase {
    std::string what;
    std::vector<std::string> options;
    std::string warning;
    // Listens on every address: done in a network namespace of the test's own, so as root only.
    bool open = false;
};

// --insecure is never silent: every address and every combination of TLS and token says at start
// what it gives up (or that it gives up nothing).
TEST(VorqidAccess, InsecureWarnsInEveryCase)
{
    Scratch scratch;
    const Secrets secrets = makeSecrets(scratch);
    const std::vector<std::string> tls = {"--tls-cert", secrets.cert, "--tls-key", secrets.key};
    const std::vector<std::string> token = {"--token-file", secrets.token};
    auto with = [](std::vector<std::string> options, const std::vector<std::string>& more) {
        options.insert(options.end(), more.begin(), more.end());
        return options;
    };
    const std::vector<InsecureCase> cases = {
        {"loopback, no TLS, no token", {"--listen", "127.0.0.1:0"}, "without TLS and without a token"},
        {"loopback, no TLS, a token", with({"--listen", "127.0.0.1:0"}, token), "the token travels in the clear"},
        {"loopback, TLS, no token", with({"--listen", "127.0.0.1:0"}, tls), "with TLS but without a token"},
        {"loopback, TLS and a token", with(with({"--listen", "127.0.0.1:0"}, tls), token), "has TLS and a token"},
        {"unix socket", {"--listen", "unix:" + (scratch / "insecure.sock").string()}, "changes nothing on the unix"},
        {"open, no TLS, no token", {"--listen", "0.0.0.0:0"}, "anyone who reaches it can run the DAQ", true},
        {"open, TLS, no token", with({"--listen", "0.0.0.0:0"}, tls), "with TLS but without a token; anyone", true},
    };
    for (const InsecureCase& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.open && ::geteuid() != 0) {
            std::cout << "[  SKIPPED ] " << c.what << ": needs root for a network namespace of its own" << std::endl;
            continue;
        }
        const std::vector<std::string> prefix =
            c.open ? std::vector<std::string>{"unshare", "--net", "--"} : std::vector<std::string>{};
        Served served = serve(scratch, with(c.options, {"--insecure"}), prefix);
        ASSERT_TRUE(served.listening) << served.process->transcript();
        const std::string& out = served.process->out();
        const auto warning = out.find("### Warning: ");
        ASSERT_NE(warning, std::string::npos) << out;
        EXPECT_NE(out.find(c.warning, warning), std::string::npos) << out;
        EXPECT_LT(warning, out.find(LISTENING)) << "the warning must come before the service answers";
        served.process->signal(SIGTERM);
        EXPECT_EQ(exitOf(*served.process), 0) << served.process->transcript();
    }
}

// The unix socket: made in a directory vorqid makes (0750) or one that exists, mode 0660 and the
// group asked for; a second service is not let in; the socket goes when the service does.
TEST(VorqidAccess, ListensOnAUnixSocketOfItsGroup)
{
    Scratch scratch;
    const fs::path sock = scratch / "run" / "vorqid.sock";
    const std::string group = std::to_string(getegid());
    Served served = serve(scratch, {"--listen", "unix:" + sock.string(), "--socket-group", group});
    ASSERT_TRUE(served.listening) << served.process->transcript();
    struct stat info {};
    ASSERT_EQ(::stat(sock.c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0660u);
    EXPECT_EQ(info.st_gid, getegid());
    ASSERT_EQ(::stat(sock.parent_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0750u);

    const auto version = ctl({"--address", "unix:" + sock.string(), "version"});
    EXPECT_EQ(exitOf(*version), 0) << version->transcript();
    EXPECT_NE(version->out().find("vorqid version "), std::string::npos) << version->out();

    Served second = serve(scratch, {"--listen", "unix:" + sock.string()});
    EXPECT_FALSE(second.listening);
    EXPECT_EQ(exitOf(*second.process), 1);
    EXPECT_NE(second.process->err().find("another service already listens on"), std::string::npos)
        << second.process->err();
    const auto still = ctl({"--address", "unix:" + sock.string(), "version"});
    EXPECT_EQ(exitOf(*still), 0) << "the second service took the socket away:\n" << still->transcript();

    served.process->signal(SIGTERM);
    EXPECT_EQ(exitOf(*served.process), 0) << served.process->transcript();
    EXPECT_FALSE(fs::exists(fs::symlink_status(sock))) << "the socket was left behind";
}

// Without its default group (vorqid) on this system, the socket is for its owner only.
TEST(VorqidAccess, WithoutItsGroupTheSocketIsTheOwnersOnly)
{
    if (::getgrnam(varek::service::DEFAULT_SOCKET_GROUP) != nullptr) {
        GTEST_SKIP() << "the group " << varek::service::DEFAULT_SOCKET_GROUP << " exists here";
    }
    Scratch scratch;
    const fs::path sock = scratch / "vorqid.sock";
    Served served = serve(scratch, {"--listen", "unix:" + sock.string()});
    ASSERT_TRUE(served.listening) << served.process->transcript();
    struct stat info {};
    ASSERT_EQ(::stat(sock.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_NE(served.process->out().find("its owner only"), std::string::npos) << served.process->out();
}

// A group number that no group of this system has.
std::optional<gid_t> unusedGroup()
{
    for (gid_t gid = 47000; gid < 48000; ++gid) {
        if (::getgrgid(gid) == nullptr) {
            return gid;
        }
    }
    return std::nullopt;
}

struct UserCase {
    std::string what;
    // setpriv's group options for the client.
    std::vector<std::string> groups;
    int status;
    std::string text;
};

// The system decides who may call: a user outside the socket's group is refused by the socket's
// permissions (and vorqi-ctl says so), a member gets in. Both for a socket directory vorqid makes
// and for one that others may enter (and write to, as /tmp), where the socket's own mode must hold.
TEST(VorqidAccess, OnlyTheSocketGroupMayCall)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root: vorqi-ctl runs as nobody, with and without the socket's group";
    }
    const auto gid = unusedGroup();
    ASSERT_TRUE(gid.has_value());
    const std::string group = std::to_string(*gid);
    const std::vector<std::string> asNobody = {"setpriv", "--reuid=" + std::to_string(NOBODY),
                                               "--regid=" + std::to_string(NOBODY)};
    const std::vector<UserCase> users = {
        {"nobody outside the group", {"--clear-groups"}, 1, "Permission denied"},
        {"nobody in the group", {"--groups=" + group}, 0, "vorqid version "},
    };
    for (const std::string directory : {"made", "open"}) {
        Scratch scratch;
        const fs::path sock = scratch / directory / "vorqid.sock";
        if (directory == "open") {
            fs::create_directories(sock.parent_path());
            fs::permissions(sock.parent_path(), fs::perms::all | fs::perms::sticky_bit);
        }
        Served served = serve(scratch, {"--listen", "unix:" + sock.string(), "--socket-group", group});
        ASSERT_TRUE(served.listening) << served.process->transcript();
        for (const UserCase& c : users) {
            SCOPED_TRACE(directory + " directory, " + c.what);
            std::vector<std::string> prefix = asNobody;
            prefix.insert(prefix.end(), c.groups.begin(), c.groups.end());
            prefix.push_back("--");
            const auto client = ctl({"--address", "unix:" + sock.string(), "version"}, prefix);
            EXPECT_EQ(exitOf(*client), c.status) << client->transcript();
            EXPECT_NE(client->transcript().find(c.text), std::string::npos) << client->transcript();
        }
        served.process->signal(SIGTERM);
        EXPECT_EQ(exitOf(*served.process), 0) << served.process->transcript();
    }
}

// The group and mode of a file, to tell whether something changed them.
std::pair<gid_t, mode_t> groupAndMode(const fs::path& path)
{
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return {info.st_gid, info.st_mode & 07777};
}

// The socket's group and mode are given to the socket vorqid bound, never through a link put in
// its place. The test owns the socket's directory (as a user whose directory vorqid accepts may)
// and swaps the new socket for a link to a file of its own as fast as it can while vorqid starts;
// whatever vorqid then does, the file keeps its group and mode. Rounds until a swap landed, at
// most a few.
TEST(VorqidAccess, GuardingTheSocketFollowsNoLink)
{
    constexpr int ROUNDS = 8;
    constexpr long SPINS = 20000000;
    Scratch scratch;
    const fs::path directory = scratch / "run";
    fs::create_directories(directory);
    const fs::path sock = directory / "v.sock";
    const fs::path target = scratch / "target";
    std::ofstream(target) << "the test's own file\n";
    fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
    // Root may give the socket a group that the file does not have; another user gives it its own
    // group, and then the mode tells.
    const std::optional<gid_t> other = ::geteuid() == 0 ? unusedGroup() : std::optional<gid_t>(getegid());
    ASSERT_TRUE(other.has_value());
    const auto before = groupAndMode(target);
    int swapped = 0;
    for (int round = 0; round < ROUNDS && swapped == 0; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::atomic<bool> done{false};
        std::atomic<bool> swap{false};
        std::thread swapper([&] {
            const fs::path link = directory / "link";
            for (long i = 0; i < SPINS && !done.load(std::memory_order_relaxed); ++i) {
                struct stat info {};
                if (::lstat(sock.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) {
                    swap = ::symlink(target.c_str(), link.c_str()) == 0 && ::rename(link.c_str(), sock.c_str()) == 0;
                    return;
                }
            }
        });
        Served served = serve(scratch, {"--listen", "unix:" + sock.string(), "--socket-group", std::to_string(*other)});
        done = true;
        swapper.join();
        if (served.listening) {
            served.process->signal(SIGTERM);
        }
        const std::optional<int> status = exitOf(*served.process);
        EXPECT_TRUE(status == 0 || status == 1) << served.process->transcript();
        if (swap && status == 1) {
            ++swapped;
            EXPECT_NE(served.process->err().find("is no longer the socket vorqid bound"), std::string::npos)
                << served.process->err();
        }
        EXPECT_EQ(groupAndMode(target), before) << "the target of the link was given the socket's group or mode";
        fs::remove(sock);
    }
    std::cout << "swapped before the socket was guarded in " << swapped << " of the rounds" << std::endl;
}

struct DirectoryCase {
    std::string what;
    fs::perms mode;
    // The directory's owner; the test's own user when none.
    std::optional<uid_t> owner;
    std::string refusal;
};

// A socket directory that another user owns, or that others may write to without the sticky bit,
// is refused before anything is bound in it; one with the sticky bit (as /tmp) is taken.
TEST(VorqidAccess, RefusesASocketDirectoryOthersMayChange)
{
    const fs::perms open = fs::perms::all;
    const fs::perms usual = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec;
    const std::vector<DirectoryCase> cases = {
        {"another user's", usual, NOBODY, "belongs to the user 65534, not to vorqid's user or root"},
        {"written by all, not sticky", open, std::nullopt, "(mode 0777) and it has no sticky bit"},
        {"written by its group, not sticky", usual | fs::perms::group_write, std::nullopt, "(mode 0775)"},
        {"written by all, sticky", open | fs::perms::sticky_bit, std::nullopt, ""},
    };
    for (const DirectoryCase& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.owner && ::geteuid() != 0) {
            std::cout << "[  SKIPPED ] " << c.what << ": needs root to give a directory to another user" << std::endl;
            continue;
        }
        Scratch scratch;
        const fs::path directory = scratch / "run";
        fs::create_directories(directory);
        fs::permissions(directory, c.mode);
        if (c.owner) {
            ASSERT_EQ(::chown(directory.c_str(), *c.owner, static_cast<gid_t>(-1)), 0);
        }
        const fs::path sock = directory / "v.sock";
        Served served =
            serve(scratch, {"--listen", "unix:" + sock.string(), "--socket-group", std::to_string(getegid())});
        if (c.refusal.empty()) {
            ASSERT_TRUE(served.listening) << served.process->transcript();
            served.process->signal(SIGTERM);
            EXPECT_EQ(exitOf(*served.process), 0) << served.process->transcript();
            continue;
        }
        EXPECT_FALSE(served.listening);
        EXPECT_EQ(exitOf(*served.process), 1) << served.process->transcript();
        EXPECT_NE(served.process->err().find("### vorqid: refusing the socket directory " + directory.string()),
                  std::string::npos)
            << served.process->err();
        EXPECT_NE(served.process->err().find(c.refusal), std::string::npos) << served.process->err();
        EXPECT_FALSE(fs::exists(fs::symlink_status(sock))) << "a socket was bound in a refused directory";
    }
}

// A channel of its own (no connection shared with the test's other channels) to vorqid's TLS port.
std::shared_ptr<grpc::Channel> tlsChannel(const Secrets& secrets, int port)
{
    grpc::SslCredentialsOptions ssl;
    ssl.pem_root_certs = varek::service::readFile(secrets.cert).value_or("");
    grpc::ChannelArguments arguments;
    arguments.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    return grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), grpc::SslCredentials(ssl), arguments);
}

// The threads a process runs now.
long threadsOf(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string key; status >> key;) {
        if (key == "Threads:") {
            long count = 0;
            status >> count;
            return count;
        }
    }
    return -1;
}

// The daemon's threads once it has answered a token holder's call. gRPC sizes its own pools by the
// host's processors, so a cap is checked as growth from here, not as a fixed total.
long threadsOnceAnswering(pid_t pid, varek::rpc::Daq::Stub& daq)
{
    grpc::ClientContext context;
    context.AddMetadata("authorization", "Bearer access-test-token");
    context.set_deadline(std::chrono::system_clock::now() + 10s);
    varek::rpc::Version version;
    const grpc::Status answered = daq.GetVersion(&context, varek::rpc::Empty(), &version);
    EXPECT_TRUE(answered.ok()) << answered.error_message();
    return threadsOf(pid);
}

// Many calls opened at once through a generic stub, each without a request message, as a stranger
// opens streams; each one's end is kept.
class OpenCalls {
public:
    OpenCalls(const std::vector<std::shared_ptr<grpc::Channel>>& channels, const std::vector<std::string>& methods,
              int count)
    {
        for (const auto& channel : channels) {
            m_stubs.push_back(std::make_unique<grpc::GenericStub>(channel));
        }
        for (std::size_t i = 0; i < static_cast<std::size_t>(count); ++i) {
            m_calls.push_back(std::make_unique<Call>());
            Call& call = *m_calls.back();
            call.method = methods[i % methods.size()];
            call.stream = m_stubs[i % m_stubs.size()]->PrepareCall(&call.context, call.method, &m_queue);
            call.stream->StartCall(tag(i, false));
            call.stream->Finish(&call.status, tag(i, true));
        }
    }
    ~OpenCalls()
    {
        for (const auto& call : m_calls) {
            call->context.TryCancel();
        }
        m_queue.Shutdown();
        void* got = nullptr;
        bool ok = false;
        while (m_queue.Next(&got, &ok)) {
        }
    }
    OpenCalls(const OpenCalls&) = delete;
    OpenCalls& operator=(const OpenCalls&) = delete;

    // Waits until every call has ended or the deadline has passed; the calls still open.
    std::size_t awaitEnds(std::chrono::system_clock::time_point deadline)
    {
        void* got = nullptr;
        bool ok = false;
        while (m_ended < m_calls.size() &&
               m_queue.AsyncNext(&got, &ok, deadline) == grpc::CompletionQueue::NextStatus::GOT_EVENT) {
            const auto value = reinterpret_cast<std::uintptr_t>(got);
            if ((value & 1) != 0) {
                m_calls[(value >> 1) - 1]->ended = true;
                ++m_ended;
            }
        }
        return m_calls.size() - m_ended;
    }

    // How many calls of each method ended with each status code (the open ones not counted).
    std::map<std::string, std::map<grpc::StatusCode, int>> outcomes() const
    {
        std::map<std::string, std::map<grpc::StatusCode, int>> counted;
        for (const auto& call : m_calls) {
            if (call->ended) {
                ++counted[call->method][call->status.error_code()];
            }
        }
        return counted;
    }

private:
    struct Call {
        std::string method;
        grpc::ClientContext context;
        std::unique_ptr<grpc::GenericClientAsyncReaderWriter> stream;
        grpc::Status status;
        bool ended = false;
    };

    static void* tag(std::size_t index, bool end)
    {
        // Never null: a tag of 0 is no tag.
        return reinterpret_cast<void*>(((index + 1) << 1) | (end ? 1u : 0u));
    }

    grpc::CompletionQueue m_queue;
    std::vector<std::unique_ptr<grpc::GenericStub>> m_stubs;
    std::vector<std::unique_ptr<Call>> m_calls;
    std::size_t m_ended = 0;
};

constexpr const char* REFLECTION = "/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo";
constexpr const char* HEALTH_CHECK = "/grpc.health.v1.Health/Check";

// On TCP with TLS and a token, every call shows the token before any service, reflection
// included, gets it: 500 streams of reflection and of the services, opened at once without it,
// are all refused at once, the daemon's threads stay few, and meanwhile a token holder's call is
// answered within a second. Only the health check asks for no token.
TEST(VorqidAccess, EveryCallShowsTheTokenAtTheTransport)
{
    constexpr int STRANGERS = 500;
    constexpr int CONNECTIONS = 5;
    // The server's threads at most, and what gRPC may start beside them for new connections.
    constexpr long MAX_THREADS = 16;
    constexpr long SPARE_THREADS = 8;
    Scratch scratch;
    const Secrets secrets = makeSecrets(scratch);
    Served served =
        serve(scratch, {"--listen", "127.0.0.1:0", "--tls-cert", secrets.cert, "--tls-key", secrets.key, "--token-file",
                        secrets.token, "--reflection", "--max-threads", std::to_string(MAX_THREADS)});
    ASSERT_TRUE(served.listening) << served.process->transcript();
    const auto holder = tlsChannel(secrets, served.port);
    ASSERT_TRUE(holder->WaitForConnected(std::chrono::system_clock::now() + 10s)) << "no TLS connection";
    const auto daq = varek::rpc::Daq::NewStub(holder);
    const long settled = threadsOnceAnswering(served.process->pid(), *daq);

    std::vector<std::shared_ptr<grpc::Channel>> strangers;
    for (int i = 0; i < CONNECTIONS; ++i) {
        strangers.push_back(tlsChannel(secrets, served.port));
    }
    const std::vector<std::string> methods = {REFLECTION,
                                              "/varek.rpc.Daq/GetLogging",
                                              "/varek.rpc.Daq/GetStatus",
                                              "/vorqid.v1.Pipeline/ConfigExtendedPipeline",
                                              "/vorqid.v1.Status/GetRunStatus",
                                              "/varek.rpc.Daq/Start"};
    OpenCalls calls(strangers, methods, STRANGERS);

    grpc::ClientContext context;
    context.AddMetadata("authorization", "Bearer access-test-token");
    context.set_deadline(std::chrono::system_clock::now() + 1s);
    varek::rpc::Version version;
    const grpc::Status answered = daq->GetVersion(&context, varek::rpc::Empty(), &version);
    EXPECT_TRUE(answered.ok()) << "the token holder waited: " << answered.error_message();

    const std::size_t open = calls.awaitEnds(std::chrono::system_clock::now() + 10s);
    EXPECT_EQ(open, 0u) << "calls without the token were let in and stay open";
    const long threads = threadsOf(served.process->pid());
    EXPECT_LE(threads, settled + MAX_THREADS + SPARE_THREADS)
        << "the strangers' calls took the daemon's threads (" << settled << " before them)";
    for (const auto& [method, codes] : calls.outcomes()) {
        SCOPED_TRACE(method);
        for (const auto& [code, count] : codes) {
            EXPECT_EQ(code, grpc::StatusCode::UNAUTHENTICATED) << count << " calls ended with code " << code;
        }
    }

    // A health check of the whole daemon (an empty request) without the token.
    grpc::GenericStub generic(holder);
    grpc::CompletionQueue queue;
    grpc::ClientContext healthContext;
    healthContext.set_deadline(std::chrono::system_clock::now() + 10s);
    grpc::Slice nothing(std::string{});
    const grpc::ByteBuffer request(&nothing, 1);
    grpc::ByteBuffer reply;
    grpc::Status health;
    const auto check = generic.PrepareUnaryCall(&healthContext, HEALTH_CHECK, request, &queue);
    check->StartCall();
    check->Finish(&reply, &health, &queue);
    void* got = nullptr;
    bool ok = false;
    ASSERT_TRUE(queue.Next(&got, &ok));
    EXPECT_TRUE(health.ok()) << "the health check asked for a token: " << health.error_message();
    queue.Shutdown();
    while (queue.Next(&got, &ok)) {
    }
}

// The server's threads are capped for token holders too: a hundred followers of the log, each
// holding a thread while it lasts, leave the daemon within its cap (those beyond it refused with
// RESOURCE_EXHAUSTED), and once they are gone a call is answered again.
TEST(VorqidAccess, TheServerThreadsAreCapped)
{
    constexpr int FOLLOWERS = 100;
    constexpr long MAX_THREADS = 8;
    constexpr long SPARE_THREADS = 8;
    Scratch scratch;
    const Secrets secrets = makeSecrets(scratch);
    Served served = serve(scratch, {"--listen", "127.0.0.1:0", "--tls-cert", secrets.cert, "--tls-key", secrets.key,
                                    "--token-file", secrets.token, "--max-threads", std::to_string(MAX_THREADS)});
    ASSERT_TRUE(served.listening) << served.process->transcript();
    const auto daq = varek::rpc::Daq::NewStub(tlsChannel(secrets, served.port));
    const long settled = threadsOnceAnswering(served.process->pid(), *daq);

    struct Follower {
        grpc::ClientContext context;
        std::unique_ptr<grpc::ClientAsyncReader<varek::rpc::LogLine>> reader;
        grpc::Status status;
        bool ended = false;
    };
    grpc::CompletionQueue queue;
    std::vector<std::unique_ptr<Follower>> followers;
    for (std::uintptr_t i = 0; i < FOLLOWERS; ++i) {
        followers.push_back(std::make_unique<Follower>());
        Follower& follower = *followers.back();
        follower.context.AddMetadata("authorization", "Bearer access-test-token");
        follower.reader =
            daq->AsyncGetLogging(&follower.context, varek::rpc::Empty(), &queue, reinterpret_cast<void*>(2 * i + 2));
        follower.reader->Finish(&follower.status, reinterpret_cast<void*>(2 * i + 3));
    }
    // Those refused end at once; the ones served stay until they are cancelled.
    int ended = 0;
    void* got = nullptr;
    bool ok = false;
    const auto deadline = std::chrono::system_clock::now() + 10s;
    while (ended < FOLLOWERS - static_cast<int>(MAX_THREADS) &&
           queue.AsyncNext(&got, &ok, deadline) == grpc::CompletionQueue::NextStatus::GOT_EVENT) {
        const auto value = reinterpret_cast<std::uintptr_t>(got);
        if ((value & 1) != 0) {
            followers[(value - 3) / 2]->ended = true;
            ++ended;
        }
    }
    EXPECT_GE(ended, FOLLOWERS - MAX_THREADS) << "more followers were served than the server has threads";
    const long threads = threadsOf(served.process->pid());
    EXPECT_LE(threads, settled + MAX_THREADS + SPARE_THREADS)
        << "the followers took more threads than the cap (" << settled << " before them)";
    for (const auto& follower : followers) {
        if (follower->ended) {
            EXPECT_EQ(follower->status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED)
                << follower->status.error_message();
        }
        follower->context.TryCancel();
    }
    queue.Shutdown();
    while (queue.Next(&got, &ok)) {
    }

    // Each served follower's handler sees its cancellation at its next look at the log, within a
    // fraction of a second, and gives its thread back; until then a call may still be refused.
    constexpr int TRIES = 50;
    grpc::Status answered(grpc::StatusCode::UNKNOWN, "not asked");
    for (int i = 0; i < TRIES && !answered.ok(); ++i) {
        if (i > 0) {
            std::this_thread::sleep_for(100ms);
        }
        grpc::ClientContext context;
        context.AddMetadata("authorization", "Bearer access-test-token");
        context.set_deadline(std::chrono::system_clock::now() + 10s);
        varek::rpc::Version version;
        answered = daq->GetVersion(&context, varek::rpc::Empty(), &version);
        ASSERT_TRUE(answered.ok() || answered.error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED)
            << answered.error_message();
    }
    EXPECT_TRUE(answered.ok()) << "no call is answered after the followers left: " << answered.error_message();
}

// How a token holder's reflection stream ends: UNIMPLEMENTED at once where the server has no
// reflection, OK when it has and the client ends the stream.
grpc::StatusCode reflect(const std::shared_ptr<grpc::Channel>& channel)
{
    grpc::GenericStub stub(channel);
    grpc::CompletionQueue queue;
    grpc::ClientContext context;
    context.AddMetadata("authorization", "Bearer access-test-token");
    context.set_deadline(std::chrono::system_clock::now() + 10s);
    const auto stream = stub.PrepareCall(&context, REFLECTION, &queue);
    grpc::Status status;
    void* got = nullptr;
    bool ok = false;
    stream->StartCall(reinterpret_cast<void*>(1));
    queue.Next(&got, &ok);
    stream->WritesDone(reinterpret_cast<void*>(2));
    queue.Next(&got, &ok);
    stream->Finish(&status, reinterpret_cast<void*>(3));
    queue.Next(&got, &ok);
    queue.Shutdown();
    while (queue.Next(&got, &ok)) {
    }
    return status.error_code();
}

struct ReflectionCase {
    std::string what;
    bool tcp;
    bool asked;
    grpc::StatusCode code;
};

// Reflection lists every method: on TCP only with --reflection, on the unix socket always.
TEST(VorqidAccess, ReflectionOnTcpOnlyWhenAsked)
{
    Scratch scratch;
    const Secrets secrets = makeSecrets(scratch);
    const std::vector<ReflectionCase> cases = {
        {"TCP", true, false, grpc::StatusCode::UNIMPLEMENTED},
        {"TCP with --reflection", true, true, grpc::StatusCode::OK},
        {"unix socket", false, false, grpc::StatusCode::OK},
    };
    for (const ReflectionCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> options = {"--token-file", secrets.token};
        if (c.tcp) {
            options.insert(options.end(),
                           {"--listen", "127.0.0.1:0", "--tls-cert", secrets.cert, "--tls-key", secrets.key});
        } else {
            options.insert(options.end(), {"--listen", "unix:" + (scratch / "r.sock").string()});
        }
        if (c.asked) {
            options.push_back("--reflection");
        }
        Served served = serve(scratch, options);
        ASSERT_TRUE(served.listening) << served.process->transcript();
        {
            const auto channel = c.tcp ? tlsChannel(secrets, served.port)
                                       : grpc::CreateChannel("unix:" + (scratch / "r.sock").string(),
                                                             grpc::InsecureChannelCredentials());
            EXPECT_EQ(reflect(channel), c.code);
        }
        // Once the connection is gone: vorqid's stop waits for the connections that stay.
        served.process->signal(SIGTERM);
        EXPECT_EQ(exitOf(*served.process), 0) << served.process->transcript();
    }
}

struct HintCase {
    std::string what;
    std::vector<std::string> args;
    std::string hint;
};

// TCP with TLS and a token works from vorqi-ctl; a client whose TLS does not match the service's
// is told which option to change, and one that cannot open a socket is told why.
TEST(VorqiCtlAccess, SaysWhyTheServiceCannotBeReached)
{
    Scratch scratch;
    const Secrets secrets = makeSecrets(scratch);
    Served tls = serve(scratch, {"--listen", "127.0.0.1:0", "--tls-cert", secrets.cert, "--tls-key", secrets.key,
                                 "--token-file", secrets.token});
    ASSERT_TRUE(tls.listening) << tls.process->transcript();
    Served plain = serve(scratch, {"--listen", "127.0.0.1:0", "--insecure"});
    ASSERT_TRUE(plain.listening) << plain.process->transcript();
    const std::string tlsAddress = "127.0.0.1:" + std::to_string(tls.port);
    const std::string plainAddress = "127.0.0.1:" + std::to_string(plain.port);

    const auto good =
        ctl({"--address", tlsAddress, "--tls-ca", secrets.cert, "--token-file", secrets.token, "version"});
    EXPECT_EQ(exitOf(*good), 0) << good->transcript();
    // vorqid's own status service takes the token as the Daq service does, and asks for it.
    const auto status =
        ctl({"--address", tlsAddress, "--tls-ca", secrets.cert, "--token-file", secrets.token, "status"});
    EXPECT_EQ(exitOf(*status), 0) << status->transcript();
    EXPECT_NE(status->out().find("No run since vorqid started"), std::string::npos) << status->out();
    const auto stranger = ctl({"--address", tlsAddress, "--tls-ca", secrets.cert, "status"});
    EXPECT_EQ(exitOf(*stranger), 1) << stranger->transcript();
    EXPECT_NE(stranger->err().find("a valid token is required (code 16)"), std::string::npos) << stranger->err();

    const std::vector<HintCase> cases = {
        {"plaintext to TLS", {"--address", tlsAddress, "version"}, "### the server may require TLS: try --tls-ca"},
        {"TLS to plaintext",
         {"--address", plainAddress, "--tls-ca", secrets.cert, "version"},
         "### the server may not use TLS: try without --tls-ca"},
        {"no socket",
         {"--address", "unix:" + (scratch / "none.sock").string(), "version"},
         "none.sock: No such file or directory"},
    };
    for (const HintCase& c : cases) {
        SCOPED_TRACE(c.what);
        const auto client = ctl(c.args);
        EXPECT_EQ(exitOf(*client), 1) << client->transcript();
        EXPECT_NE(client->err().find(c.hint), std::string::npos) << client->err();
    }
}

// Without TLS gRPC runs no check at the transport: each service then asks for the token itself,
// vorqid's own ones as the Daq service does.
TEST(VorqiCtlAccess, WithoutTlsEachServiceAsksForTheTokenItself)
{
    Scratch scratch;
    const Secrets secrets = makeSecrets(scratch);
    Served served = serve(scratch, {"--listen", "127.0.0.1:0", "--insecure", "--token-file", secrets.token});
    ASSERT_TRUE(served.listening) << served.process->transcript();
    const std::string address = "127.0.0.1:" + std::to_string(served.port);
    const fs::path pipeline = scratch / "pipeline.json";
    std::ofstream(pipeline) << "{\"streams\": [{\"receiver\": {\"xgbeAddress\": {\"host\": \"127.0.0.1\", \"port\": "
                            << closedUdpPort() << "}}, \"consumers\": [{\"lagPolicy\": \"LAG_POLICY_HOLD\", "
                            << "\"udpAddress\": {\"host\": \"127.0.0.1\", \"port\": " << closedUdpPort() << "}}]}]}";
    // One command per service: Daq, Pipeline (a lag policy takes the extended way) and Status.
    const std::vector<std::vector<std::string>> commands = {{"version"}, {"config", pipeline.string()}, {"status"}};
    for (const std::vector<std::string>& command : commands) {
        SCOPED_TRACE(command[0]);
        std::vector<std::string> args = {"--address", address};
        args.insert(args.end(), command.begin(), command.end());
        const auto stranger = ctl(args);
        EXPECT_EQ(exitOf(*stranger), 1) << stranger->transcript();
        EXPECT_NE(stranger->err().find("a valid token is required (code 16)"), std::string::npos) << stranger->err();
        args.insert(args.begin(), {"--token-file", secrets.token.string()});
        const auto holder = ctl(args);
        EXPECT_EQ(exitOf(*holder), 0) << holder->transcript();
    }
}

struct OptionCase {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
};

// vorqi-ctl's options go before or after the command word; --json applies to stop as to status;
// the default address is the service's unix socket; an address without a port is refused.
TEST(VorqiCtlAccess, OptionsGoAnywhereAndJsonOnEveryStatus)
{
    Scratch scratch;
    const std::string address = "unix:" + (scratch / "vorqid.sock").string();
    Served served = serve(scratch, {"--listen", address});
    ASSERT_TRUE(served.listening) << served.process->transcript();
    const fs::path pipeline = scratch / "pipeline.json";
    std::ofstream(pipeline) << "{\"streams\": [{\"receiver\": {\"xgbeAddress\": {\"host\": \"127.0.0.1\", \"port\": "
                            << closedUdpPort() << "}, \"bufferSize\": 16}}]}";
    const std::string json = "{\"stopping\":";
    const std::string typed = "{\"run_no\":7,\"state\":\"RUN_STATE_RUNNING\",";
    const std::vector<OptionCase> cases = {
        {{"config", pipeline.string(), "--address", address}, 0, "configured", ""},
        {{"start", "7", "--address", address}, 0, "Run 7 started", ""},
        {{"--json", "--address", address, "status"}, 0, typed, ""},
        {{"--address", address, "status", "--json"}, 0, typed, ""},
        {{"--address", address, "stop", "--json"}, 0, json, ""},
        {{"--address", address, "start", "8"}, 0, "Run 8 started", ""},
        {{"--json", "stop", "--address", address}, 0, json, ""},
        {{"--address", "127.0.0.1", "version"}, 2, "", "has no port"},
        {{"version"}, 1, "", varek::service::DEFAULT_SOCKET},
    };
    for (const OptionCase& c : cases) {
        std::string line;
        for (const std::string& word : c.args) {
            line += word + " ";
        }
        SCOPED_TRACE(line);
        const auto client = ctl(c.args);
        EXPECT_EQ(exitOf(*client), c.status) << client->transcript();
        EXPECT_NE(client->out().find(c.out), std::string::npos) << client->out();
        EXPECT_NE(client->err().find(c.err), std::string::npos) << client->err();
    }
}

// A run whose recording failed (a file-size limit stands in for a full disk) is stopped with exit
// status 4, and the final status that says why is still printed.
TEST(VorqiCtlAccess, StopOfAFailedRecordingIsNotASuccess)
{
    constexpr std::uint64_t MB = 1000000;
    Scratch scratch;
    const std::string address = "unix:" + (scratch / "vorqid.sock").string();
    Served served = serve(scratch, {"--listen", address}, {"prlimit", "--fsize=1048576", "--"});
    ASSERT_TRUE(served.listening) << served.process->transcript();
    const int port = closedUdpPort();
    const fs::path pipeline = scratch / "pipeline.json";
    std::ofstream(pipeline) << "{\"streams\": [{\"receiver\": {\"xgbeAddress\": {\"host\": \"127.0.0.1\", \"port\": "
                            << port << "}, \"bufferSize\": 16},"
                            << " \"consumers\": [{\"fileDestination\": {\"basename\": \"full\", \"noDate\": true}}]}]}";
    ASSERT_EQ(exitOf(*ctl({"--address", address, "config", pipeline.string()})), 0);
    ASSERT_EQ(exitOf(*ctl({"--address", address, "start", "5"})), 0);
    ASSERT_EQ(StreamTools::send(port, {"-b", std::to_string(3 * MB), "-r", "100"}), 0);
    ASSERT_TRUE(served.process->waitForOutput("### FileWriter0 write ", 20s)) << served.process->out();
    const auto stop = ctl({"--address", address, "stop", "--json"});
    EXPECT_EQ(exitOf(*stop), 4) << stop->transcript();
    EXPECT_NE(stop->out().find("\"### write "), std::string::npos) << "the final status lacks the error:\n"
                                                                   << stop->out();
    EXPECT_NE(stop->err().find("the run ended with an error"), std::string::npos) << stop->err();
}

}  // namespace
}  // namespace varek::test
