#pragma once
// Where a program that a test drives but the project does not build (promtool, chromium) is found
// on PATH, so that the test can say it is missing and skip instead of failing.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace varek::test {

// The first executable `name` on PATH; empty when there is none.
inline std::string programOnPath(const std::string& name)
{
    const char* path = std::getenv("PATH");
    for (std::string rest = path != nullptr ? path : ""; !rest.empty();) {
        const auto colon = rest.find(':');
        const std::filesystem::path candidate = std::filesystem::path(rest.substr(0, colon)) / name;
        if (::access(candidate.c_str(), X_OK) == 0) {
            return candidate.string();
        }
        rest = colon == std::string::npos ? "" : rest.substr(colon + 1);
    }
    return "";
}

}  // namespace varek::test
