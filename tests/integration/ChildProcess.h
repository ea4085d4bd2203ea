#pragma once
// Runs one program of the project as a child process with its standard output and error
// captured, for integration tests. Every wait is bounded; the destructor kills and reaps a child
// that is still running. Used from the test's own thread only.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace vorqi::test {

class ChildProcess {
public:
    explicit ChildProcess(const std::vector<std::string>& argv);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Waits until standard output contains text; false on timeout or when the child ended first.
    bool waitForOutput(const std::string& text, std::chrono::milliseconds timeout);
    // Waits for the child to end; its exit status (128 + signal when killed), none on timeout.
    std::optional<int> waitForExit(std::chrono::milliseconds timeout);
    void signal(int number) const;

    const std::string& out() const { return m_out; }
    const std::string& err() const { return m_err; }
    std::vector<std::string> outLines() const;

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

// The project's binary called name, from VORQI_BIN_DIR.
std::string binary(const std::string& name);

// A loopback UDP port that was free a moment ago (bound to port 0, read back, released).
int freeUdpPort();

}  // namespace vorqi::test
