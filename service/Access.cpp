#include "Access.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace vorqid {

namespace {

constexpr mode_t OTHERS_MAY_READ = S_IRWXG | S_IRWXO;
constexpr unsigned LOOPBACK_NET = 127;
constexpr unsigned LOOPBACK_NET_SHIFT = 24;

std::string trimmed(std::string text)
{
    const auto end = text.find_last_not_of(" \t\r\n");
    text.erase(end == std::string::npos ? 0 : end + 1);
    return text;
}

}  // namespace

std::optional<std::string> readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::optional<std::string> loadToken(const std::string& file, std::string& error)
{
    if (file.empty()) {
        const char* value = std::getenv(TOKEN_VARIABLE);
        return trimmed(value != nullptr ? value : "");
    }
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0) {
        error = "cannot read the token file " + file;
        return std::nullopt;
    }
    if ((info.st_mode & OTHERS_MAY_READ) != 0) {
        error = "the token file " + file + " may be read by others (chmod 600 it)";
        return std::nullopt;
    }
    const auto content = readFile(file);
    if (!content || trimmed(*content).empty()) {
        error = "no token in " + file;
        return std::nullopt;
    }
    return trimmed(*content);
}

bool isLoopback(const std::string& address)
{
    const std::string host = address.substr(0, address.rfind(':'));
    in_addr ipv4{};
    if (::inet_pton(AF_INET, host.c_str(), &ipv4) == 1) {
        return (ntohl(ipv4.s_addr) >> LOOPBACK_NET_SHIFT) == LOOPBACK_NET;
    }
    return host == "localhost" || host == "[::1]";
}

}  // namespace vorqid
