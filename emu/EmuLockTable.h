#pragma once

// The card resource locks of all devices, as a driver holds them for every
// process: a table in a shared file (named by the configuration) guarded by
// flock, or in this process's memory when no file is named. Entries of
// processes that have died are dropped on the next access. Thread-safe.

#include <cstdint>
#include <mutex>
#include <string>

namespace varek::emu {

class EmuLockTable {
public:
    explicit EmuLockTable(const std::string& path);
    ~EmuLockTable();
    EmuLockTable(const EmuLockTable&) = delete;
    EmuLockTable& operator=(const EmuLockTable&) = delete;

    // Takes all of bits on device, or none: returns the bits held by other
    // grants (0 when granted) and sets tag for a grant.
    uint32_t acquire(uint32_t device, uint32_t bits, uint32_t& tag);
    bool release(uint32_t device, uint32_t tag);
    uint32_t held(uint32_t device);
    // Grants of this process still held.
    int ownGrants();
    void releaseOwnForTest();

    struct Entry {
        int32_t pid;
        uint32_t device;
        uint32_t tag;
        uint32_t bits;
    };
    static constexpr int MAX_ENTRIES = 128;
    struct Table {
        uint32_t nextTag;
        uint32_t unused;
        Entry entries[MAX_ENTRIES];
    };

private:
    class Guard;
    void dropDead();

    std::mutex m_mutex;
    int m_fd;
    Table* m_table;
};

}  // namespace varek::emu
