/*
 * Checks the receive buffer warning from both sides of the CAP_NET_ADMIN privilege. One test gives
 * the privilege up in a child process and expects the log to name the granted size; the other
 * keeps it and expects no warning. Each skips itself where the system cannot show its case.
 */
#include "receivers/VarekIpReceiver.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

namespace varek {
namespace {

// Drops the privilege to exceed net.core.rmem_max, as an ordinary user runs.
bool dropNetAdmin()
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    if (::syscall(SYS_capget, &header, data) != 0) {
        return false;
    }
    // Clears one bit of the effective set: capability 12 is bit 12 of word 0. The other
    // capabilities go back as they were read.
    data[CAP_NET_ADMIN / 32].effective &= ~(1U << (CAP_NET_ADMIN % 32));
    return ::syscall(SYS_capset, &header, data) == 0;
}

TEST(IpReceiverBufferDeathTest, SmallerReceiveBufferThanAskedIsWarnedAbout)
{
    long systemLimit = 0;
    std::ifstream("/proc/sys/net/core/rmem_max") >> systemLimit;
    if (systemLimit >= VarekIpReceiver::SOCKET_BUFFER_BYTES) {
        GTEST_SKIP() << "net.core.rmem_max already allows the whole buffer";
    }
    const std::string granted = std::to_string(systemLimit);
    // The statement runs in a child process, so the dropped privilege does not reach the other
    // test. The pattern is matched against standard error, hence the copy of the log; exit code 2
    // means the drop failed, 1 that the receiver did.
    EXPECT_EXIT(
        {
            if (!dropNetAdmin()) {
                std::exit(2);
            }
            std::ostringstream log;
            VarekIpReceiver receiver("127.0.0.1", 0, 65536, log);
            std::cerr << log.str();
            std::exit(receiver.hasError() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0),
        "### Warning: VarekIpReceiver0: UDP receive buffer is " + granted +
            " bytes, asked for 268435456; raise net.core.rmem_max to avoid losing datagrams\n"
            "VarekIpReceiver0 @ 127.0.0.1:[0-9]+\n");
}

TEST(IpReceiverBuffer, PrivilegedReceiverGetsTheWholeBufferSilently)
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    ASSERT_EQ(::syscall(SYS_capget, &header, data), 0);
    // The bit must be effective; a privilege that is merely permitted does not count.
    if ((data[CAP_NET_ADMIN / 32].effective & (1U << (CAP_NET_ADMIN % 32))) == 0) {
        GTEST_SKIP() << "needs the privilege to exceed net.core.rmem_max";
    }
    std::ostringstream log;
    VarekIpReceiver receiver("127.0.0.1", 0, 65536, log);
    ASSERT_FALSE(receiver.hasError());
    EXPECT_EQ(log.str().find("### Warning"), std::string::npos) << log.str();
}

}  // namespace
}  // namespace varek
