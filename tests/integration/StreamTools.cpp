/*
 * Runs the sink and source tools as child processes and reads their results from the text they
 * print. The constructor blocks until the sink has printed a line, and takes the port from the end
 * of the first one. The summary is parsed only after the sink has exited, by itself or on the
 * SIGINT from stop(). The last two functions read receiver ports from vorqi's output in a similar
 * way.
 */
#include "tests/integration/StreamTools.h"

#include "tools/CounterPattern.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <sstream>
#include <stdexcept>

namespace varek::test {

namespace {

constexpr auto START_TIMEOUT = std::chrono::seconds(10);
constexpr auto SOURCE_TIMEOUT = std::chrono::seconds(60);

}  // namespace

StreamTools::StreamTools(const std::vector<std::string>& sinkOptions)
{
    std::vector<std::string> argv = {binary("vorqi-udp-sink"), "-S"};
    argv.insert(argv.end(), sinkOptions.begin(), sinkOptions.end());
    argv.push_back("127.0.0.1:0");
    m_sink = std::make_unique<ChildProcess>(argv);
    if (!m_sink->waitForOutput("\n", START_TIMEOUT)) {
        throw std::runtime_error("sink did not start: " + m_sink->err());
    }
    const std::string first = m_sink->outLines().at(0);
    m_port = std::stoi(first.substr(first.rfind(':') + 1));
}

std::map<std::string, std::string> StreamTools::summary(std::chrono::milliseconds timeout)
{
    std::map<std::string, std::string> values;
    if (!m_sink->waitForExit(timeout)) {
        return values;
    }
    for (const auto& line : m_sink->outLines()) {
        if (line.rfind("summary ", 0) != 0) {
            continue;
        }
        std::istringstream words(line.substr(8));
        for (std::string word; words >> word;) {
            const auto eq = word.find('=');
            // "bytes=400" stores "400" under "bytes", and a repeated key keeps its last value. A
            // word without '=' is stored under itself, because npos + 1 wraps to 0.
            values[word.substr(0, eq)] = word.substr(eq + 1);
        }
    }
    return values;
}

std::map<std::string, std::string> StreamTools::stop(std::chrono::milliseconds timeout)
{
    m_sink->signal(SIGINT);
    return summary(timeout);
}

int StreamTools::send(int port, const std::vector<std::string>& options)
{
    std::vector<std::string> argv = {binary("vorqi-udp-source"), "-q"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back("127.0.0.1:" + std::to_string(port));
    ChildProcess source(argv);
    // -1 stands for a source that did not end in time, so a caller's comparison with 0 fails.
    return source.waitForExit(SOURCE_TIMEOUT).value_or(-1);
}

void StreamTools::sendDatagram(int port, std::size_t size, std::uint64_t offset)
{
    std::vector<std::byte> payload(size);
    tools::CounterPattern::fill(offset, payload);
    sendBytes(port, payload);
}

void StreamTools::sendBytes(int port, const std::vector<std::byte>& payload)
{
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    close(fd);
}

std::vector<int> receiverPorts(const ChildProcess& vorqi)
{
    return portsAfter(vorqi.out(), "VarekIpReceiver0 @ ");
}

int inputPort(ChildProcess& vorqi, const std::string& consumer)
{
    // The newline in the text makes the wait last until the whole start line has arrived.
    if (!vorqi.waitForOutput("Started " + consumer + " 0\n", START_TIMEOUT)) {
        return 0;
    }
    const std::vector<int> ports = receiverPorts(vorqi);
    return ports.empty() ? 0 : ports.front();
}

}  // namespace varek::test
