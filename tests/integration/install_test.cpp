// cmake --install puts every program under bin/ and the emulator library, a test aid, in a private
// folder beside the system's libraries; the installed programs run from there.

#include "tests/integration/ChildProcess.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

using namespace std::chrono_literals;
using varek::test::ChildProcess;

// Installs the build into a throwaway directory, checks which files landed where, then runs one
// installed program. The guard object makes the directory and deletes it with its contents when
// the test's scope ends, also when an ASSERT returns early. The steps depend on their order: the
// file checks and the version run need an install that ended with status 0.
class TemporaryPrefix {
public:
    TemporaryPrefix()
    {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp != nullptr ? tmp : "/tmp") + "/vorqi-install-XXXXXX";
        // mkdtemp overwrites the six X's in place, so it needs a writable buffer; on failure
        // m_path stays empty, which the test asserts on.
        if (mkdtemp(pattern.data()) != nullptr) {
            m_path = pattern;
        }
    }
    ~TemporaryPrefix()
    {
        if (!m_path.empty()) {
            // The error_code overload reports a failed removal without throwing; an exception
            // leaving a destructor would end the test program.
            std::error_code ignored;
            std::filesystem::remove_all(m_path, ignored);
        }
    }
    TemporaryPrefix(const TemporaryPrefix&) = delete;
    TemporaryPrefix& operator=(const TemporaryPrefix&) = delete;

    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

TEST(Install, PutsTheProgramsAndTheEmulatorUnderThePrefix)
{
    const TemporaryPrefix prefix;
    ASSERT_FALSE(prefix.path().empty()) << "cannot create a temporary directory";
    ChildProcess install({VORQI_CMAKE_COMMAND, "--install", VORQI_BUILD_DIR, "--prefix", prefix.path().string()});
    ASSERT_EQ(install.waitForExit(60s), 0) << install.out() << install.err();

    for (const char* program : {"vorqi", "vorqi-card", "vorqi-udp-source", "vorqi-udp-sink"}) {
        const auto file = prefix.path() / "bin" / program;
        EXPECT_EQ(access(file.c_str(), X_OK), 0) << file << " is missing or not executable";
    }
    // The install directory must be relative, as operator/ drops the prefix before an absolute
    // path.
    const auto emulator = prefix.path() / VORQI_EMU_INSTALL_DIR / "libvorqi_emu.so";
    EXPECT_TRUE(std::filesystem::is_regular_file(emulator)) << emulator << " is missing";
    EXPECT_FALSE(std::filesystem::exists(prefix.path() / "lib" / "libvorqi_emu.so"))
        << "the emulator is in the linker's search path";

    ChildProcess version({(prefix.path() / "bin" / "vorqi").string(), "-V"});
    ASSERT_EQ(version.waitForExit(10s), 0) << version.err();
    EXPECT_NE(version.out().find("Version "), std::string::npos) << version.out();
}

}  // namespace
