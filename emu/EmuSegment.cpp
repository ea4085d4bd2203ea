/*
 * Takes ownership of a segment's descriptor and mapping at construction and gives both back, the
 * mapping first, when it is destroyed.
 */
#include "emu/EmuSegment.h"

#include <utility>

#include "emu/EmuLibc.h"

namespace emu {

EmuSegment::EmuSegment(int memfd, uint8_t* alias, uint64_t physical, uint64_t size, uint32_t handle,
                       std::string name)
    : m_memfd(memfd), m_alias(alias), m_physical(physical), m_size(size), m_handle(handle), m_name(std::move(name)) {}

EmuSegment::~EmuSegment() {
  EmuLibc::munmap(m_alias, m_size);
  EmuLibc::close(m_memfd);
}

}  // namespace emu
