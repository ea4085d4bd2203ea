#pragma once
// Drives the UDP source and sink tools from integration tests: starts a sink on a loopback port
// of the system's choice, runs a bounded source, and reads the sink's machine-readable summary.

#include "tests/integration/ChildProcess.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace varek::test {

class StreamTools {
public:
    // Starts vorqi-udp-sink on 127.0.0.1 port 0 with the extra options; port() is its port.
    explicit StreamTools(const std::vector<std::string>& sinkOptions);

    int port() const { return m_port; }
    ChildProcess& sink() { return *m_sink; }

    // Waits for the sink to end and returns its summary as key/value pairs (empty on timeout).
    std::map<std::string, std::string> summary(std::chrono::milliseconds timeout);
    // Once every sender has ended: stops the sink, which first reads what has arrived, and
    // returns its summary as summary() does. Spares the wait for the sink's idle end.
    std::map<std::string, std::string> stop(std::chrono::milliseconds timeout);

    // Runs vorqi-udp-source to 127.0.0.1:port with the options; its exit status.
    static int send(int port, const std::vector<std::string>& options);

    // Sends one datagram of the given size (may be 0) from the counter stream at offset.
    static void sendDatagram(int port, std::size_t size, std::uint64_t offset);
    // Sends one datagram with exactly these bytes.
    static void sendBytes(int port, const std::vector<std::byte>& payload);

private:
    std::unique_ptr<ChildProcess> m_sink;
    int m_port = 0;
};

// The ports that vorqi's UDP receivers bound when asked for port 0, in source order.
std::vector<int> receiverPorts(const ChildProcess& vorqi);
// Waits until vorqi, started on a UDP source of port 0, has started its consumer 0 (named
// "DataSender" or "DataDrain"); the port its first receiver bound, or 0 if it never got there.
int inputPort(ChildProcess& vorqi, const std::string& consumer);

}  // namespace varek::test
