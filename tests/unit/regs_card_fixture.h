#pragma once

// A TavlorCard opened on the emulator linked into the test, with the
// emulator's configuration, registers, I2C bus and logs reset for each test.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "emu/EmuControl.h"
#include "emu/EmuI2c.h"
#include "emu/EmuMonitor.h"
#include "emu/EmuRegisters.h"
#include "card/TavlorCard.h"
#include "tests/unit/expect_card_error.h"

using varek::test::expect_error;

class RegsCardFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        varek::emu::EmuI2c::resetForTest();
        varek::emu::EmuMonitor::resetForTest();
        varek::emu::EmuControl::resetForTest();
    }

    void TearDown() override { card.card_close(); }

    void open(uint32_t card_type)
    {
        varek::emu::EmuConfig config = varek::emu::EmuControl::configForTest();
        config.cardType = card_type;
        varek::emu::EmuControl::configureForTest(config);
        card.card_open(0, 0, false);
        varek::emu::EmuI2c::clearCommandsForTest();
    }

    static uint64_t peek(uint64_t offset) { return varek::emu::EmuControl::peekForTest(0, varek::emu::EMU_BAR2, offset); }
    static void poke(uint64_t offset, uint64_t value) { varek::emu::EmuControl::pokeForTest(0, varek::emu::EMU_BAR2, offset, value); }

    // The FIFO watchdog counts the process's user CPU time, which a polling
    // wait hardly uses; a busy thread lets it run out in about a second.
    static void with_cpu_load(const std::function<void()>& call)
    {
        std::jthread burner([](const std::stop_token& stop) {
            while (!stop.stop_requested()) {
            }
        });
        call();
    }

    TavlorCard card;
};
