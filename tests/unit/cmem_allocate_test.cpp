// A receiver's ring buffer from the contiguous-memory driver: the segment
// with its physical range, the heap fallback for every failing step with
// nothing left behind at the driver, and the release by handle.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "EmuConfig.h"
#include "EmuControl.h"
#include "VarekReceiver.h"

namespace {

using emu::EmuControl;
using emu::EmuRequest;

constexpr unsigned long SIZE = 1 << 20;
constexpr const char* FALLBACK_LINE = "VarekReceiver: No buffer allocation from /dev/cmem_rcc; now allocating on heap\n";

// Opens up the buffer's physical range and the driver record.
class ProbeReceiver : public varek::VarekReceiver {
 public:
  ProbeReceiver(unsigned long size, int id, std::ostream& log) : VarekReceiver(size, id, log) {}
  uint64_t physStart() const { return physStart_; }
  uint64_t physEnd() const { return physEnd_; }
  uint32_t handle() const { return cmemRequest_.handle; }
};

std::vector<emu::EmuRequestRecord> requests_of(EmuRequest request) {
  std::vector<emu::EmuRequestRecord> found;
  for (const emu::EmuRequestRecord& record : EmuControl::requestsForTest()) {
    if (record.request == request) {
      found.push_back(record);
    }
  }
  return found;
}

class CmemAllocateTest : public ::testing::Test {
 protected:
  void SetUp() override { EmuControl::resetForTest(); }
  void TearDown() override { EXPECT_EQ(EmuControl::handedOutForTest(), emu::EmuHandedOut{}); }

  std::ostringstream log;
};

TEST_F(CmemAllocateTest, SegmentFromTheDriver) {
  uint32_t handle = 0;
  {
    ProbeReceiver receiver(SIZE, 3, log);
    EXPECT_FALSE(receiver.hasError());
    EXPECT_EQ(log.str(), "");
    EXPECT_NE(receiver.physStart(), 0u);
    EXPECT_EQ(receiver.physStart() % 4096, 0u);
    EXPECT_EQ(receiver.physEnd(), receiver.physStart() + SIZE);
    EXPECT_EQ(EmuControl::segmentNamesForTest(), std::vector<std::string>{"VarekReceiver3"});
    const std::vector<emu::EmuRequestRecord> get = requests_of(EmuRequest::CmemGet);
    ASSERT_EQ(get.size(), 1u);
    EXPECT_EQ(get[0].argument, SIZE) << "one request for the whole size";
    EXPECT_EQ(requests_of(EmuRequest::CmemSetUaddr).size(), 1u);
    const emu::EmuHandedOut held = EmuControl::handedOutForTest();
    EXPECT_EQ(held.cmemDescriptors, 1);
    EXPECT_EQ(held.segments, 1);
    EXPECT_EQ(held.segmentMappings, 1);
    receiver.data()[0] = 'a';
    receiver.data()[SIZE - 1] = 'z';
    handle = receiver.handle();
  }
  const std::vector<emu::EmuRequestRecord> freed = requests_of(EmuRequest::CmemFree);
  ASSERT_EQ(freed.size(), 1u);
  EXPECT_EQ(freed[0].argument, handle) << "freed with the handle the driver gave";
  EXPECT_EQ(freed[0].result, 0);
}

TEST_F(CmemAllocateTest, NegativeIdNamesTheSegmentWithoutNumber) {
  ProbeReceiver receiver(SIZE, -1, log);
  EXPECT_EQ(EmuControl::segmentNamesForTest(), std::vector<std::string>{"VarekReceiver"});
}

struct FallbackCase {
  const char* name;
  std::function<void()> prepare;
};

class CmemFallbackTest : public CmemAllocateTest, public ::testing::WithParamInterface<FallbackCase> {};

// Whatever step fails, the receiver gets heap memory, says so once, stays
// healthy, and the driver is left holding nothing of it.
TEST_P(CmemFallbackTest, FallsBackToTheHeapAndReleasesTheDriver) {
  GetParam().prepare();
  ProbeReceiver receiver(SIZE, 3, log);
  EXPECT_EQ(log.str(), FALLBACK_LINE);
  EXPECT_FALSE(receiver.hasError()) << receiver.errorString();
  EXPECT_EQ(receiver.physStart(), 0u);
  EXPECT_EQ(receiver.physEnd(), 0u);
  ASSERT_NE(receiver.data(), nullptr);
  std::memset(receiver.data(), 0x5A, SIZE);
  EXPECT_EQ(EmuControl::handedOutForTest(), emu::EmuHandedOut{}) << "the failed attempt left something at the driver";
}

INSTANTIATE_TEST_SUITE_P(
    Steps, CmemFallbackTest,
    ::testing::Values(
        FallbackCase{"NoDriver",
                     [] {
                       emu::EmuConfig config = EmuControl::configForTest();
                       config.cmemPresent = false;
                       EmuControl::configureForTest(config);
                     }},
        FallbackCase{"OpenFails", [] { EmuControl::failRequestForTest(EmuRequest::OpenCmem, 1); }},
        FallbackCase{"AllocationFails", [] { EmuControl::failRequestForTest(EmuRequest::CmemGet, 1); }},
        FallbackCase{"OverCapacity",
                     [] {
                       emu::EmuConfig config = EmuControl::configForTest();
                       config.cmemCapacity = SIZE / 2;
                       EmuControl::configureForTest(config);
                     }},
        FallbackCase{"MappingFails", [] { EmuControl::failRequestForTest(EmuRequest::MmapCmem, 1); }},
        FallbackCase{"RegistrationFails", [] { EmuControl::failRequestForTest(EmuRequest::CmemSetUaddr, 1); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CmemAllocateTest, HeapBufferNeverTouchesTheDriverOnRelease) {
  EmuControl::failRequestForTest(EmuRequest::CmemGet, 1);
  { ProbeReceiver receiver(SIZE, 0, log); }
  const std::vector<emu::EmuRequestRecord> all = EmuControl::requestsForTest();
  ASSERT_EQ(all.size(), 1u) << "only the failed allocation";
  EXPECT_EQ(all[0].request, EmuRequest::CmemGet);
}

TEST_F(CmemAllocateTest, ReceiversGetSeparateSegments) {
  ProbeReceiver first(SIZE, 0, log);
  ProbeReceiver second(SIZE, 1, log);
  EXPECT_NE(first.physStart(), second.physStart());
  EXPECT_TRUE(first.physEnd() <= second.physStart() || second.physEnd() <= first.physStart());
  EXPECT_EQ(EmuControl::segmentNamesForTest(), (std::vector<std::string>{"VarekReceiver0", "VarekReceiver1"}));
}

}  // namespace
