#pragma once
// Runs one program as a child process for integration tests, with its standard output and error
// captured apart. The child gets the test's environment without any preload or emulator setting
// of the test's own; asked to, it runs with the card emulator preloaded (behind the sanitizer
// runtime of the test's build, which must come first) and the given emulator settings. Every
// wait is bounded; the destructor kills and reaps a child that is still running. Used from the
// test's own thread only.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace varek::test {

struct ChildEnvironment {
    // Preload the card emulator (from VORQI_EMU_LIB).
    bool emulator = false;
    // NAME=value entries added to the environment, such as the emulator's VORQI_EMU_* settings.
    std::vector<std::string> settings;
};

class ChildProcess {
public:
    // argv[0] is looked up in PATH unless it holds a '/'.
    explicit ChildProcess(const std::vector<std::string>& argv, const ChildEnvironment& environment = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Waits until standard output contains text, or satisfies condition; false on timeout or when
    // the child's output ended first.
    bool waitForOutput(const std::string& text, std::chrono::milliseconds timeout);
    bool waitForOutput(const std::function<bool(const std::string&)>& condition, std::chrono::milliseconds timeout);
    // Waits for the child to end; its exit status (128 + signal when killed), none on timeout.
    std::optional<int> waitForExit(std::chrono::milliseconds timeout);
    void signal(int number) const;
    pid_t pid() const { return m_pid; }

    const std::string& out() const { return m_out; }
    const std::string& err() const { return m_err; }
    std::vector<std::string> outLines() const;
    // Both streams, for failure messages.
    std::string transcript() const;

private:
    // Reads what is available within the timeout; false when both pipes are closed.
    bool pump(std::chrono::milliseconds timeout);

    pid_t m_pid = -1;
    int m_outFd = -1;
    int m_errFd = -1;
    std::string m_out;
    std::string m_err;
    std::optional<int> m_status;
};

// The project's program called name, from VORQI_BIN_DIR.
std::string binary(const std::string& name);

// The ports of the lines of out that begin with prefix and end in ":<port>", in their order.
std::vector<int> portsAfter(const std::string& out, const std::string& prefix);

}  // namespace varek::test
