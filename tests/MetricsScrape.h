#pragma once
// Reads vorqid's metrics as a Prometheus server does: one HTTP GET of /metrics on loopback, and
// the samples of the text format by series; and any other path of the same server, as a browser
// asks for it. Shared by the service's unit and integration tests.

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <sstream>
#include <string>

namespace varek::test {

struct HttpReply {
    int status = 0;
    // The response's header lines, as sent.
    std::string head;
    std::string body;
};

// One HTTP GET of `path` from 127.0.0.1:port; none when the server gave no HTTP answer within a few
// seconds.
inline std::optional<HttpReply> httpGet(int port, const std::string& path)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return std::nullopt;
    }
    const timeval timeout{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    std::string response;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        const std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
            char buffer[4096];
            for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
                response.append(buffer, static_cast<std::size_t>(n));
            }
        }
    }
    ::close(fd);
    const auto body = response.find("\r\n\r\n");
    const auto space = response.find(' ');
    if (response.rfind("HTTP/1.", 0) != 0 || body == std::string::npos || space == std::string::npos) {
        return std::nullopt;
    }
    return HttpReply{std::atoi(response.c_str() + space + 1), response.substr(0, body), response.substr(body + 4)};
}

// The body of GET /metrics from 127.0.0.1:port; none when the server did not answer 200 within
// a few seconds.
inline std::optional<std::string> scrapeMetrics(int port)
{
    const std::optional<HttpReply> reply = httpGet(port, "/metrics");
    if (!reply || reply->status != 200) {
        return std::nullopt;
    }
    return reply->body;
}

// Each sample's value by its series as the text shows it ("name{label=\"value\",...}").
inline std::map<std::string, double> metricSamples(const std::string& text)
{
    std::map<std::string, double> samples;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        const auto space = line.rfind(' ');
        if (line.empty() || line[0] == '#' || space == std::string::npos) {
            continue;
        }
        samples[line.substr(0, space)] = std::stod(line.substr(space + 1));
    }
    return samples;
}

}  // namespace varek::test
