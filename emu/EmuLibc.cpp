#include "emu/EmuLibc.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

namespace emu {

namespace {

using OpenFn = int (*)(const char*, int, ...);
using OpenatFn = int (*)(int, const char*, int, ...);
using CloseFn = int (*)(int);
using IoctlFn = int (*)(int, unsigned long, ...);
using MmapFn = void* (*)(void*, size_t, int, int, int, off_t);
using MunmapFn = int (*)(void*, size_t);

template <typename Fn>
Fn next(const char* name) {
  void* symbol = dlsym(RTLD_NEXT, name);
  if (symbol == nullptr) {
    std::fprintf(stderr, "vorqi emulator: no %s after the emulator\n", name);
    std::abort();
  }
  return reinterpret_cast<Fn>(symbol);
}

struct Functions {
  OpenFn open = next<OpenFn>("open");
  OpenatFn openat = next<OpenatFn>("openat");
  CloseFn close = next<CloseFn>("close");
  IoctlFn ioctl = next<IoctlFn>("ioctl");
  MmapFn mmap = next<MmapFn>("mmap");
  MunmapFn munmap = next<MunmapFn>("munmap");
};

const Functions& functions() {
  static const Functions resolved;
  return resolved;
}

}  // namespace

int EmuLibc::open(const char* path, int flags, mode_t mode) {
  return functions().open(path, flags, mode);
}

int EmuLibc::openat(int dirfd, const char* path, int flags, mode_t mode) {
  return functions().openat(dirfd, path, flags, mode);
}

int EmuLibc::close(int fd) {
  return functions().close(fd);
}

int EmuLibc::ioctl(int fd, unsigned long request, void* argument) {
  return functions().ioctl(fd, request, argument);
}

void* EmuLibc::mmap(void* address, size_t length, int protection, int flags, int fd, off_t offset) {
  return functions().mmap(address, length, protection, flags, fd, offset);
}

int EmuLibc::munmap(void* address, size_t length) {
  return functions().munmap(address, length);
}

}  // namespace emu
