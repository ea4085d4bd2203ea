// Ring memory from the contiguous-memory driver: the segment with its physical range and name,
// released by handle; and the receivers' fallback to the heap for every failing step, with nothing
// left behind at the driver.

#include "ring/ContiguousSegment.h"
#include "receivers/VarekReceiver.h"

#include "emu/EmuConfig.h"
#include "emu/EmuControl.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace varek {
namespace {

using varek::emu::EmuControl;
using varek::emu::EmuRequest;

// One MiB, a whole number of pages. Half (524288) and a quarter (262144) of it also fall on page
// boundaries with 4096-byte pages, which the offsets in the mapping tests rely on.
constexpr std::uint64_t SIZE = 1 << 20;
// Compared with the complete log, newline included, so a second line or any other output fails the
// test as well as a changed wording.
constexpr const char* FALLBACK_LINE =
    "VarekReceiver: No buffer allocation from /dev/cmem_rcc; now allocating on heap\n";

// Bytes of [data, data + size) that are resident, from the kernel's own count.
std::uint64_t residentBytes(const char* data, std::uint64_t size)
{
    const std::uint64_t page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    // One byte per page, rounded up because mincore writes an entry for a partly covered page too:
    // with 4096-byte pages, 4097 bytes need two entries.
    std::vector<unsigned char> pages((size + page - 1) / page);
    // mincore wants a page-aligned start and a mapped range. On failure the count is 0, which
    // cannot equal the size a caller expects.
    if (mincore(const_cast<char*>(data), size, pages.data()) != 0) {
        return 0;
    }
    std::uint64_t resident = 0;
    for (const unsigned char state : pages) {
        // Bit 0 is the resident flag; the other bits are masked off. Whole pages are added, so the
        // sum can equal the size exactly just when the size is a multiple of the page.
        resident += (state & 1) != 0 ? page : 0;
    }
    return resident;
}

// Copies the matching records in the order they were logged, so index 0 is the earliest request of
// that kind.
std::vector<varek::emu::EmuRequestRecord> requestsOf(EmuRequest request)
{
    std::vector<varek::emu::EmuRequestRecord> found;
    for (const varek::emu::EmuRequestRecord& record : EmuControl::requestsForTest()) {
        if (record.request == request) {
            found.push_back(record);
        }
    }
    return found;
}

// Every test here, and in the suites derived from this fixture, must give back its descriptors,
// segments and mappings before its body ends, because TearDown compares what is still handed out
// with an empty record.
class CmemAllocate : public ::testing::Test {
protected:
    // The emulator is reached through static calls, so its state outlives a test. Cases that
    // change the configuration or make a request fail do not undo it themselves and depend on this
    // reset.
    void SetUp() override { EmuControl::resetForTest(); }
    void TearDown() override { EXPECT_EQ(EmuControl::handedOutForTest(), varek::emu::EmuHandedOut{}); }

    // A segment of SIZE bytes straight from the driver's node, as a program that maps it would ask.
    static void getSegment(int& fd, CmemRequest& request)
    {
        fd = open(CMEM_DEVICE, O_RDWR);
        ASSERT_GE(fd, 0);
        request.size = SIZE;
        request.word40 = 4;
        ASSERT_EQ(ioctl(fd, CMEM_RCC_GET, &request), 0);
    }

    // A fixture member, so it is still alive when receivers local to a test body are destroyed.
    std::ostringstream log;
};

TEST_F(CmemAllocate, SegmentFromTheDriverIsReleasedByItsHandle)
{
    // Kept outside the inner scope, since the segment is already gone when the free request is
    // compared with it.
    std::uint32_t handle = 0;
    {
        const std::unique_ptr<ContiguousSegment> segment = ContiguousSegment::allocate(SIZE, "VarekReceiver3");
        ASSERT_NE(segment, nullptr);
        EXPECT_EQ(segment->size(), SIZE);
        EXPECT_NE(segment->physicalStart(), 0u);
        EXPECT_EQ(segment->physicalStart() % 4096, 0u);
        // The end is exclusive: it is the address one past the last byte.
        EXPECT_EQ(segment->physicalEnd(), segment->physicalStart() + SIZE);
        EXPECT_EQ(EmuControl::segmentNamesForTest(), std::vector<std::string>{"VarekReceiver3"});
        const std::vector<varek::emu::EmuRequestRecord> get = requestsOf(EmuRequest::CmemGet);
        ASSERT_EQ(get.size(), 1u);
        EXPECT_EQ(get[0].argument, SIZE) << "one request for the whole size";
        EXPECT_EQ(requestsOf(EmuRequest::CmemSetUaddr).size(), 1u);
        // Taken while the segment is alive. The same three counts have to be back at zero by
        // TearDown, which shows that the destructor released them.
        const varek::emu::EmuHandedOut held = EmuControl::handedOutForTest();
        EXPECT_EQ(held.cmemDescriptors, 1);
        EXPECT_EQ(held.segments, 1);
        EXPECT_EQ(held.segmentMappings, 1);
        // Touching the first and the last byte shows that the mapping is writable and reaches the
        // full size.
        segment->data()[0] = 'a';
        segment->data()[SIZE - 1] = 'z';
        handle = segment->handle();
    }
    // Read after the scope closed, so the destructor's free is in the log.
    const std::vector<varek::emu::EmuRequestRecord> freed = requestsOf(EmuRequest::CmemFree);
    ASSERT_EQ(freed.size(), 1u);
    EXPECT_EQ(freed[0].argument, handle) << "freed with the handle the driver gave";
    EXPECT_EQ(freed[0].result, 0);
}

TEST_F(CmemAllocate, ReceiversNameTheirSegmentsAfterTheirId)
{
    {
        VarekReceiver first(SIZE, 0, log);
        VarekReceiver second(SIZE, 1, log);
        // A negative id leaves the number off the name, whereas 0 is a real id and gives
        // "VarekReceiver0".
        VarekReceiver unnumbered(SIZE, -1, log);
        EXPECT_EQ(log.str(), "") << "no fallback while the driver gives memory";
        EXPECT_EQ(EmuControl::segmentNamesForTest(),
                  (std::vector<std::string>{"VarekReceiver0", "VarekReceiver1", "VarekReceiver"}));
        EXPECT_EQ(EmuControl::handedOutForTest().segments, 3);
        // The cast matters where char is signed: a byte of 0xFF would otherwise compare as -1, not
        // 255.
        EXPECT_EQ(static_cast<unsigned char>(first.data()[SIZE - 1]), 0xFF) << "driver memory is filled too";
    }
    EXPECT_EQ(requestsOf(EmuRequest::CmemFree).size(), 3u);
}

struct FallbackCase {
    const char* name;
    // Runs in the test body, after SetUp's reset, which would otherwise wipe out the failure it
    // arranges.
    std::function<void()> prepare;
};

class CmemFallback : public CmemAllocate, public ::testing::WithParamInterface<FallbackCase> {};

// Whatever step fails, the receiver gets heap memory, says so once, stays healthy, and the driver
// is left holding nothing of it.
TEST_P(CmemFallback, FallsBackToTheHeapAndReleasesTheDriver)
{
    // Has to come before the receiver is built, because the constructor is what asks the driver
    // for memory.
    GetParam().prepare();
    VarekReceiver receiver(SIZE, 3, log);
    EXPECT_EQ(log.str(), FALLBACK_LINE);
    EXPECT_FALSE(receiver.hasError()) << receiver.errorString();
    EXPECT_EQ(receiver.bufferSize(), SIZE);
    ASSERT_NE(receiver.data(), nullptr);
    // Writes the full length, so a heap buffer shorter than bufferSize() reports has a chance to
    // show itself.
    std::memset(receiver.data(), 0x5A, SIZE);
    // Checked while the receiver still lives, so the clean-up is credited to the failed attempt
    // and not to the receiver's destructor.
    EXPECT_EQ(EmuControl::handedOutForTest(), varek::emu::EmuHandedOut{}) << "the failed attempt left something at the driver";
}

// The later a step fails, the more there is to undo: a failed open leaves nothing behind, while a
// failed registration comes when descriptor, segment and mapping are all held.
INSTANTIATE_TEST_SUITE_P(
    Steps, CmemFallback,
    ::testing::Values(FallbackCase{"NoDriver",
                                   [] {
                                       varek::emu::EmuConfig config = EmuControl::configForTest();
                                       config.cmemPresent = false;
                                       EmuControl::configureForTest(config);
                                   }},
                      FallbackCase{"OpenFails", [] { EmuControl::failRequestForTest(EmuRequest::OpenCmem, 1); }},
                      FallbackCase{"AllocationFails", [] { EmuControl::failRequestForTest(EmuRequest::CmemGet, 1); }},
                      FallbackCase{"OverCapacity",
                                   [] {
                                       varek::emu::EmuConfig config = EmuControl::configForTest();
                                       // Capacity is 524288 bytes against a request for 1048576,
                                       // so the driver is present and opens but cannot serve the
                                       // size.
                                       config.cmemCapacity = SIZE / 2;
                                       EmuControl::configureForTest(config);
                                   }},
                      FallbackCase{"MappingFails", [] { EmuControl::failRequestForTest(EmuRequest::MmapCmem, 1); }},
                      FallbackCase{"RegistrationFails",
                                   [] { EmuControl::failRequestForTest(EmuRequest::CmemSetUaddr, 1); }}),
    [](const auto& item) { return std::string(item.param.name); });

TEST_F(CmemAllocate, HeapBufferNeverTouchesTheDriverOnRelease)
{
    EmuControl::failRequestForTest(EmuRequest::CmemGet, 1);
    {
        VarekReceiver receiver(SIZE, 0, log);
    }
    // Read after the receiver is destroyed, so a free sent by mistake for the heap buffer would
    // appear as a second record.
    const std::vector<varek::emu::EmuRequestRecord> all = EmuControl::requestsForTest();
    ASSERT_EQ(all.size(), 1u) << "only the failed allocation";
    EXPECT_EQ(all[0].request, EmuRequest::CmemGet);
}

// The driver's memory is there before anybody writes to it: the program's mapping, which is also
// what the card writes into, is fully resident at once, so the first lap over a ring costs no more
// than the later ones.
TEST_F(CmemAllocate, SegmentIsResidentInEveryViewBeforeItIsTouched)
{
    const auto segment = ContiguousSegment::allocate(SIZE, "resident");
    ASSERT_NE(segment, nullptr);
    // Must stay ahead of any write through data(), since writing would itself bring pages in and
    // hide a lazily filled mapping.
    EXPECT_EQ(residentBytes(segment->data(), segment->size()), SIZE) << "the program's mapping";
}

// As with a driver, a mapping is the segment's memory until it is unmapped, even once the segment
// is freed; and every mapping of a segment shows the same bytes.
TEST_F(CmemAllocate, MappingsShareTheSegmentAndOutliveItsFree)
{
    int fd = -1;
    CmemRequest request;
    ASSERT_NO_FATAL_FAILURE(getSegment(fd, request));
    // The driver's mmap takes the physical address as its file offset, so a part of the segment is
    // chosen by adding to it.
    const auto physical = static_cast<off_t>(request.physicalAddress);
    void* first = mmap(nullptr, SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, physical);
    void* second = mmap(nullptr, SIZE / 2, PROT_READ | PROT_WRITE, MAP_SHARED, fd, physical + SIZE / 2);
    ASSERT_NE(first, MAP_FAILED);
    ASSERT_NE(second, MAP_FAILED);
    // Byte 524289 of the first mapping is byte 1 of the second, which begins at 524288.
    static_cast<char*>(first)[SIZE / 2 + 1] = 'x';
    EXPECT_EQ(static_cast<char*>(second)[1], 'x') << "the second mapping starts half way into the segment";
    ASSERT_EQ(ioctl(fd, CMEM_RCC_FREE, &request.handle), 0);
    EXPECT_EQ(EmuControl::handedOutForTest().segments, 0);
    EXPECT_EQ(EmuControl::handedOutForTest().segmentMappings, 2) << "the free took no mapping with it";
    // Written after the free: byte 1048575 here is byte 524287 of the second mapping, the last one
    // of both.
    static_cast<char*>(first)[SIZE - 1] = 'y';
    EXPECT_EQ(static_cast<char*>(second)[SIZE / 2 - 1], 'y') << "the memory stays while it is mapped";
    EXPECT_EQ(munmap(first, SIZE), 0);
    EXPECT_EQ(munmap(second, SIZE / 2), 0);
    close(fd);
}

// Which address a case hands to mmap: null, a separate range that is already occupied, or the
// place where the first mapping shows the requested offset.
enum class Place { Anywhere, Reserved, OwnAddress };

struct MapCase {
    const char* name;
    // Counted from the start of the segment; the test adds the physical address.
    std::uint64_t offset;
    std::uint64_t length;
    // Combined with MAP_SHARED; 0 leaves the choice of address to the driver.
    int fixedFlag;
    Place place;
    bool mapped;
};

class CmemMap : public CmemAllocate, public ::testing::WithParamInterface<MapCase> {};

// A mapping can only be the segment's memory where it lies: a fixed address elsewhere is refused
// rather than honoured with other memory, and the range must start on a page and stay inside the
// segment. A refusal counts no mapping and leaves whatever was at the fixed address in place.
TEST_P(CmemMap, MapsOnlyTheSegmentsOwnMemory)
{
    const MapCase& c = GetParam();
    const std::uint64_t page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    int fd = -1;
    CmemRequest request;
    ASSERT_NO_FATAL_FAILURE(getSegment(fd, request));
    const auto physical = static_cast<off_t>(request.physicalAddress);
    char* const whole = static_cast<char*>(mmap(nullptr, SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, physical));
    ASSERT_NE(whole, MAP_FAILED);
    // An occupied range that is not the segment's. A MAP_FIXED request honoured there would
    // replace it without notice.
    void* const reserved = mmap(nullptr, SIZE, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(reserved, MAP_FAILED);
    void* const address = c.place == Place::Reserved     ? reserved
                          : c.place == Place::OwnAddress ? whole + c.offset
                                                         : nullptr;
    const int flags = MAP_SHARED | c.fixedFlag;
    // Written before the request, so that the check near the end can tell whether the first
    // mapping still shows the same memory. The remainder keeps the index inside the segment.
    whole[c.offset % SIZE] = 'm';

    // Cleared so that an EINVAL left by an earlier call cannot pass for this one's.
    errno = 0;
    void* const mapping =
        mmap(address, c.length, PROT_READ | PROT_WRITE, flags, fd, physical + static_cast<off_t>(c.offset));
    if (c.mapped) {
        // The second mapping lands on the first one's address, not on a new one: offset 524288
        // gives whole + 524288.
        ASSERT_EQ(mapping, whole + c.offset) << "a mapping is the segment's memory at the offset";
        EXPECT_EQ(EmuControl::handedOutForTest().segmentMappings, 2);
        // The two mappings overlap, yet the range must survive this call, as the marker is read
        // through the first mapping afterwards. The driver counts mappings and gives back one.
        EXPECT_EQ(munmap(mapping, c.length), 0);
        EXPECT_EQ(EmuControl::handedOutForTest().segmentMappings, 1) << "one munmap gave back both mappings";
    } else {
        EXPECT_EQ(mapping, MAP_FAILED);
        // Every refusal has this one code, even the no-replace case, where a plain kernel mapping
        // onto an occupied range reports EEXIST.
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(EmuControl::handedOutForTest().segmentMappings, 1) << "a refused mapping was counted";
    }
    unsigned char state = 0;
    // The range is PROT_NONE and cannot be read, so mincore is asked instead: it fails for
    // unmapped pages. The residency it reports is not used.
    EXPECT_EQ(mincore(reserved, page, &state), 0) << "the reserved range at the fixed address went away";
    EXPECT_EQ(whole[c.offset % SIZE], 'm');
    EXPECT_EQ(munmap(reserved, SIZE), 0);
    EXPECT_EQ(munmap(whole, SIZE), 0);
    EXPECT_EQ(ioctl(fd, CMEM_RCC_FREE, &request.handle), 0);
    close(fd);
}

// SecondHalf ends exactly at 524288 + 524288 = 1048576 and is accepted; PastTheEnd would reach
// 1572864. OffsetInsideAPage fits by length, so its start alone gets it refused.
INSTANTIATE_TEST_SUITE_P(
    Requests, CmemMap,
    ::testing::Values(MapCase{"SecondHalf", SIZE / 2, SIZE / 2, 0, Place::Anywhere, true},
                      MapCase{"SameRangeAgain", 0, SIZE, 0, Place::Anywhere, true},
                      MapCase{"FixedAtItsOwnAddress", SIZE / 4, SIZE / 4, MAP_FIXED, Place::OwnAddress, true},
                      MapCase{"FixedElsewhere", 0, SIZE, MAP_FIXED, Place::Reserved, false},
                      MapCase{"FixedNoReplaceElsewhere", 0, SIZE, MAP_FIXED_NOREPLACE, Place::Reserved, false},
                      MapCase{"OffsetInsideAPage", 8, SIZE / 2, 0, Place::Anywhere, false},
                      MapCase{"EmptyRange", 0, 0, 0, Place::Anywhere, false},
                      MapCase{"PastTheEnd", SIZE / 2, SIZE, 0, Place::Anywhere, false}),
    [](const auto& item) { return std::string(item.param.name); });

TEST_F(CmemAllocate, SegmentsDoNotOverlap)
{
    const auto first = ContiguousSegment::allocate(SIZE, "a");
    const auto second = ContiguousSegment::allocate(SIZE, "b");
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    // Ends are exclusive, so segments that touch pass, and either one may lie lower. Both are held
    // at once, otherwise the second could reuse the first one's range.
    EXPECT_TRUE(first->physicalEnd() <= second->physicalStart() || second->physicalEnd() <= first->physicalStart());
}

}  // namespace
}  // namespace varek
