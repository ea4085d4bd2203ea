/*
 * Turns the configuration's messages into what the pipeline is built from, and converts between
 * its plain and its extended form. The two conversions go through the serialized bytes, so they
 * rest on both messages using the same field numbers and types. The other functions read one
 * stream or consumer and fill in defaults where a field is 0 or a policy is left open.
 * streamRecorded supplies the `recorded` that lagPolicyOf needs, and the checks use both, so a
 * check and a run can agree on the policy.
 */
#include "service/PipelineMapping.h"

#include "service/ConsumerKinds.h"

#include <algorithm>
#include <chrono>
#include <limits>

namespace varek::service {

vorqid::v1::ExtendedPipelineConfig toExtended(const varek::rpc::PipelineConfig& config)
{
    vorqid::v1::ExtendedPipelineConfig extended;
    // Fields the plain message kept as unknown are in the bytes too, and become ordinary fields
    // here if the extended message knows them.
    extended.ParseFromString(config.SerializeAsString());
    return extended;
}

varek::rpc::PipelineConfig toDaq(const vorqid::v1::ExtendedPipelineConfig& config)
{
    varek::rpc::PipelineConfig daq;
    daq.ParseFromString(config.SerializeAsString());
    // Without this the fields only the extended message has would stay in the result as unknown
    // ones and be written out again with it.
    daq.DiscardUnknownFields();
    return daq;
}

varek::ZmqSettings zmqSettings(const vorqid::v1::ZmqEndpoint& zmq, std::uint32_t run, std::uint32_t stream,
                               const CheckPolicy& policy)
{
    varek::ZmqSettings settings;
    settings.endpoint = zmq.endpoint();
    settings.chunkSize = zmq.chunk_size() != 0 ? zmq.chunk_size() : varek::ZmqConsumer::DEFAULT_CHUNK;
    // Capped before the cast: 3000000000 becomes 2147483647 instead of a negative number.
    settings.highWaterMark = static_cast<int>(
        std::min<std::uint32_t>(zmq.high_water_mark(), static_cast<std::uint32_t>(std::numeric_limits<int>::max())));
    settings.run = run;
    settings.stream = stream;
    // Taken from the service's policy, not from the pipeline, so a configuration cannot grant
    // itself a public endpoint.
    settings.allowPublic = policy.allowPublicZmq;
    settings.context = policy.zmqContext;
    return settings;
}

varek::KafkaSettings kafkaSettings(const vorqid::v1::KafkaDestination& kafka, std::uint32_t run, std::uint32_t stream,
                                   const std::filesystem::path& files)
{
    varek::KafkaSettings settings;
    settings.topic = kafka.topic();
    settings.partition = kafka.partition();
    // 0 stands for the default size, as with the chunk size of zmqSettings.
    settings.messageSize = kafka.message_size() != 0 ? kafka.message_size() : varek::KafkaProducer::DEFAULT_MESSAGE;
    settings.properties.insert(kafka.properties().begin(), kafka.properties().end());
    settings.filesDirectory = files;
    settings.run = run;
    settings.stream = stream;
    return settings;
}

bool streamRecorded(const vorqid::v1::ExtendedStream& stream)
{
    return std::any_of(stream.consumers().begin(), stream.consumers().end(),
                       [](const vorqid::v1::ExtendedConsumer& consumer) {
                           const ConsumerKind* kind = consumerKind(consumer.target_case());
                           // A consumer without a known target counts as not recording, so this
                           // can be asked before the configuration has been checked.
                           return kind != nullptr && kind->records;
                       });
}

// `recorded` must be streamRecorded of the consumer's own stream. It matters only when the policy
// is left to the kind; a policy spelled out wins.
varek::LagPolicy lagPolicyOf(const vorqid::v1::ExtendedConsumer& consumer, bool recorded)
{
    switch (consumer.lag_policy()) {
    case vorqid::v1::LAG_POLICY_HOLD:
        return varek::LagPolicy::hold;
    case vorqid::v1::LAG_POLICY_DROP:
        return varek::LagPolicy::drop;
    case vorqid::v1::LAG_POLICY_DETACH:
        return varek::LagPolicy::detach;
    case vorqid::v1::LAG_POLICY_CATCH_UP:
        return varek::LagPolicy::catchUp;
    default:
        break;
    }
    const ConsumerKind* kind = consumerKind(consumer.target_case());
    if (kind == nullptr) {
        return varek::LagPolicy::detach;
    }
    return recorded ? kind->recordedDefaultLag : kind->defaultLag;
}

varek::CatchUpLimit catchUpLimitOf(const vorqid::v1::ExtendedConsumer& consumer)
{
    // Zeros are passed on as they are; checkCatchUp likewise takes 0 for a limit not given.
    return {consumer.catch_up_limit_bytes(), std::chrono::seconds(consumer.catch_up_limit_seconds())};
}

}  // namespace varek::service
