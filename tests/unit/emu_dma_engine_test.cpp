// The emulated card's DMA engine and interrupts, which the receiver tests
// trust: it writes the counter pattern from the start address, wraps at the
// end, never passes the software pointer, shows its position in FW_POINTER,
// raises its interrupt, and lives only while the card is open.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "card/TavlorCard.h"
#include "emu/EmuConfig.h"
#include "emu/EmuControl.h"
#include "emu/EmuRegisters.h"

namespace {

using emu::EmuControl;
using namespace std::chrono_literals;

constexpr unsigned long CMEM_RCC_GET = 0x80687801;
constexpr unsigned long CMEM_RCC_SETUADDR = 0x40687806;
constexpr unsigned long CMEM_RCC_FREE = 0x40047802;
constexpr uint64_t STATUS_FLAGS = 0x208;
constexpr unsigned DMA_IRQ = 2;

// A contiguous segment taken from the emulated driver the way a program
// does it, released in reverse.
class Segment {
 public:
  explicit Segment(uint64_t size) : m_size(size) {
    m_fd = open("/dev/cmem_rcc", O_RDWR);
    EXPECT_GE(m_fd, 0);
    std::memcpy(m_record + 24, &size, sizeof(size));
    std::strcpy(reinterpret_cast<char*>(m_record + 60), "engine test");
    EXPECT_EQ(ioctl(m_fd, CMEM_RCC_GET, m_record), 0);
    std::memcpy(&m_physical, m_record, sizeof(m_physical));
    void* mapping = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, m_fd, static_cast<off_t>(m_physical));
    EXPECT_NE(mapping, MAP_FAILED);
    m_data = static_cast<uint8_t*>(mapping);
    const uint64_t address = reinterpret_cast<uint64_t>(mapping);
    std::memcpy(m_record + 8, &address, sizeof(address));
    EXPECT_EQ(ioctl(m_fd, CMEM_RCC_SETUADDR, m_record), 0);
  }
  ~Segment() {
    munmap(m_data, m_size);
    ioctl(m_fd, CMEM_RCC_FREE, m_record + 48);
    close(m_fd);
  }
  Segment(const Segment&) = delete;
  Segment& operator=(const Segment&) = delete;

  uint64_t physical() const { return m_physical; }
  uint64_t word(uint64_t index) const {
    uint64_t value = 0;
    std::memcpy(&value, m_data + 8 * index, sizeof(value));
    return value;
  }

 private:
  uint64_t m_size;
  int m_fd = -1;
  uint8_t m_record[104] = {};
  uint64_t m_physical = 0;
  uint8_t* m_data = nullptr;
};

template <typename Condition>
bool wait_for(Condition condition, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Runs with BAR0 stores trapped (false) and with BAR0 polled by the engine (true).
class EmuDmaEngineTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { EmuControl::resetForTest(); }

  void TearDown() override {
    card.card_close();
    EXPECT_EQ(EmuControl::handedOutForTest(), emu::EmuHandedOut{});
  }

  void open(uint64_t bytes_per_start = 0) {
    emu::EmuConfig config = EmuControl::configForTest();
    config.dmaBytes = bytes_per_start;
    config.bar0Polled = GetParam();
    EmuControl::configureForTest(config);
    card.card_open(0, 0x00010001, false);
  }

  // The card has stopped when it has filled the area up to the software
  // pointer: firmware pointer on it, address-cycle flags equal.
  bool card_caught_up(uint64_t pointer) {
    return card.dma_get_fw_ptr(0) == pointer && card.dma_cmp_even_bits(0);
  }

  TavlorCard card;
};

TEST_P(EmuDmaEngineTest, FillsTheRingAndStopsAtTheSoftwarePointer) {
  constexpr uint64_t SIZE = 65536;
  Segment segment(SIZE);
  open();
  const uint64_t start = segment.physical();
  card.dma_to_host(0, start, SIZE, 1);

  ASSERT_TRUE(wait_for([&] { return card_caught_up(start); })) << "the card did not fill one lap";
  for (uint64_t i = 0; i < SIZE / 8; ++i) {
    ASSERT_EQ(segment.word(i), i) << "word " << i;
  }

  card.dma_set_ptr(0, start + 16384);
  ASSERT_TRUE(wait_for([&] { return card_caught_up(start + 16384); })) << "the card did not take the space given";
  for (uint64_t i = 0; i < 2048; ++i) {
    ASSERT_EQ(segment.word(i), SIZE / 8 + i) << "second lap, word " << i;
  }
  for (uint64_t i = 2048; i < SIZE / 8; ++i) {
    ASSERT_EQ(segment.word(i), i) << "the card wrote past the software pointer at word " << i;
  }

  card.dma_set_ptr(0, start + 32768);
  ASSERT_TRUE(wait_for([&] { return card_caught_up(start + 32768); }));
  EXPECT_EQ(segment.word(4095), SIZE / 8 + 4095);
  EXPECT_EQ(segment.word(4096), 4096u);
}

TEST_P(EmuDmaEngineTest, WrapsAtTheEndAndFlipsItsAddressCycleFlag) {
  constexpr uint64_t SIZE = 8192;
  Segment segment(SIZE);
  open();
  const uint64_t start = segment.physical();
  card.dma_to_host(0, start, SIZE, 1);
  ASSERT_TRUE(wait_for([&] { return card_caught_up(start); }));
  const uint64_t flags = EmuControl::peekForTest(0, emu::EMU_BAR0, STATUS_FLAGS);
  for (int lap = 1; lap <= 3; ++lap) {
    card.dma_set_ptr(0, start + SIZE - 256);
    ASSERT_TRUE(wait_for([&] { return card_caught_up(start + SIZE - 256); })) << "lap " << lap;
    card.dma_set_ptr(0, start);
    ASSERT_TRUE(wait_for([&] { return card_caught_up(start); })) << "lap " << lap;
  }
  EXPECT_EQ(EmuControl::peekForTest(0, emu::EMU_BAR0, STATUS_FLAGS), flags ^ 0x6)
      << "each lap flips both address-cycle flags";
  EXPECT_EQ(segment.word(0), 3 * SIZE / 8) << "the fourth lap's first word";
}

TEST_P(EmuDmaEngineTest, ByteLimitEndsTheStream) {
  Segment segment(65536);
  open(4096);
  card.dma_to_host(0, segment.physical(), 65536, 1);
  ASSERT_TRUE(wait_for([&] { return card.dma_get_fw_ptr(0) == segment.physical() + 4096; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(card.dma_get_fw_ptr(0), segment.physical() + 4096);
  EXPECT_EQ(segment.word(512), 0u) << "nothing after the limit";
}

TEST_P(EmuDmaEngineTest, OneShotClearsItsEnableBit) {
  Segment segment(8192);
  open();
  card.dma_to_host(0, segment.physical(), 8192, 0);
  card.dma_wait(0);
  EXPECT_FALSE(card.dma_enabled(0));
  EXPECT_EQ(EmuControl::peekForTest(0, emu::EMU_BAR0, STATUS_FLAGS) & 1, 1u) << "DESC_DONE";
  EXPECT_EQ(segment.word(1023), 1023u);

  card.dma_from_host(1, segment.physical(), 4096, 0);
  card.dma_wait(1);
  EXPECT_FALSE(card.dma_enabled(1));
}

TEST_P(EmuDmaEngineTest, AddressWithoutMemoryStopsTheDescriptor) {
  open();
  card.dma_to_host(0, 0x40000000, 4096, 1);
  ASSERT_TRUE(wait_for([&] { return !card.dma_enabled(0); }));
  EXPECT_EQ(EmuControl::dmaFaultsForTest(), 1u);
}

TEST_P(EmuDmaEngineTest, InterruptFollowsWrittenData) {
  Segment segment(65536);
  open();
  card.irq_enable(DMA_IRQ);
  card.dma_to_host(0, segment.physical(), 65536, 1);
  card.irq_wait(DMA_IRQ);
  EXPECT_NE(card.dma_get_fw_ptr(0), 0u);
}

TEST_P(EmuDmaEngineTest, CancelReleasesAWaiterAndStaysWhileMasked) {
  open();
  card.irq_enable(DMA_IRQ);
  std::thread waiter([&] { card.irq_wait(DMA_IRQ); });
  card.irq_disable(DMA_IRQ);
  card.irq_cancel(DMA_IRQ);
  waiter.join();
  card.irq_wait(DMA_IRQ);
  card.irq_wait(DMA_IRQ);
  SUCCEED() << "waits after a cancel return while the interrupt is masked";
}

TEST_P(EmuDmaEngineTest, InterruptNeedsCardEnableAndDriverUnmask) {
  open();
  std::atomic<int> woken{0};
  std::thread waiter([&] {
    card.irq_wait(5);
    ++woken;
  });
  EmuControl::raiseInterruptForTest(0, 5);
  card.irq_enable(5);
  card.irq_disable(5);
  EmuControl::raiseInterruptForTest(0, 5);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(woken.load(), 0) << "not enabled at the card, then masked at the driver";
  card.irq_enable(5);
  EmuControl::raiseInterruptForTest(0, 5);
  waiter.join();
  EXPECT_EQ(woken.load(), 1);
}

TEST_P(EmuDmaEngineTest, EngineRunsOnlyWhileTheCardIsOpen) {
  open();
  EXPECT_EQ(EmuControl::handedOutForTest().engineThreads, 1);
  card.card_close();
  EXPECT_EQ(EmuControl::handedOutForTest().engineThreads, 0);
}

INSTANTIATE_TEST_SUITE_P(Bar0, EmuDmaEngineTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? std::string("Polled") : std::string("Trapped"); });

}  // namespace
