/*
 * Runs a program as a child process and collects its standard output and standard error through
 * two pipes, so that a test can wait for a text or for the exit. The constructor prepares the
 * environment, spawns the program and keeps the read ends. Only pump() reads them, and only the
 * waiting methods call it, so the collected text stands still between waits and a child that fills
 * a pipe blocks until the next one. Once waitForExit() has stored the status, the child is reaped
 * and the destructor no longer kills it.
 */
#include "tests/integration/ChildProcess.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <link.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace varek::test {

namespace {

using Clock = std::chrono::steady_clock;

// The longest single poll, so a wait looks at its condition, the child's state and its deadline
// about every 20 ms.
constexpr auto SLICE = std::chrono::milliseconds(20);

std::string environmentValue(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// The sanitizer runtime this test was built with, and so the programs of the same build: it
// must come first in a preload list. Empty in a normal build.
std::string sanitizerRuntime()
{
    std::string found;
    // The lambda captures nothing because it must convert to a C function pointer; the result
    // travels through `data`. A nonzero return ends the walk at the first match.
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* data) {
            const std::string name = info->dlpi_name != nullptr ? info->dlpi_name : "";
            if (name.find("/libtsan.so") == std::string::npos && name.find("/libasan.so") == std::string::npos) {
                return 0;
            }
            *static_cast<std::string*>(data) = name;
            return 1;
        },
        &found);
    return found;
}

// Inherited VORQI_EMU_ variables and LD_PRELOAD are dropped, so that a child gets an emulator only
// when the test asks for one. The library's path is therefore read from this process's own
// environment.
std::vector<std::string> childEnvironment(const ChildEnvironment& wanted)
{
    std::vector<std::string> entries;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        if (entry.rfind("VORQI_EMU_", 0) != 0 && entry.rfind("LD_PRELOAD=", 0) != 0) {
            entries.push_back(entry);
        }
    }
    if (wanted.emulator) {
        const std::string runtime = sanitizerRuntime();
        // The entries are separated by a space, as in "LD_PRELOAD=/lib/libasan.so /build/emu.so";
        // without a sanitizer the library stands alone.
        entries.push_back("LD_PRELOAD=" + (runtime.empty() ? "" : runtime + " ") + environmentValue("VORQI_EMU_LIB"));
    }
    entries.insert(entries.end(), wanted.settings.begin(), wanted.settings.end());
    return entries;
}

// The pointers refer to the strings' own buffers, so `strings` must outlive them unchanged. The
// closing null is the end mark that argv and envp need.
std::vector<char*> pointersTo(std::vector<std::string>& strings)
{
    std::vector<char*> pointers;
    for (std::string& s : strings) {
        pointers.push_back(s.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const ChildEnvironment& environment)
{
    // Checked before any pipe exists, so this throw leaves nothing to close.
    if (environment.emulator && environmentValue("VORQI_EMU_LIB").empty()) {
        throw std::runtime_error("VORQI_EMU_LIB is not set; run the test through ctest");
    }
    int outPipe[2];
    int errPipe[2];
    // Close-on-exec keeps the original pipe ends out of this child and of others started later;
    // the copies that dup2 makes as descriptors 1 and 2 stay open across the exec.
    if (pipe2(outPipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    if (pipe2(errPipe, O_CLOEXEC) != 0) {
        close(outPipe[0]);
        close(outPipe[1]);
        throw std::runtime_error("pipe failed");
    }
    std::vector<std::string> args = argv;
    std::vector<std::string> env = childEnvironment(environment);
    const std::vector<char*> argp = pointersTo(args);
    const std::vector<char*> envp = pointersTo(env);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
    // posix_spawnp returns the error number instead of setting errno, hence strerror(spawned)
    // below.
    const int spawned = posix_spawnp(&m_pid, argp[0], &actions, nullptr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent must give up its write ends, or reading would never reach end of file after the
    // child has gone.
    close(outPipe[1]);
    close(errPipe[1]);
    m_outFd = outPipe[0];
    m_errFd = errPipe[0];
    // The destructor does not run when a constructor throws, so the read ends are closed here.
    if (spawned != 0) {
        close(m_outFd);
        close(m_errFd);
        throw std::runtime_error("cannot start " + argv.at(0) + ": " + std::strerror(spawned));
    }
}

ChildProcess::~ChildProcess()
{
    // A stored status means the pid was reaped and may belong to another process by now. Otherwise
    // the child is killed and then waited for, so that no zombie stays behind.
    if (!m_status && m_pid > 0) {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
    }
    if (m_outFd >= 0) {
        close(m_outFd);
    }
    if (m_errFd >= 0) {
        close(m_errFd);
    }
}

// Waits up to `timeout` for output and takes at most one chunk from each pipe. False means that
// both pipes are closed; a quiet interval still returns true.
bool ChildProcess::pump(std::chrono::milliseconds timeout)
{
    // poll ignores negative descriptors and leaves their revents at 0, so a pipe already closed is
    // passed over.
    pollfd fds[2] = {{m_outFd, POLLIN, 0}, {m_errFd, POLLIN, 0}};
    const int open = (m_outFd >= 0 ? 1 : 0) + (m_errFd >= 0 ? 1 : 0);
    if (open == 0) {
        return false;
    }
    if (poll(fds, 2, static_cast<int>(timeout.count())) <= 0) {
        return true;
    }
    int* fdsOwned[2] = {&m_outFd, &m_errFd};
    std::string* texts[2] = {&m_out, &m_err};
    for (int i = 0; i < 2; ++i) {
        // Any event leads to a read, since a hang-up can come without POLLIN and only the read
        // tells remaining data from end of file.
        if (fds[i].revents == 0) {
            continue;
        }
        char chunk[4096];
        const ssize_t got = read(*fdsOwned[i], chunk, sizeof chunk);
        if (got > 0) {
            texts[i]->append(chunk, static_cast<std::size_t>(got));
        } else if (got == 0 || errno != EINTR) {
            close(*fdsOwned[i]);
            *fdsOwned[i] = -1;
        }
    }
    return true;
}

bool ChildProcess::waitForOutput(const std::string& text, std::chrono::milliseconds timeout)
{
    return waitForOutput([&](const std::string& out) { return out.find(text) != std::string::npos; }, timeout);
}

// The condition sees all standard output since the start, so text that came before the call
// satisfies it at once, even with a timeout of 0.
bool ChildProcess::waitForOutput(const std::function<bool(const std::string&)>& condition,
                                 std::chrono::milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    while (!condition(m_out)) {
        if (Clock::now() >= deadline || !pump(SLICE)) {
            return condition(m_out);
        }
    }
    return true;
}

std::optional<int> ChildProcess::waitForExit(std::chrono::milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    while (!m_status) {
        int status = 0;
        const pid_t done = waitpid(m_pid, &status, WNOHANG);
        if (done == m_pid) {
            // A death by signal is reported as a shell does: SIGKILL, number 9, gives 137.
            m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        if (Clock::now() >= deadline) {
            return std::nullopt;
        }
        // With both pipes closed pump() returns at once, so this sleep keeps the loop from
        // spinning while the child still runs.
        if (!pump(SLICE)) {
            usleep(static_cast<useconds_t>(std::chrono::microseconds(SLICE).count()));
        }
    }
    // Collects what the child left in the pipes before it ended. A descendant may still hold the
    // write ends open, so this stops one second after the deadline at the latest.
    while (pump(SLICE)) {
        if ((m_outFd < 0 && m_errFd < 0) || Clock::now() >= deadline + std::chrono::seconds(1)) {
            break;
        }
    }
    return m_status;
}

void ChildProcess::signal(int number) const
{
    kill(m_pid, number);
}

std::vector<std::string> ChildProcess::outLines() const
{
    std::vector<std::string> lines;
    std::istringstream in(m_out);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// Standard error follows all of standard output, so the order in time between the two is not kept.
std::string ChildProcess::transcript() const
{
    return m_err.empty() ? m_out : m_out + "--- standard error ---\n" + m_err;
}

std::string binary(const std::string& name)
{
    const std::string dir = environmentValue("VORQI_BIN_DIR");
    // The slash in the result, even in "./name", makes posix_spawnp take it as a path and not
    // search PATH.
    return (dir.empty() ? std::string(".") : dir) + "/" + name;
}

std::vector<int> portsAfter(const std::string& out, const std::string& prefix)
{
    std::vector<int> ports;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        const std::size_t colon = line.rfind(':');
        if (line.rfind(prefix, 0) == 0 && colon != std::string::npos && colon + 1 < line.size() &&
            colon + 6 >= line.size() && line.find_first_not_of("0123456789", colon + 1) == std::string::npos) {
            ports.push_back(std::stoi(line.substr(colon + 1)));
        }
    }
    return ports;
}

}  // namespace varek::test
