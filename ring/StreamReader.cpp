#include "ring/StreamReader.h"

#include "ring/ByteStream.h"

namespace varek {

void StreamReader::release(std::uint64_t n)
{
    const std::uint64_t returned = m_ring->release(m_index, n);
    if (returned != 0) {
        m_stream->returned(returned);
    }
}

}  // namespace varek
