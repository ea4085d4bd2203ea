// The UDP receiver's MTU warning on real interfaces, inside a network namespace made by the test.

#include "tests/integration/ChildProcess.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using namespace std::chrono_literals;
using varek::test::binary;
using varek::test::ChildProcess;

// A command still running after 30 s gives -1, so callers that test for 0 treat a hang like any
// other failure.
int run(const std::vector<std::string>& argv)
{
    ChildProcess child(argv);
    return child.waitForExit(30s).value_or(-1);
}

// A network namespace holding a veth pair: one end at MTU 1500, the other at 9000, both up with
// a documentation-range address each. Removed again (with its interfaces) on destruction.
class Namespace {
public:
    // The process id in the name keeps test programs running at the same time apart. The cases of
    // one process share the name, so each namespace must be gone before the next is made.
    Namespace()
        : m_name("vorqi-mtu-" + std::to_string(getpid()))
    {
        if (run({"ip", "netns", "add", m_name}) != 0) {
            return;
        }
        // Set before the links are configured, so a failure halfway through still gets the
        // namespace deleted.
        m_made = true;
        // The && chain stops at the first command that fails. The pair has to come first, because
        // the address and "up" commands name its two ends.
        m_ready =
            ip({"link", "add", "vq1500", "mtu", "1500", "type", "veth", "peer", "name", "vq9000", "mtu", "9000"}) &&
            ip({"addr", "add", "192.0.2.1/24", "dev", "vq1500"}) &&
            ip({"addr", "add", "198.51.100.1/24", "dev", "vq9000"}) && ip({"link", "set", "vq1500", "up"}) &&
            ip({"link", "set", "vq9000", "up"});
    }
    ~Namespace()
    {
        if (m_made) {
            run({"ip", "netns", "delete", m_name});
        }
    }
    // A copy would delete the same namespace a second time, possibly while the other object is
    // still using it.
    Namespace(const Namespace&) = delete;
    Namespace& operator=(const Namespace&) = delete;

    bool ready() const { return m_ready; }

    ChildProcess start(const std::vector<std::string>& argv) const
    {
        std::vector<std::string> full = {"ip", "netns", "exec", m_name};
        full.insert(full.end(), argv.begin(), argv.end());
        return ChildProcess(full);
    }

private:
    bool ip(std::vector<std::string> args) const
    {
        // Turns {"link", "set", "vq1500", "up"} into "ip -n NAME link set vq1500 up", which acts
        // inside the namespace and leaves the host's interfaces alone.
        args.insert(args.begin(), {"ip", "-n", m_name});
        return run(args) == 0;
    }

    std::string m_name;
    bool m_made = false;
    bool m_ready = false;
};

struct MtuCase {
    const char* name;
    const char* address;
    const char* interface;
    bool warns;
};

// GoogleTest finds this by argument type and prints the case name instead of the raw bytes of the
// struct.
void PrintTo(const MtuCase& c, std::ostream* os)
{
    *os << c.name;
}

class AppMtu : public testing::TestWithParam<MtuCase> {};

TEST_P(AppMtu, WarnsOnlyBelowJumboFrames)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "creating a network namespace needs root";
    }
    const Namespace ns;
    if (!ns.ready()) {
        GTEST_SKIP() << "network namespaces with veth pairs are not available here";
    }
    const MtuCase& c = GetParam();
    const std::string ifname = c.interface;
    std::vector<std::string> argv = {binary("vorqi"), "-b", "8", "-t", "-1", std::string(c.address) + ":0"};
    // Declared after ns and therefore destroyed before it, so the child object is gone when the
    // namespace is deleted.
    auto vorqi = ns.start(argv);
    ASSERT_EQ(vorqi.waitForExit(30s), 0) << vorqi.out() << vorqi.err();
    const auto lines = vorqi.outLines();
    const std::vector<std::string> warning = {"### Warning: VAREK interface \"" + ifname +
                                                  "\" MTU too small: 1500 (9000 required)",
                                              "    Execute as root e.g.: echo 9000 >/sys/class/net/" + ifname + "/mtu",
                                              "    (ignore this when you run vorq with vorqi)"};
    // std::search needs the three lines next to each other and in this order; finding them
    // scattered is not enough.
    const bool found = std::search(lines.begin(), lines.end(), warning.begin(), warning.end()) != lines.end();
    EXPECT_EQ(found, c.warns) << vorqi.out();
    // Stricter than the absence of the exact warning: at MTU 9000 the word must not appear at all.
    if (!c.warns) {
        EXPECT_EQ(vorqi.out().find("MTU"), std::string::npos) << vorqi.out();
    }
    const std::string own = "VarekIpReceiver0 @ " + std::string(c.address) + ":";
    EXPECT_NE(vorqi.out().find(own), std::string::npos) << vorqi.out();
    // Port 0 asks the system to choose, so a line ending in ":0" would show the request and not
    // the result.
    EXPECT_EQ(vorqi.out().find(own + "0\n"), std::string::npos)
        << "the line should name the port bound, not the one asked for\n"
        << vorqi.out();
}

INSTANTIATE_TEST_SUITE_P(Interfaces, AppMtu,
                         testing::Values(MtuCase{"Mtu1500", "192.0.2.1", "vq1500", true},
                                         MtuCase{"Mtu9000", "198.51.100.1", "vq9000", false}),
                         [](const testing::TestParamInfo<MtuCase>& item) { return item.param.name; });

}  // namespace
