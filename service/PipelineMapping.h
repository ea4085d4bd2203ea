#pragma once
// How a configured pipeline maps onto the schemas and onto the consumers' own settings: the Daq
// schema's pipeline and vorqid's wider one, a ZeroMQ or Kafka destination as its consumer takes
// it, and the lag policy a consumer runs with. Pure functions; any thread.

#include "consumers/DataConsumer.h"
#include "consumers/KafkaProducer.h"
#include "consumers/ZmqConsumer.h"
#include "daq.pb.h"
#include "service/CheckPolicy.h"
#include "vorqid_pipeline.pb.h"

#include <cstdint>
#include <filesystem>

namespace varek::service {

// The Daq schema's pipeline as an extended one: the same bytes, read with the wider schema.
vorqid::v1::ExtendedPipelineConfig toExtended(const varek::rpc::PipelineConfig& config);
// What the Daq schema can say of an extended pipeline: consumers of the extended kinds stay in
// their places, with no target, so that every consumer keeps its index.
varek::rpc::PipelineConfig toDaq(const vorqid::v1::ExtendedPipelineConfig& config);

// A ZeroMQ consumer's settings, with the defaults in place of zeros and the policy's context.
varek::ZmqSettings zmqSettings(const vorqid::v1::ZmqEndpoint& zmq, std::uint32_t run, std::uint32_t stream,
                               const CheckPolicy& policy);
// A Kafka consumer's settings, with the defaults in place of zeros and its files looked for in
// `files` (the policy's kafkaFiles).
varek::KafkaSettings kafkaSettings(const vorqid::v1::KafkaDestination& kafka, std::uint32_t run, std::uint32_t stream,
                                   const std::filesystem::path& files);

// Whether a consumer of the stream records it, so that the others may catch up from its files.
bool streamRecorded(const vorqid::v1::ExtendedStream& stream);
// The lag policy a checked consumer runs with, its kind's default filled in: the one for a stream
// that is recorded when `recorded`.
varek::LagPolicy lagPolicyOf(const vorqid::v1::ExtendedConsumer& consumer, bool recorded);
// How far a catching-up consumer may fall behind, as configured.
varek::CatchUpLimit catchUpLimitOf(const vorqid::v1::ExtendedConsumer& consumer);

}  // namespace varek::service
