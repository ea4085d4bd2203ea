#pragma once

#include "ring/ByteStream.h"

#include <memory>

namespace varek {

// What a data source shows its consumers: the stream it fills, and nothing of the source itself.
// A receiver is one; a consumer is built from it and keeps only the stream, so that consumers
// need nothing of the receivers. The source sets its stream once, in its constructor, before any
// consumer exists; it owns it to its end.
class StreamSource {
public:
    ByteStream* stream() const { return m_stream.get(); }

protected:
    StreamSource() = default;
    ~StreamSource() = default;
    StreamSource(const StreamSource&) = delete;
    StreamSource& operator=(const StreamSource&) = delete;

    void own(std::unique_ptr<ByteStream> stream) { m_stream = std::move(stream); }

private:
    std::unique_ptr<ByteStream> m_stream;
};

}  // namespace varek
