// Card locks as a driver holds them for the whole system: a process that
// asks for a lock another process holds is refused with the conflicting
// bits, and the locks of a process that died are given back.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "emu/EmuConfig.h"
#include "emu/EmuControl.h"
#include "card/TavlorCard.h"

namespace {

using varek::emu::EmuControl;

constexpr unsigned long SETCARD = 0x80087902;
constexpr unsigned long GETLOCK = 0x4004790A;

// A descriptor of the card driver holding locks on device 0, without the
// register windows (and so without the DMA engine's thread).
int take_locks(uint32_t bits)
{
    const int fd = open("/dev/tavlor", O_RDWR);
    card_setup_t setup{};
    setup.card_number = 0;
    setup.lock_mask = bits;
    if (fd < 0 || ioctl(fd, SETCARD, &setup) != 0 || setup.lock_error != 0) {
        return -1;
    }
    return fd;
}

uint32_t held_on_device0(int fd)
{
    uint32_t bits = 0;
    return ioctl(fd, GETLOCK, &bits) == 0 ? bits : 0xDEAD;
}

// What the second process finds; its exit status tells the parent.
int child_checks()
{
    TavlorCard card;
    try {
        card.card_open(0, 0x00010001, false);
        return 1;
    } catch (const TavlorException& e) {
        if (e.code() != CARD_ERR_LOCKED || std::string(e.what()) != "Some requested resources locked: 0x10001 (DMA0)") {
            return 2;
        }
    }
    if (card.get_lock_mask(0) != 0x00010001) {
        return 3;
    }
    // Dies holding the I2C lock.
    return take_locks(0x4) >= 0 ? 0 : 4;
}

TEST(EmuLocksTest, AnotherProcessIsRefusedAndADeadOnesLocksReturn)
{
    char path[] = "/tmp/vorqi-emu-locks-XXXXXX";
    const int file = mkstemp(path);
    ASSERT_GE(file, 0);
    close(file);
    EmuControl::resetForTest();
    varek::emu::EmuConfig config = EmuControl::configForTest();
    config.stateFile = path;
    EmuControl::configureForTest(config);

    const int holder = take_locks(0x00010001);
    ASSERT_GE(holder, 0);
    const pid_t child = fork();
    if (child == 0) {
        _exit(child_checks());
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: opened, 2: wrong error, 3: wrong lock query, 4: no lock taken";

    EXPECT_EQ(held_on_device0(holder), 0x00010001u) << "the dead process's I2C lock is gone";
    const int second = take_locks(0x4);
    EXPECT_GE(second, 0);
    close(second);
    close(holder);

    config.stateFile.clear();
    EmuControl::configureForTest(config);
    unlink(path);
    EXPECT_EQ(EmuControl::handedOutForTest(), varek::emu::EmuHandedOut{});
}

}  // namespace
