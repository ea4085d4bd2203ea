// Ring memory from the contiguous-memory driver: the segment with its physical range and name,
// released by handle; and the receivers' fallback to the heap for every failing step, with nothing
// left behind at the driver.

#include "ContiguousSegment.h"
#include "VarekReceiver.h"

#include "EmuConfig.h"
#include "EmuControl.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace varek {
namespace {

using emu::EmuControl;
using emu::EmuRequest;

// 1 MiB, a whole number of 4096-byte pages, so sizes and resident bytes can be compared exactly.
constexpr std::uint64_t SIZE = 1 << 20;
constexpr const char* FALLBACK_LINE =
    "VarekReceiver: No buffer allocation from /dev/cmem_rcc; now allocating on heap\n";

// Resident bytes of every mapping of the named segment in this process, from the kernel's own count.
std::vector<std::uint64_t> residentBytesOfSegment(const std::string& name)
{
    std::ifstream smaps("/proc/self/smaps");
    std::vector<std::uint64_t> resident;
    bool inSegment = false;
    for (std::string line; std::getline(smaps, line);) {
        // A mapping's header starts with an address range, so a dash comes before the first space
        // and the first colon after it. In a field line such as "Rss: 1024 kB" the colon comes
        // before the space. The fields that follow a header belong to that mapping until the next
        // header.
        const bool header = line.find('-') < line.find(' ') && line.find(':') > line.find(' ');
        if (header) {
            // The space after the name keeps a segment from matching another whose name merely
            // starts the same way.
            inSegment = line.find("/memfd:" + name + " ") != std::string::npos;
        } else if (inSegment && line.rfind("Rss:", 0) == 0) {
            // The kernel gives the figure in kB; stoull() skips the leading blanks and stops at
            // the unit.
            resident.push_back(std::stoull(line.substr(4)) * 1024);
        }
    }
    return resident;
}

std::vector<emu::EmuRequestRecord> requestsOf(EmuRequest request)
{
    std::vector<emu::EmuRequestRecord> found;
    for (const emu::EmuRequestRecord& record : EmuControl::requestsForTest()) {
        if (record.request == request) {
            found.push_back(record);
        }
    }
    return found;
}

// Closing down here only checks and releases nothing. Segments and receivers are locals of the
// test bodies, so their destructors have run by then, and whatever is still handed out was leaked
// by them.
class CmemAllocate : public ::testing::Test {
protected:
    void SetUp() override { EmuControl::resetForTest(); }
    void TearDown() override { EXPECT_EQ(EmuControl::handedOutForTest(), emu::EmuHandedOut{}); }

    std::ostringstream log;
};

TEST_F(CmemAllocate, SegmentFromTheDriverIsReleasedByItsHandle)
{
    // Kept outside the block because the segment, and with it handle(), is gone by the time the
    // release is checked.
    std::uint32_t handle = 0;
    {
        const std::unique_ptr<ContiguousSegment> segment = ContiguousSegment::allocate(SIZE, "VarekReceiver3");
        ASSERT_NE(segment, nullptr);
        EXPECT_EQ(segment->size(), SIZE);
        EXPECT_NE(segment->physicalStart(), 0u);
        EXPECT_EQ(segment->physicalStart() % 4096, 0u);
        // The end address is exclusive, one past the last byte.
        EXPECT_EQ(segment->physicalEnd(), segment->physicalStart() + SIZE);
        EXPECT_EQ(EmuControl::segmentNamesForTest(), std::vector<std::string>{"VarekReceiver3"});
        const std::vector<emu::EmuRequestRecord> get = requestsOf(EmuRequest::CmemGet);
        ASSERT_EQ(get.size(), 1u);
        EXPECT_EQ(get[0].argument, SIZE) << "one request for the whole size";
        EXPECT_EQ(requestsOf(EmuRequest::CmemSetUaddr).size(), 1u);
        const emu::EmuHandedOut held = EmuControl::handedOutForTest();
        EXPECT_EQ(held.cmemDescriptors, 1);
        EXPECT_EQ(held.segments, 1);
        EXPECT_EQ(held.segmentMappings, 1);
        // Writing the first and the last byte shows that the mapping spans the full size.
        segment->data()[0] = 'a';
        segment->data()[SIZE - 1] = 'z';
        handle = segment->handle();
    }
    const std::vector<emu::EmuRequestRecord> freed = requestsOf(EmuRequest::CmemFree);
    ASSERT_EQ(freed.size(), 1u);
    EXPECT_EQ(freed[0].argument, handle) << "freed with the handle the driver gave";
    EXPECT_EQ(freed[0].result, 0);
}

TEST_F(CmemAllocate, ReceiversNameTheirSegmentsAfterTheirId)
{
    {
        VarekReceiver first(SIZE, 0, log);
        VarekReceiver second(SIZE, 1, log);
        // An id of -1 stands for no number, and the segment name then has no suffix.
        VarekReceiver unnumbered(SIZE, -1, log);
        EXPECT_EQ(log.str(), "") << "no fallback while the driver gives memory";
        EXPECT_EQ(EmuControl::segmentNamesForTest(),
                  (std::vector<std::string>{"VarekReceiver0", "VarekReceiver1", "VarekReceiver"}));
        EXPECT_EQ(EmuControl::handedOutForTest().segments, 3);
        // The cast is needed because plain char may be signed, and 0xFF would then compare as -1.
        EXPECT_EQ(static_cast<unsigned char>(first.data()[SIZE - 1]), 0xFF) << "driver memory is filled too";
    }
    EXPECT_EQ(requestsOf(EmuRequest::CmemFree).size(), 3u);
}

struct FallbackCase {
    const char* name;
    std::function<void()> prepare;
};

// Deriving from the plain fixture brings along its driver reset, its log and its final check for
// leftovers.
class CmemFallback : public CmemAllocate, public ::testing::WithParamInterface<FallbackCase> {};

// Whatever step fails, the receiver gets heap memory, says so once, stays healthy, and the driver
// is left holding nothing of it.
TEST_P(CmemFallback, FallsBackToTheHeapAndReleasesTheDriver)
{
    GetParam().prepare();
    VarekReceiver receiver(SIZE, 3, log);
    // Comparing the whole log, not searching in it, is what proves that the line is written once
    // and nothing else with it.
    EXPECT_EQ(log.str(), FALLBACK_LINE);
    EXPECT_FALSE(receiver.hasError()) << receiver.errorString();
    EXPECT_EQ(receiver.bufferSize(), SIZE);
    ASSERT_NE(receiver.data(), nullptr);
    // Writing the full size shows that the heap buffer really has the length that bufferSize()
    // reports.
    std::memset(receiver.data(), 0x5A, SIZE);
    // The receiver is still alive here, so the failed attempt must have been undone during
    // construction and not left to the destructor.
    EXPECT_EQ(EmuControl::handedOutForTest(), emu::EmuHandedOut{}) << "the failed attempt left something at the driver";
}

// The cases fail at successive steps, and the later the step, the more there is to undo: when
// registration fails, the descriptor, the segment and its mapping already exist. In OverCapacity
// the driver has 524288 bytes for a request of 1048576, so it refuses without an armed failure.
INSTANTIATE_TEST_SUITE_P(
    Steps, CmemFallback,
    ::testing::Values(FallbackCase{"NoDriver",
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
                      FallbackCase{"RegistrationFails",
                                   [] { EmuControl::failRequestForTest(EmuRequest::CmemSetUaddr, 1); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CmemAllocate, HeapBufferNeverTouchesTheDriverOnRelease)
{
    EmuControl::failRequestForTest(EmuRequest::CmemGet, 1);
    {
        VarekReceiver receiver(SIZE, 0, log);
    }
    // Read after the receiver is destroyed, so a CmemFree sent by its destructor for a heap buffer
    // would appear as a second record.
    const std::vector<emu::EmuRequestRecord> all = EmuControl::requestsForTest();
    ASSERT_EQ(all.size(), 1u) << "only the failed allocation";
    EXPECT_EQ(all[0].request, EmuRequest::CmemGet);
}

// The driver's memory is there before anybody writes to it: both the program's view and the card's
// are fully mapped at once, so the first lap over a ring costs no more than the later ones.
TEST_F(CmemAllocate, SegmentIsResidentInEveryViewBeforeItIsTouched)
{
    const auto segment = ContiguousSegment::allocate(SIZE, "resident");
    ASSERT_NE(segment, nullptr);
    // One entry per mapping of the segment, both fully resident although nothing has been written
    // through data(). Pages mapped on first use would show up as a smaller count.
    EXPECT_EQ(residentBytesOfSegment("resident"), (std::vector<std::uint64_t>{SIZE, SIZE}))
        << "the card's view and the program's mapping";
}

TEST_F(CmemAllocate, SegmentsDoNotOverlap)
{
    const auto first = ContiguousSegment::allocate(SIZE, "a");
    const auto second = ContiguousSegment::allocate(SIZE, "b");
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    // The ranges are half open, so segments that touch are fine, and either one may come first.
    EXPECT_TRUE(first->physicalEnd() <= second->physicalStart() || second->physicalEnd() <= first->physicalStart());
}

}  // namespace
}  // namespace varek
