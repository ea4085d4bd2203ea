// Runs the built vorqi with a probe preloaded (rpc_vorqi_probe_test.cpp) to
// show that its five schema files are registered before main and that they
// make it open no network connection.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// POSIX leaves this declaration to the program. runProbed walks the array, which ends in a null
// pointer, to copy the test's own environment for vorqi.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// Holds for one run of vorqi, not for a whole test: a test that runs it twice may wait up to 60 s.
constexpr auto kRunTimeout = std::chrono::seconds(30);

// Expected from the schema: top-level messages, enums and services per file.
const std::vector<std::string> kRegistered = {
    "registered common.proto varek.rpc 22 messages 0 enums 0 services",
    "registered control.proto varek.rpc 21 messages 9 enums 3 services",
    "registered pixelchip.proto varek.rpc 27 messages 9 enums 2 services",
    "registered peripheral.proto varek.rpc 7 messages 2 enums 1 services",
    "registered daq.proto varek.rpc 11 messages 0 enums 1 services",
};

// Closes its descriptor on every way out of a function, including the early return of a failed
// ASSERT. A negative number means nothing is owned, so the result of a failed system call can be
// stored first and checked afterwards. Copies are deleted because two owners would close the same
// number twice.
class OwnedFd {
public:
    explicit OwnedFd(int fd)
        : fd_(fd)
    {
    }
    ~OwnedFd()
    {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Pairs init with destroy, so that an ASSERT that returns early from runProbed still releases the
// action list.
class SpawnActions {
public:
    SpawnActions() { posix_spawn_file_actions_init(&actions_); }
    ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

// A folder for one run, removed with its content at the end of the scope. The constructor reports
// failure only through an empty path(), so a caller has to check that before using it.
class TempDir {
public:
    TempDir()
    {
        std::string pattern = (fs::temp_directory_path() / "rpc_vorqi_XXXXXX").string();
        // mkdtemp replaces the six X characters in place, so pattern holds the real name only
        // after the call has succeeded.
        if (mkdtemp(pattern.data()) != nullptr) {
            path_ = pattern;
        }
    }
    ~TempDir()
    {
        if (!path_.empty()) {
            // The overload with an error code does not throw on a file system error, which would
            // end the program if it left a destructor.
            std::error_code ignored;
            fs::remove_all(path_, ignored);
        }
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// A file that cannot be opened gives an empty list rather than an error, so a probe that wrote no
// report shows up as zero lines.
std::vector<std::string> readLines(const fs::path& path)
{
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// Passed by reference because the ASSERT macros return without a value and so need a void
// function. The -1 stays when a run fails early; a process that exits gives 0 to 255.
struct Outcome {
    int exitStatus = -1;
    std::vector<std::string> output;
    std::vector<std::string> probe;
};

// Runs vorqi with the probe preloaded, standard output and error to a file,
// and gives it kRunTimeout to end before it is killed.
void runProbed(const std::vector<std::string>& args, const fs::path& dir, Outcome& outcome)
{
    const char* binDir = std::getenv("VORQI_BIN_DIR");
    ASSERT_NE(binDir, nullptr) << "VORQI_BIN_DIR is not set; run the test through ctest";
    const std::string vorqi = std::string(binDir) + "/vorqi";
    ASSERT_EQ(access(vorqi.c_str(), X_OK), 0) << vorqi << " is not built";

    const fs::path outputPath = dir / "output";
    const fs::path probePath = dir / "probe";
    std::vector<std::string> env;
    // Both variables are set anew below. Leaving the inherited entries in would put two entries of
    // one name in the block, and which of them a reader finds is not defined.
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        if (entry.rfind("LD_PRELOAD=", 0) != 0 && entry.rfind("ASAN_OPTIONS=", 0) != 0) {
            env.push_back(entry);
        }
    }
    // Options the caller set are kept and the extra one goes behind them. With none set the value
    // is just ":verify_asan_link_order=0", where the colon is an empty separator.
    const char* asanOptions = std::getenv("ASAN_OPTIONS");
    // A sanitizer runtime refuses to start behind a preloaded library unless told otherwise.
    env.push_back(std::string("ASAN_OPTIONS=") + (asanOptions != nullptr ? asanOptions : "") +
                  ":verify_asan_link_order=0");
    env.push_back(std::string("LD_PRELOAD=") + RPC_VORQI_PROBE);
    env.push_back("VORQI_RPC_PROBE_OUT=" + probePath.string());

    std::vector<std::string> argvStrings = {vorqi};
    argvStrings.insert(argvStrings.end(), args.begin(), args.end());
    // argv and envp point into argvStrings and env, so neither list may change from here until the
    // spawn. Both arrays must end in a null pointer.
    std::vector<char*> argv;
    for (auto& a : argvStrings) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);

    // Actions run in the child in the order added. Standard output is opened first and then
    // duplicated onto standard error, so both share one file offset and do not overwrite each
    // other's lines.
    SpawnActions actions;
    posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO, outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_adddup2(actions.get(), STDOUT_FILENO, STDERR_FILENO);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, vorqi.c_str(), actions.get(), nullptr, argv.data(), envp.data()), 0);

    // Called directly: the C library of Debian 12 declares pidfd_open without C linkage for C++.
    OwnedFd exited(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
    ASSERT_GE(exited.get(), 0) << "pidfd_open failed";
    // A pidfd becomes readable when its process ends, which gives a wait with a time limit;
    // waitpid has none.
    pollfd waitFor{exited.get(), POLLIN, 0};
    // Gives 1 when the process ended, 0 after 30000 ms and -1 on an error. Anything but 1 leads to
    // the kill below, so that waitpid cannot block for long.
    const int ready = poll(&waitFor, 1, static_cast<int>(std::chrono::milliseconds(kRunTimeout).count()));
    if (ready != 1) {
        kill(pid, SIGKILL);
    }
    int status = 0;
    // The child is reaped before ready is checked, so a timed-out run leaves no zombie. The
    // timeout check then comes before WIFEXITED, since the killed child would otherwise be
    // reported as ended by signal 9.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_EQ(ready, 1) << "vorqi did not end within " << kRunTimeout.count() << " s";
    ASSERT_TRUE(WIFEXITED(status)) << "vorqi ended by signal " << WTERMSIG(status);
    outcome.exitStatus = WEXITSTATUS(status);
    // Read after the child has ended, when it can add no more lines to either file.
    outcome.output = readLines(outputPath);
    outcome.probe = readLines(probePath);
}

// A connect line counts whatever its address, a socket line only for IPv4 or IPv6, so a local
// socket that is merely created passes. The family is compared as a whole line: as a prefix,
// "socket family 2" would also match "socket family 29".
bool isNetworkLine(const std::string& line)
{
    return line.rfind("connect ", 0) == 0 || line == "socket family " + std::to_string(AF_INET) ||
           line == "socket family " + std::to_string(AF_INET6);
}

std::string joined(const std::vector<std::string>& lines)
{
    std::ostringstream out;
    for (const auto& line : lines) {
        out << "\n  " << line;
    }
    return out.str();
}

TEST(RpcVorqi, SchemaIsRegisteredBeforeMainAndOpensNoConnection)
{
    struct RunCase {
        std::vector<std::string> args;
        const char* firstLine;
    };
    const std::vector<RunCase> cases = {
        {{"-V"}, "Version 21051900"},
        {{"-h"}, "vorqi version 21051900"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("vorqi " + c.args.front());
        TempDir dir;
        ASSERT_FALSE(dir.path().empty()) << "cannot create a temporary folder";
        Outcome outcome;
        runProbed(c.args, dir.path(), outcome);
        // A failed ASSERT leaves only the function it stands in, so the caller has to ask for it
        // before reading outcome.
        if (HasFatalFailure()) {
            return;
        }
        EXPECT_EQ(outcome.exitStatus, 0);
        // Must be an ASSERT: front() on an empty list is undefined.
        ASSERT_FALSE(outcome.output.empty());
        EXPECT_EQ(outcome.output.front(), c.firstLine);

        // The size check has to come first, as the range below takes five lines from the start of
        // the report.
        ASSERT_GE(outcome.probe.size(), kRegistered.size()) << "probe report:" << joined(outcome.probe);
        // The registrations must be the first lines of the report and in this order; further lines
        // may follow them.
        const std::vector<std::string> registered(outcome.probe.begin(), outcome.probe.begin() + kRegistered.size());
        EXPECT_EQ(registered, kRegistered) << "probe report:" << joined(outcome.probe);
        for (const auto& line : outcome.probe) {
            EXPECT_FALSE(isNetworkLine(line)) << line;
        }
    }
}

// Shows that the probe sees the process's sockets: a UDP stream opens one.
TEST(RpcVorqi, ProbeSeesTheSocketsOfAStream)
{
    TempDir dir;
    ASSERT_FALSE(dir.path().empty()) << "cannot create a temporary folder";
    Outcome outcome;
    runProbed({"-b", "1", "-t", "1", "127.0.0.1:0"}, dir.path(), outcome);
    if (HasFatalFailure()) {
        return;
    }
    // Guards the test above, whose search for network lines would also succeed with a probe that
    // records no sockets. The exit status is not checked here, since the socket is all that
    // matters.
    bool sawUdpSocket = false;
    for (const auto& line : outcome.probe) {
        sawUdpSocket = sawUdpSocket || line == "socket family " + std::to_string(AF_INET);
    }
    EXPECT_TRUE(sawUdpSocket) << "probe report:" << joined(outcome.probe)
                              << "\nvorqi output:" << joined(outcome.output);
}

}  // namespace
