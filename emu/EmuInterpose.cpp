// The system calls the emulator takes over. Calls on the emulated nodes, on
// the descriptors opened from them and on the mappings made through them go
// to the emulator; every other call goes straight on to the C library.
//
// This file is built without sanitizer instrumentation: a sanitizer runtime
// calls mmap and open while it initialises itself, before instrumented code
// may run, and those calls pass through here.

#undef _FORTIFY_SOURCE

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "emu/EmuLibc.h"
#include "emu/Emulator.h"

namespace {

// Accepts two exact names, or an eight-character prefix followed by decimal digits up to the end:
// "/dev/dez0" and "/dev/dez12" match, while "/dev/dez" and "/dev/dez1a" do not. The text alone is
// compared, so a relative path or a symbolic link to a node is not recognised.
bool isNode(const char* path)
{
    // A null path is passed on like any foreign path instead of being read by strcmp.
    if (path == nullptr) {
        return false;
    }
    if (std::strcmp(path, "/dev/cmem_rcc") == 0 || std::strcmp(path, "/dev/tavlor") == 0) {
        return true;
    }
    // Once the eight characters have matched, path[8] is readable: at worst it is the terminator,
    // which means the number is absent.
    if (std::strncmp(path, "/dev/dez", 8) != 0 || path[8] == '\0') {
        return false;
    }
    for (const char* p = path + 8; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') {
            return false;
        }
    }
    return true;
}

// A cheap gate for close, ioctl, mmap and munmap: while both values are zero they go to the C
// library without calling Emulator::get(), which keeps early start-up calls away from the
// emulator. The open family cannot use it, since the first open of a node happens while both are
// still zero.
bool anyHandedOut()
{
    return varek::emu::Emulator::s_descriptors.load(std::memory_order_relaxed) != 0 ||
           varek::emu::Emulator::s_mappings.load(std::memory_order_relaxed) != 0;
}

mode_t modeArgument(int flags, va_list arguments)
{
    // The caller passes a mode only with these flags, so it must not be fetched otherwise.
    // O_TMPFILE includes the O_DIRECTORY bit, hence the comparison with the full mask: a plain
    // O_DIRECTORY open would pass a simple non-zero test.
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? static_cast<mode_t>(va_arg(arguments, int)) : 0;
}

// Turns the emulator's negative error numbers into the C convention: -22 sets errno to 22 and
// returns -1, while 5 comes back as 5 with errno untouched.
int result(int value)
{
    if (value < 0) {
        errno = -value;
        return -1;
    }
    return value;
}

// Every open variant ends here. Node names are absolute, so dirfd plays no part in matching them,
// and the mode is not handed to the emulator. If Emulator::get() gives null, the path is opened by
// the C library like any other.
int openNodeAt(int dirfd, const char* path, int flags, mode_t mode)
{
    if (isNode(path)) {
        if (varek::emu::Emulator* emulator = varek::emu::Emulator::get()) {
            return result(emulator->open(path, flags));
        }
    }
    return varek::emu::EmuLibc::openat(dirfd, path, flags, mode);
}

void* mapNode(void* address, size_t length, int protection, int flags, int fd, off_t offset)
{
    if (anyHandedOut()) {
        if (varek::emu::Emulator* emulator = varek::emu::Emulator::get()) {
            void* mapping = MAP_FAILED;
            // A true return means the emulator took the call, whether or not it succeeded. Because
            // mapping starts as MAP_FAILED, a call taken without a mapping being set reaches the
            // caller as a failure.
            if (emulator->mmap(address, length, protection, flags, fd, offset, mapping)) {
                return mapping;
            }
        }
    }
    return varek::emu::EmuLibc::mmap(address, length, protection, flags, fd, offset);
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...)
{
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = modeArgument(flags, arguments);
    va_end(arguments);
    return openNodeAt(AT_FDCWD, path, flags, mode);
}

// Programs built for large files bind to the 64-suffixed names, so both spellings must be covered
// or their opens would bypass the emulator.
int open64(const char* path, int flags, ...)
{
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = modeArgument(flags, arguments);
    va_end(arguments);
    return openNodeAt(AT_FDCWD, path, flags, mode);
}

// The C library's fortified headers call the _2 entry points when the caller gave no mode, so 0 is
// passed in its place.
int __open_2(const char* path, int flags)
{
    return openNodeAt(AT_FDCWD, path, flags, 0);
}

int __open64_2(const char* path, int flags)
{
    return openNodeAt(AT_FDCWD, path, flags, 0);
}

int openat(int dirfd, const char* path, int flags, ...)
{
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = modeArgument(flags, arguments);
    va_end(arguments);
    return openNodeAt(dirfd, path, flags, mode);
}

int openat64(int dirfd, const char* path, int flags, ...)
{
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = modeArgument(flags, arguments);
    va_end(arguments);
    return openNodeAt(dirfd, path, flags, mode);
}

int __openat_2(int dirfd, const char* path, int flags)
{
    return openNodeAt(dirfd, path, flags, 0);
}

int __openat64_2(int dirfd, const char* path, int flags)
{
    return openNodeAt(dirfd, path, flags, 0);
}

int close(int fd)
{
    if (anyHandedOut()) {
        if (varek::emu::Emulator* emulator = varek::emu::Emulator::get()) {
            int status = 0;
            if (emulator->close(fd, status)) {
                // Returned as it stands, unlike the ioctl status: result() does not translate it
                // into errno.
                return status;
            }
        }
    }
    return varek::emu::EmuLibc::close(fd);
}

int ioctl(int fd, unsigned long request, ...)
{
    va_list arguments;
    va_start(arguments, request);
    // Fetched for every request, because nothing here tells which requests carry an argument; it
    // is forwarded unchanged on both paths.
    void* argument = va_arg(arguments, void*);
    va_end(arguments);
    if (anyHandedOut()) {
        if (varek::emu::Emulator* emulator = varek::emu::Emulator::get()) {
            int status = 0;
            if (emulator->ioctl(fd, request, argument, status)) {
                return result(status);
            }
        }
    }
    return varek::emu::EmuLibc::ioctl(fd, request, argument);
}

void* mmap(void* address, size_t length, int protection, int flags, int fd, off_t offset)
{
    return mapNode(address, length, protection, flags, fd, offset);
}

void* mmap64(void* address, size_t length, int protection, int flags, int fd, off64_t offset)
{
    // On x86-64 Linux off64_t and off_t have the same width, so the offset is not truncated.
    return mapNode(address, length, protection, flags, fd, offset);
}

int munmap(void* address, size_t length)
{
    if (anyHandedOut()) {
        if (varek::emu::Emulator* emulator = varek::emu::Emulator::get()) {
            int status = 0;
            // The emulator decides from the address range whether the call is its own; false
            // leaves the range to the C library.
            if (emulator->munmap(address, length, status)) {
                return status;
            }
        }
    }
    return varek::emu::EmuLibc::munmap(address, length);
}

}  // extern "C"
