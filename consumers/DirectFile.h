#pragma once
// Writes one file at a time around the page cache: whole aligned blocks go to the file with direct
// writes, straight from the caller's memory where it is aligned as the file's offset is, else
// through a small aligned staging buffer. Up to DEPTH blocks of the caller's memory go out at once
// through an io_uring, and their checksum is computed while they are in flight: the disk is kept
// busy and the hashing costs no time of its own (without an io_uring, one write at a time). The staged remainder goes out through the page cache
// when the file must hold it (writeTail()), so that a file ends at its exact size. Where the file
// system refuses direct writes, every later byte goes through the page cache. Keeps the checksum
// of each file's bytes. One thread only: the consumer's.

#include "net/UniqueFd.h"

#include <xxhash.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>

struct io_uring;

namespace varek {

// Turns direct writes of an open file on or off; the errno of a refusal, or 0. The file system's
// answer unless a test hands the writer one that refuses, as a file system without them does.
class DirectSwitch {
public:
    virtual ~DirectSwitch() = default;
    virtual int set(int fd, bool direct) const;
    static const DirectSwitch& fileSystem();
};

class DirectFile {
public:
    // Direct writes start at and cover whole multiples of this, in the file and in memory.
    static constexpr std::size_t ALIGNMENT = 4096;
    // The largest direct write: the smallest block at which this kind of disk reaches its rate.
    static constexpr std::size_t DIRECT_BLOCK = 4U << 20;
    static constexpr std::size_t STAGING_BYTES = 1U << 20;
    // The direct writes in flight at most: at 4 MiB blocks a disk like the development one takes more
    // at this depth than at one; the caller's bytes of all of them stay in its memory until they land.
    static constexpr unsigned DEPTH = 4;

    // What a step did to the file.
    struct Outcome {
        // The bytes taken from the caller into the file (written, or staged to be).
        std::uint64_t taken = 0;
        // The errno of a failed write, or 0.
        int error = 0;
        // The errno with which the file system refused direct writes, or 0; from then on every
        // write goes through the page cache.
        int refused = 0;
    };

    // maxWrite is the largest single write (0 for DIRECT_BLOCK); direct writes take it down to a
    // whole number of ALIGNMENT (at least one). Every byte that reaches a file is added to
    // `written`.
    DirectFile(std::uint64_t maxWrite, std::atomic<std::uint64_t>& written, const DirectSwitch& directSwitch);

    // The staging buffer, the checksum's state and, where the kernel has one, the io_uring of the
    // writes in flight; false when there is no memory for the first two.
    bool allocate();
    // Whether several direct writes go out at once.
    bool writesInFlight() const { return m_ring != nullptr; }
    // The most one write() sends straight from the caller's memory: all its blocks in flight. A
    // caller that offers this much at an aligned offset keeps the disk busiest.
    std::uint64_t fullWrite() const { return m_block * (writesInFlight() ? DEPTH : 1); }
    // Over every file so far: the bytes copied through the staging buffer, and the writes issued
    // (each block in flight counts as one).
    std::uint64_t bytesStaged() const { return m_bytesStaged; }
    std::uint64_t writesIssued() const { return m_writesIssued; }

    // Writes fd, a new empty file, from now on.
    Outcome open(UniqueFd fd);
    bool isOpen() const { return m_file.valid(); }
    void close() { m_file.reset(); }

    // Takes what it can of n bytes, which the file still has room for, into the file.
    Outcome write(const char* bytes, std::uint64_t n);
    // Writes what is staged but not yet in the file, through the page cache; 0 or the errno.
    int writeTail();
    // Writes the tail and makes the file's data durable; 0 or the errno of the failure.
    int sync();
    // Forgets the bytes taken but never written, after a failed write; how many they were.
    std::uint64_t dropUnwritten();

    // Of the current file: the bytes taken, the bytes it holds, the checksum of the bytes taken.
    std::uint64_t taken() const { return m_taken; }
    std::uint64_t written() const { return m_written; }
    std::uint64_t digest() const { return XXH3_64bits_digest(m_hash.get()); }

private:
    // Stages up to n bytes; a full staging buffer goes to the file, and so does one that reached an
    // aligned offset of the file where the caller's next bytes sit aligned in its memory, so that
    // they go straight from there.
    Outcome stage(const char* bytes, std::uint64_t n);
    // Writes n bytes as the file's next block (direct where the writer writes direct); 0 or the
    // errno of the failure, with `done` saying how many went out before it.
    int writeBlock(const char* bytes, std::uint64_t n, std::uint64_t& done);
    // Writes n bytes at file offset `at`, direct where the writer writes direct; 0 or the errno, with
    // `done` as for writeBlock(). Once direct writes have worked on this file system (directWorked
    // or earlier), a direct write refused with EINVAL was cut to a length it cannot take, as by the
    // file's size limit: through the page cache it gets as far as the file may grow and fails with
    // the limit's own error.
    int writeAt(const char* bytes, std::uint64_t n, std::uint64_t& done, std::uint64_t at, bool directWorked);
    // Writes n bytes of the caller's memory, a whole number of ALIGNMENT, as the file's next blocks
    // and takes those that reached the file; 0 or the errno, with `done` as for writeBlock().
    int writeDirect(const char* bytes, std::uint64_t n, std::uint64_t& done);
    // writeDirect() with up to DEPTH writes in flight, hashed while they are.
    int writeInFlight(const char* bytes, std::uint64_t n, std::uint64_t& done);
    // Counts `done` bytes that reached the file as its next block.
    void wrote(std::uint64_t done);
    void take(const char* bytes, std::uint64_t n);
    // Turns direct writes off, for good, after the file system refused them with `error`; false
    // when it cannot be done.
    bool writeThroughCache(int error, Outcome& outcome);

    const std::uint64_t m_limit;
    // One direct write: the limit, down to a whole number of ALIGNMENT (at least one).
    const std::uint64_t m_block;
    // A staged block is written whole: at most the write limit, yet a whole number of ALIGNMENT.
    const std::uint64_t m_stagingCapacity;
    std::atomic<std::uint64_t>& m_allWritten;
    const DirectSwitch& m_switch;
    UniqueFd m_file;
    // Of the current file: the bytes taken; the end of its whole blocks; the bytes the file holds
    // (its blocks, and staged bytes written through the page cache).
    std::uint64_t m_taken = 0;
    std::uint64_t m_blockEnd = 0;
    std::uint64_t m_written = 0;
    // Staged bytes, the file's bytes from m_blockEnd on.
    std::unique_ptr<char, decltype(&std::free)> m_staging{nullptr, &std::free};
    std::uint64_t m_staged = 0;
    std::uint64_t m_bytesStaged = 0;
    std::uint64_t m_writesIssued = 0;
    bool m_direct = true;
    // A direct write went through: a later EINVAL is an error, not a refusal of direct writes.
    bool m_directWorked = false;
    // Something was written since the last sync.
    bool m_unsynced = false;
    struct FreeHash {
        void operator()(XXH3_state_t* state) const { XXH3_freeState(state); }
    };
    std::unique_ptr<XXH3_state_t, FreeHash> m_hash;
    // The checksum before the writes in flight, to which a write that fails takes it back.
    std::unique_ptr<XXH3_state_t, FreeHash> m_hashBefore;
    struct ExitRing {
        void operator()(io_uring* ring) const;
    };
    std::unique_ptr<io_uring, ExitRing> m_ring;
};

}  // namespace varek
