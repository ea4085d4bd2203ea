#pragma once

// The C library's own open, close, ioctl, mmap and munmap, found past the
// emulator's interposers. The emulator uses these for its own descriptors and
// mappings and to pass every call that is not for an emulated node. Resolved
// on first use; callable from any thread.

#include <sys/types.h>

namespace varek::emu {

class EmuLibc {
public:
    static int open(const char* path, int flags, mode_t mode);
    static int openat(int dirfd, const char* path, int flags, mode_t mode);
    static int close(int fd);
    static int ioctl(int fd, unsigned long request, void* argument);
    static void* mmap(void* address, size_t length, int protection, int flags, int fd, off_t offset);
    static int munmap(void* address, size_t length);
};

}  // namespace varek::emu
