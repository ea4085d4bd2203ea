/*
 * Refuses a pipeline configuration at the first rule it breaks and weighs what a run would take
 * against what the host has left. checkPipeline counts descriptors for the whole configuration,
 * goes stream by stream through the receiver and then its consumers, and ends with the memory and
 * threads of all streams together. The sets of ports, channels and endpoints live for one such
 * call and pass from stream to stream, so that a port or card used twice is found across streams.
 * checkDisk stands apart: checkPipeline does not call it, so a configuration that passes may still
 * lack disk space. The host's figures are those of the moment, and a pass holds only for then.
 */
#include "service/PipelineCheck.h"

#include "pipeline/StreamKinds.h"
#include "ring/ByteRing.h"
#include "service/ConsumerKinds.h"
#include "service/FieldChecks.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

namespace varek::service {

namespace {

namespace fs = std::filesystem;
using PipelineConfig = vorqid::v1::ExtendedPipelineConfig;

// Compared with "below", so port 1024 itself needs no permission from the policy.
constexpr std::uint32_t FIRST_UNPRIVILEGED_PORT = 1024;
// The longest a catch-up limit in time may be: a month of recording.
constexpr std::uint32_t MAX_CATCH_UP_SECONDS = 30 * 24 * 3600;
// Shared by the limit in bytes and the one in seconds, which are refused for the same reason.
constexpr const char* NOT_CATCHING_UP = "a limit of LAG_POLICY_CATCH_UP, which this consumer does not run with";

// A receiver with no source set counts as UDP here. descriptorProblem asks before checkReceiver
// has refused such a receiver, so this must give an answer for it too.
varek::ReceiverKind receiverKindOf(const varek::rpc::Receiver& receiver)
{
    return receiver.has_pci_channel() ? varek::ReceiverKind::pcieDma : varek::ReceiverKind::udp;
}

// The descriptors a running consumer of any kind holds.
std::uint64_t consumerDescriptors(const vorqid::v1::ExtendedConsumer& consumer, const CheckPolicy& policy)
{
    // The count runs before checkConsumer, so a consumer without a known target can still turn up;
    // it is counted as a sender and refused later.
    const ConsumerKind* kind = consumerKind(consumer.target_case());
    return kind != nullptr ? kind->descriptors(policy) : varek::SENDER_DESCRIPTORS;
}

// Why a run of the pipeline would run out of descriptors, or "".
std::string descriptorProblem(const PipelineConfig& config, const CheckPolicy& policy)
{
    std::uint64_t needed = 0;
    for (const vorqid::v1::ExtendedStream& stream : config.streams()) {
        needed += varek::receiverKind(receiverKindOf(stream.receiver())).descriptors;
        for (const vorqid::v1::ExtendedConsumer& consumer : stream.consumers()) {
            needed += consumerDescriptors(consumer, policy);
        }
    }
    // When the host gives no figure the check passes, as it does for memory and threads. A need
    // equal to what is free passes too.
    const std::optional<DescriptorRoom> room = descriptorRoom(policy.descriptorReserve);
    if (!room || needed <= room->free) {
        return "";
    }
    return std::to_string(config.streams_size()) + " streams need " + std::to_string(needed) + " descriptors, but " +
           std::to_string(room->free) + " of the limit of " + std::to_string(room->limit) + " are free";
}

// Adds the receiver's port or card to the caller's sets as it goes, so the same sets must be
// handed in for each stream of one configuration and be empty before the first.
varek::Status checkReceiver(const varek::rpc::Receiver& receiver, const std::string& field, std::set<unsigned>& ports,
                            std::set<unsigned>& channels, const CheckPolicy& policy)
{
    // The size is in MiB; the limit itself passes, and so does 0, which is not refused here.
    if (receiver.buffer_size() > varek::PipelineLimits::MAX_RING_MIB) {
        return invalidField(field + ".bufferSize", std::to_string(receiver.buffer_size()) + " MiB is above " +
                                                       std::to_string(varek::PipelineLimits::MAX_RING_MIB));
    }
    switch (receiver.source_case()) {
    case varek::rpc::Receiver::kXgbeAddress: {
        const std::string at = field + ".xgbeAddress";
        const varek::StatusOr<varek::endpoint> address = endpointOf(receiver.xgbe_address());
        if (!address.ok()) {
            return invalidField(at, address.status().message());
        }
        if (address->port() < FIRST_UNPRIVILEGED_PORT && !policy.allowPrivilegedPorts) {
            return invalidField(at, "port " + std::to_string(address->port()) +
                                        " is privileged (below 1024) and this daemon allows none");
        }
        if (!ports.insert(address->port()).second) {
            return invalidField(at, "port " + std::to_string(address->port()) + " has a receiver already");
        }
        // Asked of the host last, once the rules that need only the configuration have passed. The
        // message is wrapped again so that it starts with the field's path.
        const varek::Status bound = checkBind(*address);
        return bound.ok() ? bound : invalidField(at, bound.message());
    }
    case varek::rpc::Receiver::kPciChannel: {
        const std::string at = field + ".pciChannel";
        const int cards = cardCount();
        // Channels count from 0: with 2 cards found, 0 and 1 pass and 2 is refused; with none
        // found, every channel is refused.
        if (receiver.pci_channel() >= static_cast<unsigned>(cards)) {
            return invalidField(at, "no card " + std::to_string(receiver.pci_channel()) + " (" + std::to_string(cards) +
                                        " found)");
        }
        if (!channels.insert(receiver.pci_channel()).second) {
            return invalidField(at, "card " + std::to_string(receiver.pci_channel()) + " has a receiver already");
        }
        return {};
    }
    // Leaves the switch for the error below, which names the receiver as a whole because there is
    // no source field to point at.
    case varek::rpc::Receiver::SOURCE_NOT_SET:
        break;
    }
    return invalidField(field, "neither xgbeAddress nor pciChannel is set");
}

// `kind` may be null, as checkConsumer calls this before it looks at the target; then only the
// number of the policy is checked.
varek::Status checkLagPolicy(const vorqid::v1::ExtendedConsumer& consumer, const ConsumerKind* kind, const std::string& field)
{
    const int value = consumer.lag_policy();
    // The field can carry a number that no policy has. Let through, it would reach the default
    // branch of lagPolicyOf and quietly run as LAG_POLICY_DEFAULT.
    if (!vorqid::v1::LagPolicy_IsValid(value)) {
        return invalidField(field, std::to_string(value) +
                                       " is none of LAG_POLICY_DEFAULT, LAG_POLICY_HOLD, LAG_POLICY_DROP, "
                                       "LAG_POLICY_DETACH or LAG_POLICY_CATCH_UP");
    }
    if (kind != nullptr && kind->dropsOnly && value != vorqid::v1::LAG_POLICY_DEFAULT && value != vorqid::v1::LAG_POLICY_DROP) {
        return invalidField(field,
                            "a " + fieldName(*kind) +
                                " consumer drops what a viewer cannot take at once: only LAG_POLICY_DROP fits it");
    }
    return {};
}

// "a, b or c": the target fields of every kind.
std::string targetFields()
{
    const auto kinds = consumerKinds();
    std::string fields;
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        // The first place is tested before the last, so a single kind gets no " or " in front of
        // it.
        fields += (i == 0 ? "" : i + 1 == kinds.size() ? " or " : ", ") + fieldName(kinds[i]);
    }
    return fields;
}

// A catch-up reads back from the stream's recording, so it needs one and cannot be the recording;
// its limit fits only it, and one below the ring could never be met: a feed falls half a ring
// behind before it reads back at all.
varek::Status checkCatchUp(const vorqid::v1::ExtendedConsumer& consumer, const ConsumerKind& kind,
                           const vorqid::v1::ExtendedStream& stream, const std::string& field,
                           const std::string& streamField)
{
    // Looks at all consumers of the stream, also those after this one, so a feed may stand before
    // the recording it catches up from.
    const bool recorded = streamRecorded(stream);
    if (consumer.lag_policy() == vorqid::v1::LAG_POLICY_CATCH_UP) {
        if (kind.records) {
            return invalidField(field + ".lagPolicy", "a " + fieldName(kind) +
                                                          " consumer is the recording that others catch up from: "
                                                          "LAG_POLICY_CATCH_UP does not fit it");
        }
        if (!recorded) {
            return invalidField(field + ".lagPolicy",
                                "LAG_POLICY_CATCH_UP reads back from the stream's recording, and no " +
                                    fieldName(*consumerKind(vorqid::v1::ExtendedConsumer::kFileDestination)) +
                                    " consumer records " + streamField);
        }
    }
    // The policy the consumer would really run with, not the one written down: LAG_POLICY_DEFAULT
    // can resolve to catching up on a recorded stream, and then a limit is accepted without
    // LAG_POLICY_CATCH_UP being spelled out.
    const bool catchesUp = lagPolicyOf(consumer, recorded) == varek::LagPolicy::catchUp;
    const std::uint64_t ring = varek::PipelineLimits::ringBytes(stream.receiver().buffer_size());
    // 0 means that no limit was given and skips both tests.
    if (consumer.catch_up_limit_bytes() != 0) {
        if (!catchesUp) {
            return invalidField(field + ".catchUpLimitBytes", NOT_CATCHING_UP);
        }
        // A limit equal to the ring passes: with a ring of 64 MiB, 67108864 B is accepted and
        // 67108863 B refused.
        if (consumer.catch_up_limit_bytes() < ring) {
            return invalidField(field + ".catchUpLimitBytes",
                                std::to_string(consumer.catch_up_limit_bytes()) + " B is below the stream's ring of " +
                                    std::to_string(ring / MEBIBYTE) +
                                    " MiB: a feed falls half a ring behind before it reads back at all");
        }
    }
    if (consumer.catch_up_limit_seconds() != 0) {
        if (!catchesUp) {
            return invalidField(field + ".catchUpLimitSeconds", NOT_CATCHING_UP);
        }
        // 30 days are 2592000 s, which still passes; 2592001 s does not.
        if (consumer.catch_up_limit_seconds() > MAX_CATCH_UP_SECONDS) {
            return invalidField(field + ".catchUpLimitSeconds",
                                std::to_string(consumer.catch_up_limit_seconds()) + " s is above " +
                                    std::to_string(MAX_CATCH_UP_SECONDS) + " (30 days)");
        }
    }
    return {};
}

// Goes from the general to the particular: the lag policy, whether there is a target, the catch-up
// rules, then the check of the kind itself. `k` must be a valid index into the stream's consumers.
varek::Status checkConsumer(const vorqid::v1::ExtendedStream& configured, int k, const std::string& streamField,
                            const fs::path& dataRoot, std::size_t stream, std::set<std::string>& endpoints,
                            const CheckPolicy& policy)
{
    const vorqid::v1::ExtendedConsumer& consumer = configured.consumers(k);
    const std::string field = streamField + ".consumers[" + std::to_string(k) + "]";
    const ConsumerKind* kind = consumerKind(consumer.target_case());
    if (varek::Status status = checkLagPolicy(consumer, kind, field + ".lagPolicy"); !status.ok()) {
        return status;
    }
    // From here on `kind` is dereferenced, so this test has to stay ahead of checkCatchUp and the
    // kind's own check.
    if (kind == nullptr) {
        return invalidField(field, "none of " + targetFields() + " is set");
    }
    if (varek::Status status = checkCatchUp(consumer, *kind, configured, field, streamField); !status.ok()) {
        return status;
    }
    // The path now ends in the target's field, as in "streams[0].consumers[1]." and the field
    // name, so that the kind's check can name its own fields below it.
    ConsumerCheck context{field + "." + fieldName(*kind), dataRoot, stream, static_cast<std::size_t>(k), endpoints,
                          policy};
    return kind->check(consumer, context);
}

}  // namespace

varek::Status checkPipeline(const PipelineConfig& config, const fs::path& dataRoot, const CheckPolicy& policy)
{
    if (config.streams().empty()) {
        return invalidField("streams", "no stream");
    }
    // A lack of descriptors is reported through invalidField like a wrong field, not as
    // resource-exhausted like a lack of memory or threads.
    if (const std::string why = descriptorProblem(config, policy); !why.empty()) {
        return invalidField("streams", why);
    }
    // Declared outside the loop because they must outlast a stream; inside it, two streams could
    // claim the same port or card.
    std::set<unsigned> ports;
    std::set<unsigned> channels;
    std::set<std::string> endpoints;
    for (int i = 0; i < config.streams_size(); ++i) {
        const vorqid::v1::ExtendedStream& stream = config.streams(i);
        const std::string field = "streams[" + std::to_string(i) + "]";
        varek::Status status = checkReceiver(stream.receiver(), field + ".receiver", ports, channels, policy);
        if (!status.ok()) {
            return status;
        }
        // Every consumer holds a reader of the stream's ring, which has room for so many.
        if (stream.consumers_size() > varek::ByteRing::MAX_READERS) {
            return invalidField(field + ".consumers",
                                "at most " + std::to_string(varek::ByteRing::MAX_READERS) + " consumers per stream");
        }
        // A stream without consumers passes: nothing here asks for one.
        for (int k = 0; k < stream.consumers_size(); ++k) {
            status = checkConsumer(stream, k, field, dataRoot, static_cast<std::size_t>(i), endpoints, policy);
            if (!status.ok()) {
                return status;
            }
        }
    }
    // After the loop, so that a wrong field is reported as such before any shortage of memory, and
    // the ring sizes added up are ones checkReceiver has let through.
    if (varek::Status memory = checkMemory(config, policy); !memory.ok()) {
        return memory;
    }
    return checkThreads(config, policy);
}

// Converts first, so that both forms of the configuration go through the same rules.
varek::Status checkPipeline(const varek::rpc::PipelineConfig& config, const fs::path& dataRoot,
                            const CheckPolicy& policy)
{
    return checkPipeline(toExtended(config), dataRoot, policy);
}

varek::Status checkMemory(const PipelineConfig& config, const CheckPolicy& policy)
{
    std::uint64_t rings = 0;
    for (const vorqid::v1::ExtendedStream& stream : config.streams()) {
        rings += varek::PipelineLimits::ringBytes(stream.receiver().buffer_size());
    }
    const std::optional<std::uint64_t> available = availableMemory();
    if (!available) {
        return {};
    }
    // The subtraction is unsigned: with a reserve above what is available it would wrap to a huge
    // number and let any ring through, so it stops at 0. With 1000 MiB available and 256 MiB in
    // reserve, rings of 744 MiB pass and 745 MiB do not.
    const std::uint64_t usable = *available > policy.memoryReserve ? *available - policy.memoryReserve : 0;
    if (rings <= usable) {
        return {};
    }
    return varek::resourceExhausted("streams: the rings need " + std::to_string(rings / MEBIBYTE) + " MiB in all, but " +
           std::to_string(*available / MEBIBYTE) + " MiB are available, less a reserve of " +
           std::to_string(policy.memoryReserve / MEBIBYTE) + " MiB");
}

std::uint64_t threadsNeeded(const PipelineConfig& config)
{
    std::uint64_t needed = 0;
    for (const vorqid::v1::ExtendedStream& stream : config.streams()) {
        needed += varek::receiverKind(receiverKindOf(stream.receiver())).threads;
        for (const vorqid::v1::ExtendedConsumer& consumer : stream.consumers()) {
            const ConsumerKind* kind = consumerKind(consumer.target_case());
            // A consumer without a known kind still counts with the threads common to all
            // consumers, so the sum can be made for a configuration not yet checked.
            needed += varek::CONSUMER_THREADS + (kind != nullptr ? kind->extraThreads : 0);
        }
    }
    return needed;
}

varek::Status checkThreads(const PipelineConfig& config, const CheckPolicy& policy)
{
    const std::optional<ThreadRoom> room = threadRoom();
    if (!room) {
        return {};
    }
    const std::uint64_t needed = threadsNeeded(config);
    // Stops at 0 for the same reason as in checkMemory. With 100 threads left and a reserve of 20,
    // a need of 80 passes and 81 is refused.
    const std::uint64_t usable = room->room > policy.threadReserve ? room->room - policy.threadReserve : 0;
    if (needed <= usable) {
        return {};
    }
    return varek::resourceExhausted("streams: " + std::to_string(config.streams_size()) + " streams need " + std::to_string(needed) +
           " threads, but " + std::to_string(room->room) + " are left below " + room->limit + ", less a reserve of " +
           std::to_string(policy.threadReserve) + " for the service");
}

bool recordsFiles(const PipelineConfig& config)
{
    // False for a configuration without streams.
    return std::any_of(config.streams().begin(), config.streams().end(), streamRecorded);
}

varek::Status checkDisk(const PipelineConfig& config, const fs::path& dataRoot, const CheckPolicy& policy)
{
    // A pipeline that records nothing passes whatever the state of the disk; the data root is not
    // even looked at.
    if (!recordsFiles(config)) {
        return {};
    }
    const std::optional<std::uint64_t> available = freeSpace(dataRoot);
    // Unlike memory and threads, an unknown figure refuses here. The reason comes from errno, so
    // no call that may change it belongs between the probe and this message.
    if (!available) {
        return varek::resourceExhausted("cannot tell the free space of " + dataRoot.string() + ": " +
                                        std::strerror(errno));
    }
    // Only the reserve is compared; how much the run will write plays no part.
    if (*available >= policy.diskReserve) {
        return {};
    }
    return varek::resourceExhausted("the data root " + dataRoot.string() + " has " + std::to_string(*available / MEBIBYTE) +
           " MiB free, less than the reserve of " + std::to_string(policy.diskReserve / MEBIBYTE) + " MiB");
}

}  // namespace varek::service
