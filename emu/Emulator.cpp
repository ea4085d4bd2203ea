#include "emu/Emulator.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>

#include "emu/EmuFaultTrap.h"
#include "emu/EmuLibc.h"

namespace varek::emu {

namespace {

// Contiguous-memory driver, type 'x'.
constexpr unsigned long CMEM_RCC_GET = 0x80687801;
constexpr unsigned long CMEM_RCC_SETUADDR = 0x40687806;
constexpr unsigned long CMEM_RCC_FREE = 0x40047802;
// Card driver, type 'y'.
constexpr unsigned long GETCARDS = 0x40047901;
constexpr unsigned long SETCARD = 0x80087902;
constexpr unsigned long GET_TLP = 0x40047903;
// The numbers from here to UNMASK_IRQ must stay consecutive: ioctl picks out the interrupt
// requests with a range test.
constexpr unsigned long WAIT_IRQ = 0x40047904;
constexpr unsigned long CANCEL_IRQ_WAIT = 0x40047905;
constexpr unsigned long CLEAR_IRQ = 0x40047906;
constexpr unsigned long RESET_IRQ_COUNTERS = 0x40047907;
constexpr unsigned long MASK_IRQ = 0x40047908;
constexpr unsigned long UNMASK_IRQ = 0x40047909;
constexpr unsigned long GETLOCK = 0x4004790A;
constexpr unsigned long RELEASELOCK = 0x4004790B;

// SETCARD record fields.
constexpr size_t SETUP_CARD = 0x08;
constexpr size_t SETUP_BAR0 = 0x0C;
constexpr size_t SETUP_BAR1 = 0x14;
constexpr size_t SETUP_BAR2 = 0x1C;
constexpr size_t SETUP_LOCK_MASK = 0x2C;
constexpr size_t SETUP_LOCK_TAG = 0x30;
constexpr size_t SETUP_LOCK_ERROR = 0x34;
constexpr size_t CMEM_SIZE = 24;
constexpr size_t CMEM_HANDLE = 48;

// Bus addresses of device d's windows: a megabyte per device below 4 GiB.
constexpr uint64_t BUS_BASE = 0xE0000000;
constexpr uint64_t BUS_DEVICE_STRIDE = 0x00100000;
// As large as BAR2, the biggest window, so the windows of one device do not overlap.
constexpr uint64_t BUS_BAR_STRIDE = 0x00010000;

constexpr size_t REQUEST_LOG_LIMIT = 4096;
constexpr unsigned IRQS = 8;

constexpr const char* CMEM_NODE = "/dev/cmem_rcc";
constexpr const char* CARD_NODE = "/dev/tavlor";
constexpr const char* DEVICE_NODE_PREFIX = "/dev/dez";

// A plain atomic outside the instance, so it can still be read after the instance is gone.
constinit std::atomic<bool> g_destroyed{false};

// Copies the bytes because the record is the program's memory and its alignment is not known here.
uint32_t word32(const void* record, size_t offset)
{
    uint32_t value = 0;
    std::memcpy(&value, static_cast<const uint8_t*>(record) + offset, sizeof(value));
    return value;
}

void setWord32(void* record, size_t offset, uint32_t value)
{
    std::memcpy(static_cast<uint8_t*>(record) + offset, &value, sizeof(value));
}

// The device number of "/dev/dezN", or -1 for any other text.
int deviceNodeNumber(const char* path)
{
    const size_t prefix = std::strlen(DEVICE_NODE_PREFIX);
    if (std::strncmp(path, DEVICE_NODE_PREFIX, prefix) != 0 || path[prefix] == '\0') {
        return -1;
    }
    int number = 0;
    for (const char* p = path + prefix; *p != '\0'; ++p) {
        // The limit is tested before each further digit, so number never exceeds 10009 and cannot
        // overflow: "20000" is refused at its last digit, when number is 2000.
        if (*p < '0' || *p > '9' || number > 1000) {
            return -1;
        }
        number = number * 10 + (*p - '0');
    }
    return number;
}

// The requests of both drivers, and the argument word that the request log
// shows for each (width 0: none).
struct RequestKind {
    unsigned long number;
    bool cmem;
    EmuRequest name;
    size_t offset;
    // At most 8, because ioctl copies the field into one 64-bit word.
    size_t width;
};

// A row matches on number and driver together, so a card request on a contiguous-memory descriptor
// counts as unknown.
constexpr RequestKind REQUEST_KINDS[] = {
    {CMEM_RCC_GET, true, EmuRequest::CmemGet, CMEM_SIZE, 8},
    {CMEM_RCC_SETUADDR, true, EmuRequest::CmemSetUaddr, CMEM_HANDLE, 4},
    {CMEM_RCC_FREE, true, EmuRequest::CmemFree, 0, 4},
    {GETCARDS, false, EmuRequest::GetCards, 0, 0},
    {SETCARD, false, EmuRequest::SetCard, SETUP_CARD, 4},
    {GET_TLP, false, EmuRequest::GetTlp, 0, 0},
    {WAIT_IRQ, false, EmuRequest::WaitIrq, 0, 4},
    {CANCEL_IRQ_WAIT, false, EmuRequest::CancelIrqWait, 0, 4},
    {CLEAR_IRQ, false, EmuRequest::ClearIrq, 0, 4},
    {RESET_IRQ_COUNTERS, false, EmuRequest::ResetIrqCounters, 0, 4},
    {MASK_IRQ, false, EmuRequest::MaskIrq, 0, 4},
    {UNMASK_IRQ, false, EmuRequest::UnmaskIrq, 0, 4},
    {GETLOCK, false, EmuRequest::GetLock, 0, 4},
    {RELEASELOCK, false, EmuRequest::ReleaseLock, 4, 4},
};

}  // namespace

// The first caller constructs the emulator. After its destruction the result is null, and the
// interposers send late calls to the C library.
Emulator* Emulator::get()
{
    if (g_destroyed.load()) {
        return nullptr;
    }
    static Emulator instance;
    return &instance;
}

// Changed under m_mutex but read without it by the interposers, possibly before dynamic
// initialisation.
constinit std::atomic<int> Emulator::s_descriptors{0};
constinit std::atomic<int> Emulator::s_mappings{0};

Emulator::Emulator()
{
    // Must come first: the lock table and the faults are set up from the m_config it fills.
    applyConfig(EmuConfig::fromEnvironment());
    m_locks = std::make_unique<EmuLockTable>(m_config.stateFile);
    loadFaults(m_config.faults);
    if (m_config.log) {
        std::fprintf(stderr, "%s\n", m_config.describe().c_str());
    }
}

Emulator::~Emulator()
{
    if (m_config.log) {
        const EmuHandedOut out = handedOut();
        std::fprintf(stderr,
                     "vorqi emulator: left handed out: descriptors=%d segments=%d mappings=%d locks=%d engines=%d\n",
                     out.cmemDescriptors + out.cardDescriptors, out.segments, out.segmentMappings + out.windowMappings,
                     out.lockGrants, out.engineThreads);
        // Takes m_mutex itself, as handedOut does, so the destructor must not hold it here.
        logStores();
    }
    // Set before the members are destroyed, so that no later get() returns an emulator that is
    // being taken apart.
    g_destroyed.store(true);
}

// Each store to a register window is a trap, the costliest thing a program asks of the emulated
// card; the software pointers take most of them while data flows.
void Emulator::logStores()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (int device = 0; device < EMU_MAX_DEVICES; ++device) {
        if (!m_cards[device]) {
            continue;
        }
        std::fprintf(stderr, "vorqi emulator: card %d register stores=%llu sw_pointer=%llu\n", device,
                     static_cast<unsigned long long>(m_cards[device]->stores()),
                     static_cast<unsigned long long>(m_cards[device]->softwarePointerStores()));
    }
}

// A seed of 0 asks for a fresh one, which the configuration then shows.
void Emulator::applyConfig(const EmuConfig& config)
{
    m_config = config;
    while (m_config.seed == 0) {
        // The process id in the upper half separates processes that start at the same clock
        // reading. The loop repeats because the shift can leave 0.
        uint64_t entropy = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                           (static_cast<uint64_t>(getpid()) << 32);
        m_config.seed = EmuConfig::nextRandom(entropy) >> 16;
    }
    // Restarts the random sequence, so the same seed and the same order of requests give the same
    // random faults.
    m_random = m_config.seed;
    m_cmem.configure(m_config.cmemCapacity, m_config.cmemAlign);
}

// Device 2, BAR1 and a window offset of 0x10 give 0xE0210010.
uint64_t Emulator::barAddress(int device, unsigned bar) const
{
    return BUS_BASE + BUS_DEVICE_STRIDE * static_cast<uint64_t>(device) + BUS_BAR_STRIDE * bar +
           EmuRegisters::windowOffsetFor(m_config.windowOffset);
}

// Items are separated by commas and have the form name:count:mode. "*:3" fails the third call of
// each request with EIO, "*:1:timeout" the first with ETIMEDOUT, and "*:random:10" about one call
// in ten. Later items replace earlier ones, so "*" belongs before its exceptions. An unknown name
// matches nothing.
void Emulator::loadFaults(const std::string& text)
{
    std::istringstream items(text);
    std::string item;
    while (std::getline(items, item, ',')) {
        std::istringstream fields(item);
        std::string name;
        std::string count;
        std::string mode;
        std::getline(fields, name, ':');
        std::getline(fields, count, ':');
        std::getline(fields, mode, ':');
        EmuFault fault{EmuFaultMode::Nth,
                       count.empty() ? 1 : static_cast<unsigned>(std::strtoul(count.c_str(), nullptr, 0)), EIO};
        // In this form the third field holds the percentage. If it is absent, the percentage is 0
        // and the fault never strikes.
        if (count == "random") {
            fault = {EmuFaultMode::Random, static_cast<unsigned>(std::strtoul(mode.c_str(), nullptr, 0)), EIO};
        } else if (mode == "timeout") {
            fault = {EmuFaultMode::Timeout, fault.count, ETIMEDOUT};
        }
        for (unsigned i = 0; i < static_cast<unsigned>(EmuRequest::Count); ++i) {
            if (name == "*" || name == EmuControl::requestName(static_cast<EmuRequest>(i))) {
                m_faults[i] = fault;
            }
        }
    }
}

// Returns true when the request is to fail, with the negative error in result. An Nth count of 3
// goes to 2, 1 and then 0, where it strikes; it stays at 0 afterwards, so the fault happens once.
// A random fault keeps its count and draws for each call.
bool Emulator::injected(EmuRequest request, uint64_t argument, int& result, Lock& lock)
{
    EmuFault& fault = m_faults[static_cast<unsigned>(request)];
    const bool strikes = fault.mode == EmuFaultMode::Random
                             ? fault.count != 0 && EmuConfig::nextRandom(m_random) % 100 < fault.count
                             : fault.count != 0 && --fault.count == 0;
    if (!strikes) {
        return false;
    }
    result = -fault.error;
    record(request, argument, result);
    if (fault.mode == EmuFaultMode::Timeout) {
        const auto delay = std::chrono::milliseconds(m_config.timeoutMilliseconds);
        // Other threads may use the emulator during the delay and may close the descriptor at
        // hand, so callers return at once after a strike and use no iterator found earlier.
        lock.unlock();
        std::this_thread::sleep_for(delay);
        lock.lock();
    }
    return true;
}

void Emulator::record(EmuRequest request, uint64_t argument, int result)
{
    // When the log is full, new requests are dropped and the oldest stay.
    if (m_requests.size() < REQUEST_LOG_LIMIT) {
        m_requests.push_back({request, argument, result});
    }
}

// The caller holds m_mutex and has checked that device is within the array.
EmuCard& Emulator::cardLocked(int device)
{
    if (!m_cards[device]) {
        m_cards[device] = std::make_unique<EmuCard>(device, m_cmem, m_config);
    }
    return *m_cards[device];
}

EmuCard& Emulator::card(int device)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // The reference is used after the lock is released, which works because a card, once created,
    // lives as long as the emulator.
    return cardLocked(device);
}

// The engine runs while its card is bound to a descriptor and BAR0 is mapped.
void Emulator::updateEngine(int device)
{
    // An unbound descriptor has device -1, so callers may pass its device without a test.
    if (device < 0 || !m_cards[device]) {
        return;
    }
    bool bound = false;
    for (const auto& [fd, descriptor] : m_descriptors) {
        bound = bound || (descriptor.kind == Kind::Card && descriptor.device == device);
    }
    bool mapped = false;
    for (const Window& window : m_windows) {
        mapped = mapped || (window.device == device && window.bar == EMU_BAR0);
    }
    // This runs after each change of a descriptor or window, so a start or stop may be asked for
    // repeatedly in the same state.
    if (bound && mapped) {
        m_cards[device]->startEngine();
    } else {
        m_cards[device]->stopEngine();
    }
}

int Emulator::open(const char* path, int flags)
{
    Lock lock(m_mutex);
    int result = 0;
    Kind kind = Kind::Card;
    if (std::strcmp(path, CMEM_NODE) == 0) {
        if (!m_config.cmemPresent) {
            return -ENOENT;
        }
        // Faults are tested after the node's existence but before the access mode, so a planned
        // fault is also used up by an open that would be refused with EACCES.
        if (injected(EmuRequest::OpenCmem, 0, result, lock)) {
            return result;
        }
        kind = Kind::Cmem;
    } else {
        // The plain card node gives -1, which passes the upper bound and opens without naming a
        // device.
        const int node = deviceNodeNumber(path);
        if (m_config.devices == 0 || node >= m_config.devices) {
            return -ENOENT;
        }
        if (injected(EmuRequest::OpenCard, static_cast<uint64_t>(node), result, lock)) {
            return result;
        }
    }
    if ((flags & O_ACCMODE) != O_RDWR) {
        return -EACCES;
    }
    // An eventfd provides a real descriptor number from the kernel, so it cannot coincide with
    // another open file of the program. Its counter is not used.
    const int fd = eventfd(0, EFD_CLOEXEC);
    if (fd < 0) {
        return -errno;
    }
    // Even a descriptor from "/dev/dez1" starts unbound; SETCARD chooses the card.
    m_descriptors[fd] = Descriptor{kind, -1, {}};
    s_descriptors.fetch_add(1);
    return fd;
}

// Returns false for a foreign descriptor, which the interposer then closes itself.
bool Emulator::close(int fd, int& result)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = m_descriptors.find(fd);
    if (found == m_descriptors.end()) {
        return false;
    }
    // The driver gives back the locks of a descriptor that is closed.
    for (const auto& [device, tag] : found->second.locks) {
        m_locks->release(device, tag);
    }
    // Copied because erasing invalidates found. The entry must be gone before updateEngine runs,
    // or the closed descriptor would still count as binding the card.
    const int device = found->second.device;
    m_descriptors.erase(found);
    s_descriptors.fetch_sub(1);
    result = EmuLibc::close(fd);
    updateEngine(device);
    return true;
}

bool Emulator::ioctl(int fd, unsigned long request, void* argument, int& result)
{
    Lock lock(m_mutex);
    const auto found = m_descriptors.find(fd);
    if (found == m_descriptors.end()) {
        return false;
    }
    Descriptor& descriptor = found->second;
    const auto kind = std::find_if(std::begin(REQUEST_KINDS), std::end(REQUEST_KINDS), [&](const RequestKind& k) {
        return k.number == request && k.cmem == (descriptor.kind == Kind::Cmem);
    });
    if (argument == nullptr || kind == std::end(REQUEST_KINDS)) {
        result = argument == nullptr ? -EFAULT : -ENOTTY;
        return true;
    }
    // Read before the request runs, since some requests overwrite their argument: GETLOCK replaces
    // the device number with the lock bits. A 4-byte field fills the low half of the zeroed word.
    uint64_t shown = 0;
    std::memcpy(&shown, static_cast<const uint8_t*>(argument) + kind->offset, kind->width);
    if (injected(kind->name, shown, result, lock)) {
        return true;
    }
    if (kind->cmem) {
        auto* bytes = static_cast<uint8_t*>(argument);
        const int done = request == CMEM_RCC_GET        ? m_cmem.allocate(bytes)
                         : request == CMEM_RCC_SETUADDR ? m_cmem.registerUserAddress(bytes)
                                                        : m_cmem.free(word32(argument, 0));
        // m_cmem reports its failures through errno, which becomes a negative result here like the
        // others.
        result = done == 0 ? 0 : -errno;
    } else if (request >= WAIT_IRQ && request <= UNMASK_IRQ) {
        result = irqRequest(descriptor, request, word32(argument, 0));
    } else {
        result = cardRequest(descriptor, request, argument);
    }
    record(kind->name, shown, result);
    if (request == WAIT_IRQ && result == 0) {
        // Cards are never destroyed while the emulator lives, so the wait
        // needs no lock of ours.
        EmuCard& target = cardLocked(descriptor.device);
        // Another thread may now close fd, so descriptor is not used after this point. The request
        // is already in the log while the wait is still pending.
        lock.unlock();
        target.waitIrq(word32(argument, 0));
    }
    return true;
}

int Emulator::cardRequest(Descriptor& descriptor, unsigned long request, void* argument)
{
    switch (request) {
    case GETCARDS:
        for (int i = 0; i < EMU_MAX_DEVICES; ++i) {
            // Each slot takes 8 bytes, presence first and endpoints second: card 1 is at offsets 8
            // and 12. All EMU_MAX_DEVICES slots are written, so the program's buffer must have
            // room for them.
            setWord32(argument, 8 * static_cast<size_t>(i), i < m_config.devices ? 1 : 0);
            setWord32(argument, 8 * static_cast<size_t>(i) + 4, m_config.endpoints[i]);
        }
        return 0;
    case SETCARD: {
        const uint32_t number = word32(argument, SETUP_CARD);
        if (number >= static_cast<uint32_t>(m_config.devices)) {
            return -ENODEV;
        }
        const int device = static_cast<int>(number);
        const uint32_t bits = word32(argument, SETUP_LOCK_MASK);
        uint32_t tag = 0;
        uint32_t conflict = 0;
        // A lock conflict does not fail the request: the card is bound, the result is 0, and the
        // program finds tag 0 and the conflicting bits in the record. An empty mask takes no lock
        // and also leaves tag 0.
        if (bits != 0) {
            conflict = m_locks->acquire(number, bits, tag);
            if (conflict == 0) {
                // Remembered so that close can release the grant and RELEASELOCK can check who
                // owns it.
                descriptor.locks.emplace_back(number, tag);
            }
        }
        // The record holds 32-bit addresses, enough for windows below 4 GiB.
        setWord32(argument, SETUP_BAR0, static_cast<uint32_t>(barAddress(device, EMU_BAR0)));
        setWord32(argument, SETUP_BAR1, static_cast<uint32_t>(barAddress(device, EMU_BAR1)));
        setWord32(argument, SETUP_BAR2, static_cast<uint32_t>(barAddress(device, EMU_BAR2)));
        setWord32(argument, SETUP_LOCK_TAG, tag);
        setWord32(argument, SETUP_LOCK_ERROR, conflict);
        const int previous = descriptor.device;
        descriptor.device = device;
        // The card must exist before updateEngine, which ignores devices without one.
        cardLocked(device);
        updateEngine(device);
        // The card bound before may have lost its last descriptor, in which case its engine has to
        // stop.
        if (previous != device) {
            updateEngine(previous);
        }
        return 0;
    }
    case GET_TLP:
        std::memcpy(argument, &m_config.tlpExponent, sizeof(int));
        return 0;
    case GETLOCK: {
        const uint32_t device = word32(argument, 0);
        if (device >= static_cast<uint32_t>(m_config.devices)) {
            return -EINVAL;
        }
        // The same word carries the device number in and the held bits out.
        setWord32(argument, 0, m_locks->held(device));
        return 0;
    }
    // Only RELEASELOCK arrives here: ioctl has refused unknown numbers and sent interrupt requests
    // to irqRequest.
    default: {
        const uint32_t number = word32(argument, 0);
        const uint32_t tag = word32(argument, 4);
        const auto owned = std::find(descriptor.locks.begin(), descriptor.locks.end(), std::make_pair(number, tag));
        // Tag 0 stands for "no lock taken" and releases nothing.
        if (tag == 0 && owned == descriptor.locks.end()) {
            return 0;
        }
        // A tag can be released only through the descriptor that took it. The table may refuse an
        // owned tag too, for instance after reset has cleared this process's grants; the
        // descriptor's list then stays as it is.
        if (owned == descriptor.locks.end() || !m_locks->release(number, tag)) {
            return -EINVAL;
        }
        descriptor.locks.erase(owned);
        return 0;
    }
    }
}

// WAIT_IRQ itself blocks in ioctl, once it is logged and the lock is free.
int Emulator::irqRequest(Descriptor& descriptor, unsigned long request, uint32_t irq)
{
    // Interrupt requests need a descriptor bound by SETCARD and a number from 0 to 7.
    if (descriptor.device < 0 || irq >= IRQS) {
        return -EINVAL;
    }
    EmuCard& target = cardLocked(descriptor.device);
    switch (request) {
    case CANCEL_IRQ_WAIT:
        target.cancelIrq(irq);
        break;
    case CLEAR_IRQ:
        target.clearIrq(irq);
        break;
    case MASK_IRQ:
        target.maskIrq(irq);
        break;
    case UNMASK_IRQ:
        target.unmaskIrq(irq);
        break;
    // WAIT_IRQ and RESET_IRQ_COUNTERS end here with only their arguments checked.
    default:
        break;
    }
    return 0;
}

// Returns true when fd is the emulator's, even if the mapping fails; result is then MAP_FAILED and
// errno gives the reason.
bool Emulator::mmap(void* address, size_t length, int protection, int flags, int fd, off_t offset, void*& result)
{
    Lock lock(m_mutex);
    const auto found = m_descriptors.find(fd);
    if (found == m_descriptors.end()) {
        return false;
    }
    int failure = 0;
    result = MAP_FAILED;
    const Kind kind = found->second.kind;
    const int device = found->second.device;
    if (injected(kind == Kind::Cmem ? EmuRequest::MmapCmem : EmuRequest::MmapBar, static_cast<uint64_t>(offset),
                 failure, lock)) {
        errno = -failure;
        return true;
    }
    if (kind == Kind::Cmem) {
        result = m_cmem.map(address, length, protection, flags, offset);
    } else {
        unsigned bar = EMU_NUM_BARS;
        // On device 0 the offset 0xE0010000 selects BAR1, whatever the window offset. For an
        // unbound descriptor the loop does not run, which leads to ENODEV below.
        for (unsigned i = 0; device >= 0 && i < EMU_NUM_BARS; ++i) {
            // The program maps a window from the start of the page that holds it.
            if (static_cast<uint64_t>(offset) ==
                barAddress(device, i) - EmuRegisters::windowOffsetFor(m_config.windowOffset)) {
                bar = i;
            }
        }
        if (bar == EMU_NUM_BARS) {
            errno = device < 0 ? ENODEV : EINVAL;
            return true;
        }
        // Only the BAR and length reach the card; the program's address, protection and flags play
        // no part for a window.
        result = cardLocked(device).mapWindow(bar, length);
        if (result != MAP_FAILED) {
            m_windows.push_back({reinterpret_cast<uintptr_t>(result), length, device, bar});
            updateEngine(device);
        }
    }
    s_mappings.store(static_cast<int>(m_windows.size()) + m_cmem.mappings());
    return true;
}

bool Emulator::munmap(void* address, size_t length, int& result)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const uintptr_t first = reinterpret_cast<uintptr_t>(address);
    bool found = false;
    int device = -1;
    for (auto it = m_windows.begin(); it != m_windows.end();) {
        // Both ranges exclude their end: a window at 0x1000 of length 0x1000 is hit by an unmap
        // starting at 0x1800 but not by one starting at 0x2000.
        if (it->address < first + length && first < it->address + it->length) {
            device = it->device;
            it = m_windows.erase(it);
            found = true;
        } else {
            ++it;
        }
    }
    if (found) {
        // The trap forgets the range before it is unmapped. In the other order, another thread
        // could be given the same addresses while they still counted as a register window.
        EmuFaultTrap::removeWindows(address, length);
        result = EmuLibc::munmap(address, length);
        updateEngine(device);
    } else {
        // No window was hit, so the range is either a segment mapping or foreign; m_cmem decides
        // which.
        found = m_cmem.unmap(address, length, result);
    }
    s_mappings.store(static_cast<int>(m_windows.size()) + m_cmem.mappings());
    return found;
}

EmuConfig Emulator::config()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_config;
}

void Emulator::configure(const EmuConfig& config)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Compared before applyConfig overwrites the old file name.
    const bool newTable = config.stateFile != m_config.stateFile;
    applyConfig(config);
    if (newTable) {
        m_locks = std::make_unique<EmuLockTable>(config.stateFile);
    }
    for (std::unique_ptr<EmuCard>& card : m_cards) {
        if (card) {
            // Cards receive m_config rather than the argument because a seed of 0 has been
            // replaced there. Planned faults are left alone; only reset loads them again.
            card->configure(m_config);
        }
    }
}

// Returns settings, faults and logs to the environment's state but leaves descriptors, segments
// and mappings handed out.
void Emulator::reset()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const EmuConfig config = EmuConfig::fromEnvironment();
    if (config.stateFile != m_config.stateFile) {
        m_locks = std::make_unique<EmuLockTable>(config.stateFile);
    }
    applyConfig(config);
    // Comes after a possible change of table, so the grants are cleared in the table that is used
    // from now on.
    m_locks->releaseOwnForTest();
    for (EmuFault& fault : m_faults) {
        fault = EmuFault{};
    }
    // Follows the clearing loop, so faults set through failRequest do not survive a reset.
    loadFaults(config.faults);
    m_requests.clear();
    for (std::unique_ptr<EmuCard>& card : m_cards) {
        if (card) {
            card->reset(m_config);
        }
    }
}

void Emulator::failRequest(EmuRequest request, const EmuFault& fault)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Replaces whatever fault was pending for this request, including a partly counted one.
    m_faults[static_cast<unsigned>(request)] = fault;
}

EmuHandedOut Emulator::handedOut()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    EmuHandedOut out;
    for (const auto& [fd, descriptor] : m_descriptors) {
        if (descriptor.kind == Kind::Cmem) {
            ++out.cmemDescriptors;
        } else {
            ++out.cardDescriptors;
        }
    }
    out.segments = m_cmem.segments();
    out.segmentMappings = m_cmem.mappings();
    out.windowMappings = static_cast<int>(m_windows.size());
    // Counts only this process's entries, even when the table is shared with others.
    out.lockGrants = m_locks->ownGrants();
    for (const std::unique_ptr<EmuCard>& card : m_cards) {
        if (card && card->engineRunning()) {
            ++out.engineThreads;
        }
    }
    return out;
}

std::vector<EmuRequestRecord> Emulator::requests()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Returned as a copy, which the caller can read without the lock while new requests are
    // logged.
    return m_requests;
}

void Emulator::clearLogs()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_requests.clear();
    for (std::unique_ptr<EmuCard>& card : m_cards) {
        if (card) {
            card->clearWrites();
        }
    }
}

std::vector<std::string> Emulator::segmentNames()
{
    return m_cmem.names();
}

uint64_t Emulator::dmaFaults()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    uint64_t faults = 0;
    for (const std::unique_ptr<EmuCard>& card : m_cards) {
        // A device whose card was never created adds nothing to the sum.
        faults += card ? card->dmaFaults() : 0;
    }
    return faults;
}

}  // namespace varek::emu
