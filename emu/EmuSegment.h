#pragma once

// One contiguous segment of the emulated contiguous-memory driver: a shared
// memory object with its physical address, handle and name, and the view
// the DMA engine writes through. Immutable; shared by reference between the
// driver and the engine, so its memory stays mapped while either uses it.

#include <cstdint>
#include <string>

namespace emu {

class EmuSegment {
 public:
  EmuSegment(int memfd, uint8_t* alias, uint64_t physical, uint64_t size, uint32_t handle, std::string name);
  ~EmuSegment();
  EmuSegment(const EmuSegment&) = delete;
  EmuSegment& operator=(const EmuSegment&) = delete;

  int memfd() const { return m_memfd; }
  uint8_t* alias() const { return m_alias; }
  uint64_t physical() const { return m_physical; }
  uint64_t size() const { return m_size; }
  uint32_t handle() const { return m_handle; }
  const std::string& name() const { return m_name; }

 private:
  int m_memfd;
  uint8_t* m_alias;
  uint64_t m_physical;
  uint64_t m_size;
  uint32_t m_handle;
  std::string m_name;
};

}  // namespace emu
