#include "card/TavlorCard.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <sstream>

#include "card/DriverInterface.h"

namespace {

using namespace varek::card_driver;

constexpr const char* CARD_NODE = "/dev/tavlor";
constexpr const char* FIRST_DEVICE_NODE = "/dev/dez0";

constexpr uint64_t REG_MAP_VERSION = 0x0000;
constexpr uint64_t BOARD_ID_TIMESTAMP = 0x0010;
constexpr uint64_t GIT_TAG = 0x0030;
constexpr uint64_t GIT_COMMIT_NUMBER = 0x0040;
constexpr uint64_t CARD_TYPE = 0x0080;
constexpr uint64_t NUMBER_OF_PCIE_ENDPOINTS = 0x00A0;

// GET_TLP yields an exponent on this base: 0 means 128 bytes, 1 means 256, and 23 gives 2^30, the
// largest power of two an int holds.
constexpr int TLP_BASE_BYTES = 128;
// Larger exponents would overflow the TLP size; no card comes near them.
constexpr int MAX_TLP_EXPONENT = 23;
constexpr long FALLBACK_PAGE_SIZE = 65536;

constexpr const char* LOCKBIT2STR[32] = {"DMA0", "DMA1", "I2C",  "FLASH", "ELINK", "---",  "---",  "---",
                                         "---",  "---",  "---",  "---",   "---",   "---",  "---",  "---",
                                         "DMA0", "DMA1", "DMA2", "DMA3",  "DMA4",  "DMA5", "DMA6", "DMA7",
                                         "---",  "---",  "---",  "---",   "---",   "---",  "---",  "---"};

constexpr const char* FIRMW_STR[14] = {"STREAM", "PIXEL",   "STRIP",  "TIMING", "LOOPBACK", "EMULATOR", "TRIGGER",
                                       "CALIB",  "MONITOR", "BRIDGE", "MERGER", "SPLITTER", "TEST",     "CUSTOM"};
constexpr uint32_t FIRMW_STR_COUNT = 14;

// Set by the watchdog handler, cleared and polled by the timed waits.
std::atomic<int> m_timeout{0};
// A signal handler may use an atomic only if it is lock-free; otherwise it could wait for a lock
// held by the code it interrupted.
static_assert(std::atomic<int>::is_always_lock_free);

std::string hex(uint64_t value)
{
    std::ostringstream text;
    text << std::hex << value;
    return text.str();
}

long page_size()
{
    const long size = sysconf(_SC_PAGESIZE);
    return size == -1 ? FALLBACK_PAGE_SIZE : size;
}

// Unpacks up to eight characters, lowest byte first, and stops at a zero byte: 0x312E32 gives
// "2.1", and 0 gives an empty string.
std::string git_tag_text(uint64_t word)
{
    std::string tag;
    for (int i = 0; i < 8; ++i) {
        const char c = static_cast<char>((word >> (8 * i)) & 0xFF);
        if (c == 0) {
            break;
        }
        tag += c;
    }
    return tag;
}

void install_watchdog_handler()
{
    struct sigaction action {};
    action.sa_handler = TavlorCard::watchdogtimer_handler;
    sigemptyset(&action.sa_mask);
    // Without SA_RESTART, a blocking call interrupted by the signal can return with EINTR instead
    // of resuming.
    action.sa_flags = 0;
    sigaction(SIGVTALRM, &action, nullptr);
}

}  // namespace

std::atomic<int> TavlorCard::m_cardsOpen{0};

TavlorCard::TavlorCard()
    : m_fd(-1)
    , m_cardNumber(-1)
    , m_maxTlpBytes(256)
    , m_cardType(0)
    , m_firmwareType(99)
    , m_lockMask(0)
    , m_lockTag(0)
    , m_bar0Base(0)
    , m_bar1Base(0)
    , m_bar2Base(0)
{
}

TavlorCard::~TavlorCard()
{
    if (m_fd != -1) {
        try {
            card_close();
        } catch (const TavlorException&) {
            // A destructor has no one to report to; the driver releases what is
            // left when the process ends.
        }
    }
}

// Runs in signal context, so it does no more than set the flag. Relaxed order is enough because no
// other data is handed over with it.
void TavlorCard::watchdogtimer_handler(int /*signal*/)
{
    m_timeout.store(1, std::memory_order_relaxed);
}

// Belongs before the timer is armed; called later, it could wipe out an expiry that has already
// happened.
void TavlorCard::watchdog_clear()
{
    m_timeout.store(0, std::memory_order_relaxed);
}

bool TavlorCard::watchdog_expired()
{
    return m_timeout.load(std::memory_order_relaxed) != 0;
}

void TavlorCard::issue(unsigned long request, void* argument, const char* name)
{
    if (ioctl(m_fd, request, argument) < 0) {
        throw TavlorException(CARD_ERR_IOCTL, std::string("Error from ioctl(") + name + ")");
    }
}

// Undoes a card_open that has already counted the card. The decrement matches the increment there,
// so this must not run when open itself failed.
void TavlorCard::release_after_failed_open(bool windows_mapped)
{
    if (windows_mapped) {
        unmap_windows();
    }
    close(m_fd);
    m_fd = -1;
    --m_cardsOpen;
}

// A base of 0 means not mapped. Each base is cleared once its window is gone, so a later call does
// not unmap that range twice.
void TavlorCard::unmap_windows()
{
    const uint64_t bases[] = {m_bar0Base, m_bar1Base, m_bar2Base};
    const unsigned long sizes[] = {BAR0_SIZE, BAR1_SIZE, BAR2_SIZE};
    uint64_t* members[] = {&m_bar0Base, &m_bar1Base, &m_bar2Base};
    for (int i = 0; i < 3; ++i) {
        if (bases[i] != 0) {
            unmap_memory_bar(bases[i], sizes[i]);
            *members[i] = 0;
        }
    }
}

// The order matters: SETCARD requests the locks and returns the bus addresses, the windows are
// mapped from those, and the version check comes before the identity registers are interpreted.
// With ignore_version a mismatch is just a warning on stderr.
void TavlorCard::card_open(int card_number, unsigned lock_mask, bool ignore_version)
{
    // Opening an open object again would lose its descriptor and windows.
    card_close();
    if (m_cardsOpen.load() == 0) {
        install_watchdog_handler();
    }
    m_fd = open(CARD_NODE, O_RDWR);
    if (m_fd < 0) {
        m_fd = -1;
        throw TavlorException(CARD_ERR_OPEN, std::string("Failed to open ") + CARD_NODE);
    }
    ++m_cardsOpen;

    card_setup_t setup{};
    setup.card_number = static_cast<uint32_t>(card_number);
    setup.lock_mask = lock_mask;
    if (ioctl(m_fd, SETCARD, &setup) < 0) {
        release_after_failed_open(false);
        throw TavlorException(CARD_ERR_IOCTL, "Error from ioctl(SETCARD)");
    }
    // A lock conflict does not fail the ioctl; it arrives in lock_error, so both results need a
    // test.
    if (setup.lock_error != 0) {
        const uint32_t locked = setup.lock_error;
        release_after_failed_open(false);
        throw TavlorException(CARD_ERR_LOCKED, "Some requested resources locked: 0x" + hex(locked) + " (" +
                                                   lockbits2string(locked) + ")");
    }
    m_lockTag = setup.lock_tag;
    m_lockMask = lock_mask;
    m_cardNumber = card_number;

    m_bar0Base = map_memory_bar(setup.bar0_address, BAR0_SIZE);
    m_bar1Base = map_memory_bar(setup.bar1_address, BAR1_SIZE);
    m_bar2Base = map_memory_bar(setup.bar2_address, BAR2_SIZE);

    int tlp_exponent = 0;
    if (ioctl(m_fd, GET_TLP, &tlp_exponent) < 0 || tlp_exponent < 0 || tlp_exponent > MAX_TLP_EXPONENT) {
        release_after_failed_open(true);
        throw TavlorException(CARD_ERR_IOCTL, "Error from ioctl(GET_TLP)");
    }
    m_maxTlpBytes = TLP_BASE_BYTES << tlp_exponent;

    // The major version is the second byte: 0x0200 gives 2. A different low byte passes the check.
    const unsigned long hw = (reg_read64(bar2_ptr(), REG_MAP_VERSION) >> 8) & 0xFF;
    if (hw != REGMAP_VERSION_SUPPORTED) {
        if (!ignore_version) {
            release_after_failed_open(true);
            throw TavlorException(CARD_ERR_REGMAP_VERSION, "Regmap versions of HW (" + std::to_string(hw) +
                                                               ") and SW (" + std::to_string(REGMAP_VERSION_SUPPORTED) +
                                                               ") do not match");
        }
        std::fprintf(stderr, "### WARNING: Regmap versions of HW (%lu) and SW (%lu) do not match\n", hw,
                     static_cast<unsigned long>(REGMAP_VERSION_SUPPORTED));
    }

    m_cardType = static_cast<uint32_t>(reg_read64(bar2_ptr(), CARD_TYPE));
    // The timestamp is BCD, so hexadecimal output shows its digits as they read: low bits 0x1230
    // print as 1230.
    const uint64_t timestamp = reg_read64(bar2_ptr(), BOARD_ID_TIMESTAMP);
    m_idString = "DEZ" + std::to_string(m_cardType) + "-" + firmware_type_string() + "-" +
                 std::to_string(reg_read64(bar2_ptr(), NUMBER_OF_PCIE_ENDPOINTS)) + "x0CH-" + hex(timestamp >> 16) +
                 "-" + hex(timestamp & 0xFFFF) + "-GIT:" + git_tag_text(reg_read64(bar2_ptr(), GIT_TAG)) + "/" +
                 std::to_string(reg_read64(bar2_ptr(), GIT_COMMIT_NUMBER));
}

// Does nothing on a closed object, so it may be called twice. A refused release is remembered and
// thrown at the end, when the object is already closed.
void TavlorCard::card_close()
{
    if (m_fd < 0) {
        return;
    }
    --m_cardsOpen;
    lock_release_t release{static_cast<uint32_t>(m_cardNumber), m_lockTag};
    const bool released = ioctl(m_fd, RELEASELOCK, &release) == 0;
    // The windows and the descriptor go back even when the driver refused the release: closing the
    // descriptor is what frees its locks at last.
    unmap_windows();
    close(m_fd);
    m_fd = -1;
    if (!released) {
        throw TavlorException(CARD_ERR_IOCTL, "Error from ioctl(RELEASELOCK)");
    }
}

// Uses the object's descriptor when there is one; otherwise opens the device node for this one
// query, requesting no locks and leaving m_cardsOpen alone.
uint32_t TavlorCard::get_lock_mask(int device)
{
    bool opened_here = false;
    if (m_fd < 0) {
        const std::string node = "/dev/dez" + std::to_string(device);
        m_fd = open(node.c_str(), O_RDWR);
        if (m_fd < 0) {
            m_fd = -1;
            throw TavlorException(CARD_ERR_OPEN, "Failed to open " + node);
        }
        opened_here = true;
        card_setup_t setup{};
        setup.card_number = static_cast<uint32_t>(device);
        setup.lock_mask = 0;
        if (ioctl(m_fd, SETCARD, &setup) < 0) {
            close(m_fd);
            m_fd = -1;
            throw TavlorException(CARD_ERR_IOCTL, "Error from ioctl(SETCARD)");
        }
    }
    // The device number goes in, and the driver overwrites it with the lock bits.
    uint32_t bits = static_cast<uint32_t>(device);
    if (ioctl(m_fd, GETLOCK, &bits) < 0) {
        if (opened_here) {
            close(m_fd);
            m_fd = -1;
        }
        throw TavlorException(CARD_ERR_IOCTL, "Error from ioctl(GETLOCK)");
    }
    if (device == m_cardNumber) {
        bits ^= m_lockMask;
    }
    if (opened_here) {
        close(m_fd);
        m_fd = -1;
    }
    return bits;
}

// The first device node answers for the whole table. The zeroed array keeps slots the driver does
// not fill marked as absent; count covers present entries, while every slot is copied.
device_table_t TavlorCard::device_list()
{
    const int fd = open(FIRST_DEVICE_NODE, O_RDWR);
    if (fd < 0) {
        throw TavlorException(CARD_ERR_OPEN, std::string("Failed to open ") + FIRST_DEVICE_NODE);
    }
    device_entry_t entries[MAX_DEVICES]{};
    if (ioctl(fd, GETCARDS, entries) < 0) {
        close(fd);
        throw TavlorException(CARD_ERR_IOCTL, "Error from ioctl(GETCARDS)");
    }
    close(fd);
    device_table_t table{};
    for (int i = 0; i < MAX_DEVICES; ++i) {
        table.entries[i] = entries[i];
        if (entries[i].present != 0) {
            ++table.count;
        }
    }
    return table;
}

// Reports 0 when the node cannot be opened or the query fails, where device_list throws.
int TavlorCard::number_of_devices()
{
    const int fd = open(FIRST_DEVICE_NODE, O_RDWR);
    if (fd < 0) {
        return 0;
    }
    device_entry_t entries[MAX_DEVICES]{};
    const int status = ioctl(fd, GETCARDS, entries);
    close(fd);
    if (status < 0) {
        return 0;
    }
    int count = 0;
    for (const device_entry_t& entry : entries) {
        if (entry.present != 0) {
            ++count;
        }
    }
    return count;
}

// A card with several endpoints appears as several devices, so only endpoint 0 is counted:
// endpoints 0, 1, 0, 1 make two cards. Using count as the index bound relies on present entries
// filling the table from the front.
int TavlorCard::number_of_cards()
{
    device_table_t table{};
    try {
        table = device_list();
    } catch (const TavlorException&) {
        return 0;
    }
    int cards = 0;
    for (uint32_t i = 0; i < table.count && i < MAX_DEVICES; ++i) {
        if (table.entries[i].endpoint == 0) {
            ++cards;
        }
    }
    return cards;
}

// Finds the device that is endpoint 0 of the given card. With endpoints 0, 1, 0, 1, card 1 raises
// seen to 1 at index 0 and stops at index 2. Card 0 is answered without asking the driver, and a
// negative or too large number gives -1.
int TavlorCard::card_to_device_number(int card)
{
    if (card == 0) {
        return 0;
    }
    if (card < 0) {
        return -1;
    }
    const device_table_t table = device_list();
    int seen = 0;
    for (uint32_t i = 0; i < table.count && i < MAX_DEVICES; ++i) {
        if (table.entries[i].endpoint == 0) {
            if (seen == card) {
                return static_cast<int>(i);
            }
            ++seen;
        }
    }
    return -1;
}

// mmap accepts only page-aligned offsets, so the address is split: with 4096-byte pages,
// 0x12345800 gives base 0x12345000 and offset 0x800. Adding the offset back makes the result point
// at the window's first byte.
unsigned long TavlorCard::map_memory_bar(unsigned long bus_address, unsigned long size)
{
    const unsigned long page = static_cast<unsigned long>(page_size());
    const unsigned long offset = bus_address % page;
    const unsigned long base = bus_address - offset;
    // A window whose bus address is not page aligned starts offset bytes into
    // the page the driver maps from, so the mapping reaches offset + size bytes
    // to hold the window's last byte; unmap_memory_bar takes back that range.
    void* mapping = mmap(nullptr, size + offset, PROT_READ | PROT_WRITE, MAP_SHARED, m_fd, static_cast<off_t>(base));
    if (mapping == MAP_FAILED) {
        throw TavlorException(CARD_ERR_MMAP,
                              "Error from mmap for pci_addr = 0x" + hex(base) + " and size = " + std::to_string(size));
    }
    return reinterpret_cast<unsigned long>(mapping) + offset;
}

// Mappings start on a page boundary, so the remainder of the address equals the offset that
// map_memory_bar added. The size must be the one given there.
void TavlorCard::unmap_memory_bar(unsigned long address, unsigned long size)
{
    // The same range that map_memory_bar mapped: from the page start, the
    // window's offset in that page plus its size.
    const unsigned long offset = address % static_cast<unsigned long>(page_size());
    if (munmap(reinterpret_cast<void*>(address - offset), size + offset) != 0) {
        throw TavlorException(CARD_ERR_MUNMAP, "Error from munmap, errno = " + std::to_string(errno));
    }
}

// Names the set bits from low to high, separated by blanks: 0x5 gives "DMA0 I2C".
std::string TavlorCard::lockbits2string(uint32_t mask)
{
    if (mask == 0) {
        return "<None>";
    }
    if (mask == 0xFFFFFFFFu) {
        return "<All>";
    }
    // Bits 0 and 16 share one name, as do 1 and 17. The low one is dropped when both are set, so
    // 0x00010001 gives "DMA0" once.
    if ((mask & 0x00010001u) == 0x00010001u) {
        mask &= ~1u;
    }
    if ((mask & 0x00020002u) == 0x00020002u) {
        mask &= ~2u;
    }
    std::string text;
    for (unsigned i = 0; i < 32; ++i) {
        if ((mask & (1u << i)) != 0) {
            text += LOCKBIT2STR[i];
            // A blank follows only if a higher bit is still set. The test on i comes first because
            // shifting a 32-bit value by 32 is undefined.
            if (i <= 30 && (mask >> (i + 1)) != 0) {
                text += ' ';
            }
        }
    }
    return text;
}

std::string TavlorCard::firmware_type_string() const
{
    return m_firmwareType < FIRMW_STR_COUNT ? FIRMW_STR[m_firmwareType] : "????";
}

void TavlorCard::require_open(const char* operation) const
{
    if (m_fd < 0) {
        throw TavlorException(CARD_ERR_PARAM, std::string(operation) + "(): card not open");
    }
}

// The pointer leads straight into the mapping and ends with card_close, so callers must not keep
// it longer or unmap it.
void* TavlorCard::openBackDoor(int bar)
{
    require_open("openBackDoor");
    switch (bar) {
    case 0:
        return reinterpret_cast<void*>(m_bar0Base);
    case 1:
        return reinterpret_cast<void*>(m_bar1Base);
    case 2:
        return reinterpret_cast<void*>(m_bar2Base);
    default:
        throw TavlorException(CARD_ERR_PARAM, "openBackDoor(): select 0,1 or 2 for parameter 'bar'");
    }
}
