/*
 * Forwards calls to the C library through function addresses found by dlsym and cached in one
 * atomic slot per function. RTLD_NEXT starts the search after the object that holds this code, so
 * the emulator's own functions of the same names are passed over and a forwarded call does not
 * loop back into them.
 */
#include "emu/EmuLibc.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace varek::emu {

namespace {

using OpenFn = int (*)(const char*, int, ...);
using OpenatFn = int (*)(int, const char*, int, ...);
using CloseFn = int (*)(int);
using IoctlFn = int (*)(int, unsigned long, ...);
using MmapFn = void* (*)(void*, size_t, int, int, int, off_t);
using MunmapFn = int (*)(void*, size_t);

// Resolved on first use without a guarded static: the sanitizer runtimes
// intercept guard functions and may call here before they are ready.
template <typename Fn> Fn next(std::atomic<void*>& slot, const char* name)
{
    // Two threads may both find the slot empty and look the name up; both store the same address,
    // so no lock is needed.
    void* symbol = slot.load(std::memory_order_acquire);
    if (symbol == nullptr) {
        symbol = dlsym(RTLD_NEXT, name);
        if (symbol == nullptr) {
            std::fprintf(stderr, "vorqi emulator: no %s after the emulator\n", name);
            std::abort();
        }
        slot.store(symbol, std::memory_order_release);
    }
    return reinterpret_cast<Fn>(symbol);
}

// Constant initialisation makes the slots null before any constructor runs. A run-time initialiser
// could come after the first call and wipe an address already stored.
constinit std::atomic<void*> g_open{nullptr};
constinit std::atomic<void*> g_openat{nullptr};
constinit std::atomic<void*> g_close{nullptr};
constinit std::atomic<void*> g_ioctl{nullptr};
constinit std::atomic<void*> g_mmap{nullptr};
constinit std::atomic<void*> g_munmap{nullptr};

}  // namespace

int EmuLibc::open(const char* path, int flags, mode_t mode)
{
    // The mode is always passed; the C library ignores it unless the flags create a file.
    return next<OpenFn>(g_open, "open")(path, flags, mode);
}

int EmuLibc::openat(int dirfd, const char* path, int flags, mode_t mode)
{
    return next<OpenatFn>(g_openat, "openat")(dirfd, path, flags, mode);
}

int EmuLibc::close(int fd)
{
    return next<CloseFn>(g_close, "close")(fd);
}

int EmuLibc::ioctl(int fd, unsigned long request, void* argument)
{
    return next<IoctlFn>(g_ioctl, "ioctl")(fd, request, argument);
}

void* EmuLibc::mmap(void* address, size_t length, int protection, int flags, int fd, off_t offset)
{
    return next<MmapFn>(g_mmap, "mmap")(address, length, protection, flags, fd, offset);
}

int EmuLibc::munmap(void* address, size_t length)
{
    return next<MunmapFn>(g_munmap, "munmap")(address, length);
}

}  // namespace varek::emu
