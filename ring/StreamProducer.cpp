#include "ring/StreamProducer.h"

#include "ring/ByteStream.h"

namespace varek {

std::uint64_t StreamProducer::takeReturned()
{
    return m_stream->takeReturned();
}

}  // namespace varek
