/*
 * Grants lock bits per device by writing entries into a fixed table, which lies in a shared mapped
 * file or in anonymous memory. Each operation first builds a Guard, which takes the locks and
 * clears the entries of dead processes, and then scans the table. An entry with pid 0 is free, so
 * zero-filled memory is an empty table. A grant is identified by process, device and tag together.
 */
#include "emu/EmuLockTable.h"

#include "emu/EmuLibc.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace varek::emu {

// Holds the in-process mutex and, for a shared table, the file lock: flock
// does not exclude threads that share the descriptor.
class EmuLockTable::Guard {
public:
    explicit Guard(EmuLockTable& table)
        : m_table(table)
        , m_lock(table.m_mutex)
    {
        if (m_table.m_fd >= 0) {
            // A signal can interrupt the blocking flock, so EINTR tries again.
            while (flock(m_table.m_fd, LOCK_EX) != 0 && errno == EINTR) {
            }
        }
        // Writes to the table, so it has to come after both locks are taken.
        m_table.dropDead();
    }
    // The body runs before m_lock is destroyed, so the file lock goes first and the mutex last. In
    // the reverse order another thread could enter on the same descriptor and then lose its file
    // lock to this unlock.
    ~Guard()
    {
        if (m_table.m_fd >= 0) {
            flock(m_table.m_fd, LOCK_UN);
        }
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

private:
    EmuLockTable& m_table;
    std::lock_guard<std::mutex> m_lock;
};

EmuLockTable::EmuLockTable(const std::string& path)
    : m_fd(-1)
    , m_table(nullptr)
{
    void* memory = MAP_FAILED;
    if (!path.empty()) {
        m_fd = EmuLibc::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        // Extends a new file with zero bytes and leaves one of the right size as it is, so grants
        // of other processes survive this open.
        if (m_fd >= 0 && ftruncate(m_fd, sizeof(Table)) == 0) {
            memory = EmuLibc::mmap(nullptr, sizeof(Table), PROT_READ | PROT_WRITE, MAP_SHARED, m_fd, 0);
        }
        if (memory == MAP_FAILED) {
            std::fprintf(stderr, "vorqi emulator: cannot use lock table %s\n", path.c_str());
            std::abort();
        }
    } else {
        memory = EmuLibc::mmap(nullptr, sizeof(Table), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (memory == MAP_FAILED) {
            std::abort();
        }
    }
    m_table = static_cast<Table*>(memory);
}

// Releases no grants: in a shared file this process's entries stay until they are released or the
// process has died.
EmuLockTable::~EmuLockTable()
{
    EmuLibc::munmap(m_table, sizeof(Table));
    if (m_fd >= 0) {
        EmuLibc::close(m_fd);
    }
}

void EmuLockTable::dropDead()
{
    for (Entry& entry : m_table->entries) {
        // Signal 0 only tests whether the process exists. EPERM means it is alive under another
        // user, so only ESRCH frees the entry.
        if (entry.pid != 0 && entry.pid != getpid() && kill(entry.pid, 0) != 0 && errno == ESRCH) {
            entry = Entry{};
        }
    }
}

// With bits 0x3 held on the device, a request for 0x6 takes nothing and returns 0x2. Grants of the
// calling process count as held too, so a repeated request is refused.
uint32_t EmuLockTable::acquire(uint32_t device, uint32_t bits, uint32_t& tag)
{
    Guard guard(*this);
    uint32_t taken = 0;
    for (const Entry& entry : m_table->entries) {
        if (entry.pid != 0 && entry.device == device) {
            taken |= entry.bits;
        }
    }
    if ((taken & bits) != 0) {
        tag = 0;
        return taken & bits;
    }
    for (Entry& entry : m_table->entries) {
        if (entry.pid == 0) {
            tag = ++m_table->nextTag;
            // Tag 0 stands for no grant, so when the counter wraps from 0xFFFFFFFF to 0 it is
            // stepped on to 1.
            if (tag == 0) {
                tag = ++m_table->nextTag;
            }
            entry = Entry{static_cast<int32_t>(getpid()), device, tag, bits};
            return 0;
        }
    }
    // A full table refuses like a held lock would.
    tag = 0;
    return bits;
}

bool EmuLockTable::release(uint32_t device, uint32_t tag)
{
    Guard guard(*this);
    for (Entry& entry : m_table->entries) {
        // The pid test keeps a process from releasing another's grant. A tag already released
        // matches nothing and gives false.
        if (entry.pid == getpid() && entry.device == device && entry.tag == tag) {
            entry = Entry{};
            return true;
        }
    }
    return false;
}

uint32_t EmuLockTable::held(uint32_t device)
{
    Guard guard(*this);
    uint32_t bits = 0;
    for (const Entry& entry : m_table->entries) {
        if (entry.pid != 0 && entry.device == device) {
            bits |= entry.bits;
        }
    }
    return bits;
}

int EmuLockTable::ownGrants()
{
    Guard guard(*this);
    int grants = 0;
    for (const Entry& entry : m_table->entries) {
        // Counts grants, not bits: one grant of three bits adds one.
        if (entry.pid == getpid()) {
            ++grants;
        }
    }
    return grants;
}

void EmuLockTable::releaseOwnForTest()
{
    Guard guard(*this);
    for (Entry& entry : m_table->entries) {
        if (entry.pid == getpid()) {
            entry = Entry{};
        }
    }
}

}  // namespace varek::emu
