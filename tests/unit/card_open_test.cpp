// Opening, locking, identifying and closing a card against the emulated
// driver, and the failure paths of card_open with the state they leave.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "card/DriverInterface.h"
#include "emu/EmuConfig.h"
#include "emu/EmuControl.h"
#include "emu/EmuRegisters.h"
#include "card/TavlorCard.h"
#include "tests/unit/expect_card_error.h"

namespace {

using varek::emu::EmuControl;
using varek::emu::EmuRequest;

// The same bit is set in both halves of the word, bit 0 and bit 16. A second lock such as
// 0x00020002 shares neither bit with it, so two cards can hold one each.
constexpr unsigned DMA0_LOCK = 0x00010001;

using varek::test::expect_error;

// Whether one mapping of the process covers [first, end), read from the
// kernel's list of mappings.
bool one_mapping_covers(uintptr_t first, uintptr_t end)
{
    // A line of this list starts with a range such as 7f00-8f00 in hexadecimal without a prefix,
    // so one stream read takes the low end, the dash and the high end. The high end is exclusive.
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        std::istringstream range(line);
        uintptr_t low = 0;
        uintptr_t high = 0;
        char dash = 0;
        range >> std::hex >> low >> dash >> high;
        if (low <= first && first < high) {
            // The mapping that holds the first byte decides alone. A range continued by a separate
            // neighbouring mapping counts as not covered, even though all its bytes could be read.
            return end <= high;
        }
    }
    return false;
}

// A closed card refuses to hand out a register window.
void expect_closed(TavlorCard& card)
{
    expect_error([&] { card.openBackDoor(0); }, CARD_ERR_PARAM, "openBackDoor(): card not open");
}

// msync fails on a page that is not mapped, so its result tells whether one is there without
// touching the memory. The address must be page aligned, as a misaligned one fails too and would
// read as unmapped.
bool page_mapped(uintptr_t address)
{
    return msync(reinterpret_cast<void*>(address), 1, MS_ASYNC) == 0;
}

// Holds two cards so that one can compete with the other for a lock, and ends each test by
// checking that the driver got everything back. A test edits its own copy of the configuration,
// and the edits reach the driver only through apply().
class CardOpenTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The reset comes before the copy is taken, so each test starts from the driver's reset
        // state and not from what an earlier test configured.
        EmuControl::resetForTest();
        config = EmuControl::configForTest();
    }

    void TearDown() override
    {
        // Both cards are closed whether or not the test opened them, so closing a card that is not
        // open must not throw. The check below has to follow both calls, or a card still open
        // would count as a leak.
        card.card_close();
        other.card_close();
        EXPECT_EQ(EmuControl::handedOutForTest(), varek::emu::EmuHandedOut{}) << "the driver still holds something";
    }

    void apply() { EmuControl::configureForTest(config); }

    varek::emu::EmuConfig config;
    TavlorCard card;
    TavlorCard other;
};

TEST_F(CardOpenTest, OpensLocksMapsAndIdentifies)
{
    config.cardType = 711;
    config.gitTag = varek::emu::EmuConfig::tagWord("rel-2.5");
    config.gitCommitNumber = 42;
    config.boardIdTimestamp = 0x2401020304;
    config.numberOfEndpoints = 2;
    apply();

    card.card_open(0, DMA0_LOCK, false);

    // The timestamp 0x2401020304 is split at its low 16 bits: 0x240102 gives 240102, and 0x0304
    // gives 304 without its leading zero. The question marks are escaped because two of them
    // followed by a dash form a trigraph.
    EXPECT_EQ(card.id_string(), "DEZ711-\?\?\?\?-2x0CH-240102-304-GIT:rel-2.5/42");
    EXPECT_EQ(card.card_type(), 711u);
    EXPECT_EQ(card.dma_max_tlp_bytes(), 256);
    for (int bar = 0; bar < 3; ++bar) {
        EXPECT_NE(card.openBackDoor(bar), nullptr) << "BAR" << bar;
    }
    EXPECT_EQ(TavlorCard::reg_read64(card.openBackDoor(2), 0x80), 711u) << "BAR2 shows the card's registers";
    const varek::emu::EmuHandedOut held = EmuControl::handedOutForTest();
    EXPECT_EQ(held.cardDescriptors, 1);
    EXPECT_EQ(held.windowMappings, 3);
    // The mask has two bits set, yet it is one grant: the driver counts the request and not its
    // bits.
    EXPECT_EQ(held.lockGrants, 1);

    card.card_close();
    expect_closed(card);
    EXPECT_EQ(EmuControl::handedOutForTest(), varek::emu::EmuHandedOut{});

    // Asks for the same lock again, so this open also fails if the close above did not release it.
    card.card_open(0, DMA0_LOCK, false);
    EXPECT_NE(card.openBackDoor(0), nullptr) << "a closed card opens again";
}

// One tag and timestamp with the identity string they must give. The other parts of the string are
// the same for all cases.
struct IdentityCase {
    const char* name;
    uint64_t gitTag;
    uint64_t timestamp;
    const char* expected;
};

class CardIdentityTest : public CardOpenTest, public ::testing::WithParamInterface<IdentityCase> {};

TEST_P(CardIdentityTest, ComposesTheIdString)
{
    config.cardType = 712;
    config.gitTag = GetParam().gitTag;
    config.gitCommitNumber = 7;
    config.boardIdTimestamp = GetParam().timestamp;
    config.numberOfEndpoints = 1;
    apply();
    card.card_open(0, 0, false);
    EXPECT_EQ(card.id_string(), GetParam().expected);
}

// Tag bytes are read from the lowest up and end at the first zero. 0x4100 is therefore empty
// although it holds an A higher up, 0x434241 reads ABC, and eight characters fill the word with no
// terminator. The timestamps show that neither half is padded: 0x10000 gives 1-0, and 0xff gives
// 0-ff.
INSTANTIATE_TEST_SUITE_P(Tags, CardIdentityTest,
                         ::testing::Values(IdentityCase{"EmptyTag", 0x4100, 0x2412311159,
                                                        "DEZ712-\?\?\?\?-1x0CH-241231-1159-GIT:/7"},
                                           IdentityCase{"EightCharacters", varek::emu::EmuConfig::tagWord("abcdefgh"),
                                                        0x0000010000, "DEZ712-\?\?\?\?-1x0CH-1-0-GIT:abcdefgh/7"},
                                           IdentityCase{"StopsAtZeroByte", 0x0000000000434241, 0x00000000ff,
                                                        "DEZ712-\?\?\?\?-1x0CH-0-ff-GIT:ABC/7"}),
                         [](const auto& item) { return std::string(item.param.name); });

TEST_F(CardOpenTest, TlpSizeFollowsTheDriver)
{
    // The size is 128 shifted left by the exponent, so 3 gives 128 * 8 = 1024.
    const std::pair<int, int> cases[] = {{0, 128}, {1, 256}, {3, 1024}};
    for (const auto& [exponent, bytes] : cases) {
        config.tlpExponent = exponent;
        apply();
        card.card_open(0, 0, false);
        EXPECT_EQ(card.dma_max_tlp_bytes(), bytes) << "exponent " << exponent;
        card.card_close();
    }
}

TEST_F(CardOpenTest, IgnoredVersionMismatchWarnsAndOpens)
{
    // The version compared is the high byte: 0x0105 is reported as 1, and the low byte 05 does not
    // appear in the message.
    config.regMapVersion = 0x0105;
    apply();
    ::testing::internal::CaptureStderr();
    // The last argument turns the version mismatch from an exception into a warning on stderr, and
    // the card ends up open with its windows mapped.
    card.card_open(0, 0, true);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "### WARNING: Regmap versions of HW (1) and SW (2) do not match\n");
    EXPECT_NE(card.openBackDoor(2), nullptr);
}

struct FailureCase {
    const char* name;
    // Runs before the configuration is applied. It either edits that configuration or arms a
    // refusal in the driver, in which case it leaves its argument alone.
    std::function<void(varek::emu::EmuConfig&)> prepare;
    uint32_t code;
    const char* message;
};

class CardOpenFailureTest : public CardOpenTest, public ::testing::WithParamInterface<FailureCase> {};

// Every failure after the node was opened, but a mapping failure, leaves the
// object closed and the driver holding nothing of it.
TEST_P(CardOpenFailureTest, ThrowsAndLeavesTheObjectClosed)
{
    GetParam().prepare(config);
    apply();
    // The lock is requested in every case, so a failure that comes after the lock was granted
    // would show up as a grant still held.
    expect_error([&] { card.card_open(0, DMA0_LOCK, false); }, GetParam().code, GetParam().message);
    expect_closed(card);
    EXPECT_EQ(EmuControl::handedOutForTest(), varek::emu::EmuHandedOut{});
    // Closing after a failed open must be harmless, since callers may do it in their cleanup.
    card.card_close();

    config = EmuControl::configForTest();
    // Puts back the two settings that the cases change, a version of 2 and one device. Armed
    // refusals need no undoing, as they strike a single call.
    config.regMapVersion = 0x0200;
    config.devices = 1;
    apply();
    card.card_open(0, DMA0_LOCK, false);
    EXPECT_NE(card.openBackDoor(0), nullptr) << "the failure left no lock behind";
}

// The cases follow the open from the missing node through the refused requests to the version
// check. Versions on both sides of 2 are refused, and 0x03FF shows again that only the high byte
// is compared.
INSTANTIATE_TEST_SUITE_P(
    Paths, CardOpenFailureTest,
    ::testing::Values(FailureCase{"MissingNode", [](varek::emu::EmuConfig& c) { c.devices = 0; }, CARD_ERR_OPEN,
                                  "Failed to open /dev/tavlor"},
                      FailureCase{"SetcardFails",
                                  [](varek::emu::EmuConfig&) { EmuControl::failRequestForTest(EmuRequest::SetCard, 1); },
                                  CARD_ERR_IOCTL, "Error from ioctl(SETCARD)"},
                      FailureCase{"GetTlpFails",
                                  [](varek::emu::EmuConfig&) { EmuControl::failRequestForTest(EmuRequest::GetTlp, 1); },
                                  CARD_ERR_IOCTL, "Error from ioctl(GET_TLP)"},
                      FailureCase{"VersionOne", [](varek::emu::EmuConfig& c) { c.regMapVersion = 0x0100; },
                                  CARD_ERR_REGMAP_VERSION, "Regmap versions of HW (1) and SW (2) do not match"},
                      FailureCase{"VersionThree", [](varek::emu::EmuConfig& c) { c.regMapVersion = 0x03FF; },
                                  CARD_ERR_REGMAP_VERSION, "Regmap versions of HW (3) and SW (2) do not match"}),
    [](const auto& item) { return std::string(item.param.name); });

TEST_F(CardOpenTest, HeldLockRefusesAndNamesTheBits)
{
    other.card_open(0, DMA0_LOCK, false);
    expect_error([&] { card.card_open(0, DMA0_LOCK, false); }, CARD_ERR_LOCKED,
                 "Some requested resources locked: 0x10001 (DMA0)");
    expect_closed(card);
    EXPECT_EQ(EmuControl::handedOutForTest().cardDescriptors, 1) << "only the holder's descriptor stays";

    // Asks for bits 0, 1, 2, 16 and 17, of which the other card holds 0 and 16. The message names
    // just that overlap, 0x10001, and not the whole request.
    expect_error([&] { card.card_open(0, 0x00030007, false); }, CARD_ERR_LOCKED,
                 "Some requested resources locked: 0x10001 (DMA0)");
    // The mask overlaps nothing held, so it is granted. The two refused attempts must have left
    // none of their bits locked, or bits 1 and 17 would be taken here.
    card.card_open(0, 0x00020002, false);
    EXPECT_NE(card.openBackDoor(0), nullptr) << "other descriptors stay free";
}

TEST_F(CardOpenTest, MappingFailureKeepsTheCardOpenUntilClosed)
{
    // The second mapping is the one for BAR1, so BAR0 is already mapped when the open fails.
    EmuControl::failRequestForTest(EmuRequest::MmapBar, 2);
    expect_error([&] { card.card_open(0, DMA0_LOCK, false); }, CARD_ERR_MMAP,
                 "Error from mmap for pci_addr = 0xe0010000 and size = 4096");
    EXPECT_NE(card.openBackDoor(0), nullptr) << "BAR0 stays mapped";
    // A null pointer, not an exception, tells an open card with an unmapped window from a closed
    // card, which throws. A caller that catches the mapping error still has to close the card to
    // give back the descriptor, the mapping and the lock.
    EXPECT_EQ(card.openBackDoor(1), nullptr);
    const varek::emu::EmuHandedOut held = EmuControl::handedOutForTest();
    EXPECT_EQ(held.cardDescriptors, 1);
    EXPECT_EQ(held.windowMappings, 1);
    EXPECT_EQ(held.lockGrants, 1);
    card.card_close();
    EXPECT_EQ(EmuControl::handedOutForTest(), varek::emu::EmuHandedOut{});
}

TEST_F(CardOpenTest, FailedLockReleaseStillClosesTheCard)
{
    card.card_open(0, DMA0_LOCK, false);
    EmuControl::failRequestForTest(EmuRequest::ReleaseLock, 1);
    // The error is reported only after the rest of the close is done: the card counts as closed
    // and the driver holds nothing, so the caller need not try again.
    expect_error([&] { card.card_close(); }, CARD_ERR_IOCTL, "Error from ioctl(RELEASELOCK)");
    expect_closed(card);
    EXPECT_EQ(EmuControl::handedOutForTest(), varek::emu::EmuHandedOut{});
}

TEST_F(CardOpenTest, LockQueryLeavesOutOwnLocks)
{
    config.devices = 2;
    apply();
    card.card_open(0, DMA0_LOCK, false);
    other.card_open(0, 0x00020002, false);
    // Together the two cards hold 0x00030003. Each query takes out the asking card's own bits,
    // which leaves the other's.
    EXPECT_EQ(card.get_lock_mask(0), 0x00020002u) << "the other user's lock only";
    EXPECT_EQ(other.get_lock_mask(0), DMA0_LOCK);

    TavlorCard closed;
    // A card that is not open has no locks of its own to leave out, so it sees both. The query
    // opens a node just for itself and does not open the card.
    EXPECT_EQ(closed.get_lock_mask(0), 0x00030003u);
    EXPECT_EQ(closed.get_lock_mask(1), 0u);
    expect_closed(closed);
    EXPECT_EQ(EmuControl::handedOutForTest().cardDescriptors, 2) << "the query's node is closed again";

    // Two devices have the numbers 0 and 1, so 2 is the first without a node.
    expect_error([&] { closed.get_lock_mask(2); }, CARD_ERR_OPEN, "Failed to open /dev/dez2");
    EmuControl::failRequestForTest(EmuRequest::GetLock, 1);
    expect_error([&] { closed.get_lock_mask(1); }, CARD_ERR_IOCTL, "Error from ioctl(GETLOCK)");
    EmuControl::failRequestForTest(EmuRequest::SetCard, 1);
    expect_error([&] { closed.get_lock_mask(1); }, CARD_ERR_IOCTL, "Error from ioctl(SETCARD)");
    // The refused queries had already opened their node, so this shows that it is closed on the
    // error path too.
    EXPECT_EQ(EmuControl::handedOutForTest().cardDescriptors, 2);
}

TEST_F(CardOpenTest, EnumeratesDevicesAndCards)
{
    config.devices = 4;
    // Endpoint 0 marks the start of a card, so four devices with endpoints 0, 1, 0, 1 make two
    // cards.
    config.endpoints[0] = 0;
    config.endpoints[1] = 1;
    config.endpoints[2] = 0;
    config.endpoints[3] = 1;
    apply();
    EXPECT_EQ(TavlorCard::number_of_devices(), 4);
    EXPECT_EQ(TavlorCard::number_of_cards(), 2);
    const device_table_t table = TavlorCard::device_list();
    EXPECT_EQ(table.count, 4u);
    EXPECT_EQ(table.entries[3].present, 1u);
    EXPECT_EQ(table.entries[3].endpoint, 1u);
    EXPECT_EQ(table.entries[4].present, 0u);
    // Card 1 starts at device 2, its endpoint 0. Card 2 does not exist and gives -1, as does a
    // negative number.
    const std::pair<int, int> cards[] = {{0, 0}, {1, 2}, {2, -1}, {-1, -1}};
    for (const auto& [number, device] : cards) {
        EXPECT_EQ(TavlorCard::card_to_device_number(number), device) << "card " << number;
    }
}

TEST_F(CardOpenTest, EnumerationWithoutDriver)
{
    config.devices = 0;
    apply();
    EXPECT_EQ(TavlorCard::number_of_devices(), 0);
    EXPECT_EQ(TavlorCard::number_of_cards(), 0);
    // Card 0 maps to device 0 even with no device present, so this result does not prove that the
    // card exists.
    EXPECT_EQ(TavlorCard::card_to_device_number(0), 0);
    EXPECT_EQ(TavlorCard::card_to_device_number(-1), -1);
    // The counts report 0 when there is no driver, while the table throws: a caller that needs the
    // reason has to ask for the table.
    expect_error([] { TavlorCard::device_list(); }, CARD_ERR_OPEN, "Failed to open /dev/dez0");
}

TEST_F(CardOpenTest, EnumerationWithFailingRequest)
{
    EmuControl::failRequestForTest(EmuRequest::GetCards, 1);
    EXPECT_EQ(TavlorCard::number_of_devices(), 0);
    // A refusal is used up by the call it strikes, so it is armed again before each one.
    EmuControl::failRequestForTest(EmuRequest::GetCards, 1);
    expect_error([] { TavlorCard::device_list(); }, CARD_ERR_IOCTL, "Error from ioctl(GETCARDS)");
    EmuControl::failRequestForTest(EmuRequest::GetCards, 1);
    EXPECT_EQ(TavlorCard::number_of_cards(), 0);
}

// A register window whose bus address is not page aligned starts inside the
// page the driver maps from. Its mapping must reach the window's last byte,
// and unmapping it must take back exactly that mapping: not the page after it,
// which belongs to someone else.
TEST_F(CardOpenTest, UnalignedWindowIsMappedWholeAndUnmappedAlone)
{
    apply();
    card.card_open(0, 0, false);
    // A descriptor of the test's own, used to ask the driver for the bus address of BAR2. It is
    // closed before the windows are mapped, so it does not stay in the driver's count.
    const int fd = open("/dev/tavlor", O_RDWR);
    ASSERT_GE(fd, 0);
    card_setup_t setup{};
    setup.card_number = 0;
    ASSERT_EQ(ioctl(fd, varek::card_driver::SETCARD, &setup), 0);
    close(fd);
    const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    constexpr unsigned long WINDOW = 4096;
    // With 4096-byte pages, 0x100 leaves 256 bytes of the window on the second page, and page - 8
    // leaves all but its first 8 bytes there.
    for (const uintptr_t offset : {uintptr_t{0x100}, page - 8}) {
        SCOPED_TRACE("window at page offset " + std::to_string(offset));
        const uintptr_t window = card.map_memory_bar(setup.bar2_address + offset, WINDOW);
        // The returned address points at the window itself and not at the start of its page. The
        // same address and size go back to unmap_memory_bar, which has to find the page start and
        // length again.
        ASSERT_EQ(window % page, offset);
        const uintptr_t first = window - offset;
        // Rounds the window's end up to a page: at offset 0x100 it ends 4352 bytes after the page
        // start, so the mapping must span 8192 bytes.
        const uintptr_t end = (window + WINDOW + page - 1) / page * page;
        EXPECT_TRUE(one_mapping_covers(first, end)) << "the window's last bytes lie outside its mapping";
        // Puts a page right behind the mapping, unless something is there already, in which case
        // the call fails instead of replacing it. Either way there is a page that an unmap of one
        // page too many would remove.
        void* guard = mmap(reinterpret_cast<void*>(end), page, PROT_READ,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        card.unmap_memory_bar(window, WINDOW);
        EXPECT_TRUE(page_mapped(end)) << "the page after the window was unmapped with it";
        EXPECT_FALSE(page_mapped(first)) << "the window's mapping is still there";
        // Removes the page only if it is the test's own. Otherwise the page at that address
        // belongs to another mapping and must stay.
        if (guard == reinterpret_cast<void*>(end)) {
            munmap(guard, page);
        }
    }
}

// A card whose three windows all sit off a page start opens, reaches the last
// register word of each window and closes without leaving a mapping behind.
TEST_F(CardOpenTest, CardWithUnalignedWindowsReachesEveryRegister)
{
    config.windowOffset = 0x340;
    config.cardType = 711;
    apply();
    card.card_open(0, DMA0_LOCK, false);
    EXPECT_EQ(card.card_type(), 711u) << "BAR2 read at the window's offset";
    const uint64_t sizes[] = {BAR0_SIZE, BAR1_SIZE, BAR2_SIZE};
    for (unsigned bar = 0; bar < 3; ++bar) {
        SCOPED_TRACE("BAR" + std::to_string(bar));
        EXPECT_EQ(reinterpret_cast<uintptr_t>(card.openBackDoor(static_cast<int>(bar))) % 4096, 0x340u);
        // Registers are read as 64-bit words, so the last one starts 8 bytes before the window's
        // end.
        const uint64_t last = sizes[bar] - 8;
        // The value differs per window, 0x5A00 to 0x5A02, so a read that lands in the wrong window
        // fails as well as one at the wrong offset.
        EmuControl::pokeForTest(0, bar, last, 0x5A00 + bar);
        EXPECT_EQ(TavlorCard::reg_read64(card.openBackDoor(static_cast<int>(bar)), last), 0x5A00u + bar);
    }
    card.card_close();
    EXPECT_EQ(EmuControl::handedOutForTest().windowMappings, 0);
}

}  // namespace
