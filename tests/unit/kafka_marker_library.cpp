// A library that leaves a file behind the moment it is loaded, at the path VORQI_TEST_MARKER
// names: a test that hands it to librdkafka tells by that file whether anything loaded it.

#include <cstdio>
#include <cstdlib>

namespace {

__attribute__((constructor)) void leaveMark()
{
    const char* path = std::getenv("VORQI_TEST_MARKER");
    if (path == nullptr) {
        return;
    }
    if (std::FILE* file = std::fopen(path, "w")) {
        std::fputs("loaded\n", file);
        std::fclose(file);
    }
}

}  // namespace
