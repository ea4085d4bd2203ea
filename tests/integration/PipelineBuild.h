#pragma once
// Pieces of the pipelines the vorqid tests configure: a UDP stream on loopback and a file consumer.

#include "daq.pb.h"

#include <cstdint>
#include <string>

namespace varek::test {

// A stream from 127.0.0.1:`port` into a ring of `bufferMiB`.
inline varek::rpc::Stream* udpStream(varek::rpc::PipelineConfig& pipeline, int port, std::uint32_t bufferMiB = 16)
{
    varek::rpc::Stream* stream = pipeline.add_streams();
    stream->mutable_receiver()->mutable_xgbe_address()->set_host("127.0.0.1");
    stream->mutable_receiver()->mutable_xgbe_address()->set_port(static_cast<std::uint32_t>(port));
    stream->mutable_receiver()->set_buffer_size(bufferMiB);
    return stream;
}

// A file consumer of `stream`, its files named `basename` without a date.
inline varek::rpc::FileDestination* toFiles(varek::rpc::Stream* stream, const std::string& basename)
{
    varek::rpc::FileDestination* file = stream->add_consumers()->mutable_file_destination();
    file->set_basename(basename);
    file->set_no_date(true);
    return file;
}

}  // namespace varek::test
