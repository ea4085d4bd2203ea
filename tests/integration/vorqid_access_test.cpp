// Who may reach vorqid, and what vorqi-ctl says when it cannot: the address forms, the unix
// socket's mode and group, the users the system lets through, TCP with and without TLS and a
// token, the warnings of --insecure, and vorqi-ctl's options and exit statuses around a stop.

#include "Access.h"
#include "ChildProcess.h"
#include "LoopbackSocket.h"
#include "StreamTools.h"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vorqi::test {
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
        std::string error;
        const auto address = vorqid::parseAddress(c.text, error);
        ASSERT_EQ(address.has_value(), c.valid) << error;
        if (!c.valid) {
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
    if (::getgrnam(vorqid::DEFAULT_SOCKET_GROUP) != nullptr) {
        GTEST_SKIP() << "the group " << vorqid::DEFAULT_SOCKET_GROUP << " exists here";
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
// and for one that others may enter, where the socket's own mode must hold.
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
            fs::permissions(sock.parent_path(), fs::perms::all);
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
    const std::vector<OptionCase> cases = {
        {{"config", pipeline.string(), "--address", address}, 0, "configured", ""},
        {{"start", "7", "--address", address}, 0, "Run 7 started", ""},
        {{"--json", "--address", address, "status"}, 0, json, ""},
        {{"--address", address, "status", "--json"}, 0, json, ""},
        {{"--address", address, "stop", "--json"}, 0, json, ""},
        {{"--address", address, "start", "8"}, 0, "Run 8 started", ""},
        {{"--json", "stop", "--address", address}, 0, json, ""},
        {{"--address", "127.0.0.1", "version"}, 2, "", "has no port"},
        {{"version"}, 1, "", vorqid::DEFAULT_SOCKET},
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
}  // namespace vorqi::test
