#include "service/ConsumerKinds.h"

#include "consumers/FileWriter.h"
#include "consumers/KafkaProducer.h"
#include "consumers/ZmqPublisher.h"
#include "consumers/ZmqPusher.h"
#include "service/DataPaths.h"
#include "service/FieldChecks.h"
#include "service/PipelineMapping.h"

#include <algorithm>
#include <iterator>

namespace varek::service {

namespace {

namespace fs = std::filesystem;
using Consumer = vorqid::v1::ExtendedConsumer;
using Plan = varek::StatusOr<ConsumerKind::Make>;

constexpr std::uint32_t MIN_FILE_SIZE = 4096;
// The data root, the data file, the user-data file, the list, and two while a file is made.
constexpr std::uint64_t FILE_WRITER_DESCRIPTORS = 6;
// A ZeroMQ consumer on the shared context: the mailboxes of its socket, of its monitor and of the
// guard's end of it, and the listening socket; each connected peer takes one more while it stays,
// up to the context's cap.
constexpr std::uint64_t ZMQ_DESCRIPTORS = 4;
// A producer's own threads (main, background, one per broker it talks to) and their wake-up pipes.
constexpr std::uint64_t KAFKA_DESCRIPTORS = 16;
// librdkafka's main and internal threads and one per broker it talks to, room for five. A ZeroMQ
// consumer shares the daemon's one context, so it takes its own thread only.
constexpr std::uint64_t KAFKA_PRODUCER_THREADS = 7;

std::uint64_t fileDescriptors(const CheckPolicy&)
{
    return FILE_WRITER_DESCRIPTORS;
}

std::uint64_t senderDescriptors(const CheckPolicy&)
{
    return varek::SENDER_DESCRIPTORS;
}

std::uint64_t zmqDescriptors(const CheckPolicy& policy)
{
    const int cap = policy.zmqContext != nullptr ? policy.zmqContext->access().maxConnections
                                                 : varek::ZmqAccess::DEFAULT_MAX_CONNECTIONS;
    return ZMQ_DESCRIPTORS + static_cast<std::uint64_t>(cap);
}

std::uint64_t kafkaDescriptors(const CheckPolicy&)
{
    return KAFKA_DESCRIPTORS;
}

// The basename names a place inside the data root where the writer's longest name fits.
varek::Status checkBasename(const varek::rpc::FileDestination& file, const std::string& field, const fs::path& dataRoot,
                            std::size_t stream, std::size_t consumer)
{
    const std::string& basename = file.basename();
    if (const std::size_t at = controlCharacter(basename); at != std::string::npos) {
        return invalidField(field, "a control character at byte " + std::to_string(at) + " of " + quote(basename));
    }
    const auto target = resolveFileTarget(basename, dataRoot);
    if (!target) {
        return invalidField(field, quote(basename) + " is not a file name inside the data root");
    }
    const std::size_t limit = longestName(target->directory);
    for (const fs::path& part : target->directory) {
        if (part.native().size() > limit) {
            return invalidField(field, "a directory name of " + std::to_string(part.native().size()) +
                                           " bytes is longer than the file system takes (" + std::to_string(limit) +
                                           ")");
        }
    }
    const std::size_t longest = RunFileNames::longestDataPrefix(target->name.size(), file.no_date(), stream, consumer) +
                                varek::FileWriter::LONGEST_SUFFIX;
    if (longest > limit) {
        return invalidField(field, "the file names made of " + quote(target->name) + " reach " +
                                       std::to_string(longest) + " bytes, longer than the file system takes (" +
                                       std::to_string(limit) + ")");
    }
    return {};
}

varek::Status checkFile(const Consumer& consumer, ConsumerCheck& context)
{
    const auto& file = consumer.file_destination();
    if (varek::Status status =
            checkBasename(file, context.field + ".basename", context.dataRoot, context.stream, context.index);
        !status.ok()) {
        return status;
    }
    if (file.max_file_size() != 0 && file.max_file_size() < MIN_FILE_SIZE) {
        return invalidField(context.field + ".maxFileSize",
                            std::to_string(file.max_file_size()) + " is below " + std::to_string(MIN_FILE_SIZE));
    }
    return {};
}

varek::Status checkUdp(const Consumer& consumer, ConsumerCheck& context)
{
    const varek::StatusOr<varek::endpoint> address = endpointOf(consumer.udp_address());
    return address.ok() ? varek::Status() : invalidField(context.field, address.status().message());
}

// The settings as the consumer takes them, and an endpoint that can be bound now and that no other
// consumer of the pipeline binds.
varek::Status checkZmq(const vorqid::v1::ZmqEndpoint& zmq, ConsumerCheck& context)
{
    const varek::ZmqSettings settings = zmqSettings(zmq, 0, 0, context.policy);
    if (const varek::Status checked = varek::ZmqConsumer::checkSettings(settings); !checked.ok()) {
        return invalidField(context.field, controlCharacter(zmq.endpoint()) != std::string::npos
                                               ? "endpoint " + quote(zmq.endpoint()) + " has a control character"
                                               : checked.message());
    }
    if (zmq.endpoint().find('*') == std::string::npos && !context.endpoints.insert(zmq.endpoint()).second) {
        return invalidField(context.field + ".endpoint",
                            quote(zmq.endpoint()) + " is bound by another consumer already");
    }
    const varek::Status bound = varek::ZmqConsumer::checkBind(settings);
    return bound.ok() ? bound : invalidField(context.field + ".endpoint", bound.message());
}

varek::Status checkZmqPush(const Consumer& consumer, ConsumerCheck& context)
{
    return checkZmq(consumer.zmq_push(), context);
}

varek::Status checkZmqPub(const Consumer& consumer, ConsumerCheck& context)
{
    return checkZmq(consumer.zmq_pub(), context);
}

// The settings as the producer takes them; no broker is contacted, so a cluster that is away now
// does not refuse a pipeline that would run once it is back.
varek::Status checkKafka(const Consumer& consumer, ConsumerCheck& context)
{
    const vorqid::v1::KafkaDestination& kafka = consumer.kafka();
    for (const auto& [name, value] : kafka.properties()) {
        if (controlCharacter(name) != std::string::npos ||
            (!varek::KafkaProducer::secretProperty(name) && controlCharacter(value) != std::string::npos)) {
            return invalidField(context.field + ".properties", "property " + quote(name) + " has a control character");
        }
    }
    const varek::KafkaSettings settings = kafkaSettings(kafka, 0, 0, context.policy.kafkaFiles);
    // By allow-list before anything reaches librdkafka: some of its properties load a library
    // the moment they are set.
    if (const varek::Status properties = varek::KafkaProducer::checkProperties(settings); !properties.ok()) {
        return invalidField(context.field + ".properties", properties.message());
    }
    const varek::Status checked = varek::KafkaProducer::checkSettings(settings);
    return checked.ok() ? checked : invalidField(context.field, checked.message());
}

std::string filePlace(const Consumer& consumer)
{
    return consumer.file_destination().basename();
}

std::string udpPlace(const Consumer& consumer)
{
    return consumer.udp_address().host() + ":" + std::to_string(consumer.udp_address().port());
}

std::string zmqPushPlace(const Consumer& consumer)
{
    return consumer.zmq_push().endpoint();
}

std::string zmqPubPlace(const Consumer& consumer)
{
    return consumer.zmq_pub().endpoint();
}

std::string kafkaPlace(const Consumer& consumer)
{
    return consumer.kafka().topic() + "[" + std::to_string(consumer.kafka().partition()) + "]";
}

Plan filePlan(const Consumer& consumer, const ConsumerBuild& build)
{
    const varek::rpc::FileDestination& file = consumer.file_destination();
    // Resolved again: the directories may have changed since the configuration was checked.
    const auto target = resolveFileTarget(file.basename(), build.dataRoot);
    if (!target) {
        return varek::failedPrecondition("streams[" + std::to_string(build.stream) + "].consumers[" +
                                         std::to_string(build.index) +
                                         "]: the file destination is no longer inside the data root");
    }
    varek::FileWriter::Settings settings;
    settings.directory = target->directory;
    // The writer reaches the directory from the root without following a link, for every file.
    std::error_code error;
    settings.root = fs::weakly_canonical(build.dataRoot, error);
    settings.prefix =
        RunFileNames{build.startDate, build.run}.dataPrefix(target->name, file.no_date(), build.stream, build.index);
    settings.maxFileSize = file.max_file_size() != 0 ? file.max_file_size() : varek::FileWriter::DEFAULT_MAX_FILE_SIZE;
    settings.maxWrite = file.max_chunk_size();
    settings.index = static_cast<int>(build.stream);
    return ConsumerKind::Make([settings, log = build.log](varek::VarekReceiver* source) {
        return std::make_unique<varek::FileWriter>(settings, source, log());
    });
}

Plan udpPlan(const Consumer& consumer, const ConsumerBuild& build)
{
    return varek::senderPlan(consumer.udp_address().host(), static_cast<int>(consumer.udp_address().port()), build.log)
        .make;
}

template <typename Kind> Plan zmqPlan(const vorqid::v1::ZmqEndpoint& zmq, const ConsumerBuild& build)
{
    const varek::ZmqSettings settings =
        zmqSettings(zmq, build.run, static_cast<std::uint32_t>(build.stream), build.policy);
    return ConsumerKind::Make([settings, log = build.log](varek::VarekReceiver* source) {
        return std::make_unique<Kind>(settings, source, log());
    });
}

Plan zmqPushPlan(const Consumer& consumer, const ConsumerBuild& build)
{
    return zmqPlan<varek::ZmqPusher>(consumer.zmq_push(), build);
}

Plan zmqPubPlan(const Consumer& consumer, const ConsumerBuild& build)
{
    return zmqPlan<varek::ZmqPublisher>(consumer.zmq_pub(), build);
}

Plan kafkaPlan(const Consumer& consumer, const ConsumerBuild& build)
{
    const varek::KafkaSettings settings =
        kafkaSettings(consumer.kafka(), build.run, static_cast<std::uint32_t>(build.stream), build.policy.kafkaFiles);
    return ConsumerKind::Make([settings, log = build.log](varek::VarekReceiver* source) {
        return std::make_unique<varek::KafkaProducer>(settings, source, log());
    });
}

const ConsumerKind KINDS[] = {
    {.target = Consumer::kFileDestination,
     .name = "FileWriter",
     .defaultLag = varek::LagPolicy::hold,
     .recordedDefaultLag = varek::LagPolicy::hold,
     .dropsOnly = false,
     .extraThreads = 0,
     .descriptors = fileDescriptors,
     .records = true,
     .check = checkFile,
     .place = filePlace,
     .plan = filePlan},
    // A forward has no flow control: it falls behind only when this host runs short of time, and
    // reading back from the disk then would add to the load. It catches up only when told to.
    {.target = Consumer::kUdpAddress,
     .name = varek::SENDER_KIND,
     .defaultLag = varek::LagPolicy::detach,
     .recordedDefaultLag = varek::LagPolicy::detach,
     .dropsOnly = false,
     .extraThreads = 0,
     .descriptors = senderDescriptors,
     .records = false,
     .check = checkUdp,
     .place = udpPlace,
     .plan = udpPlan},
    {.target = Consumer::kZmqPush,
     .name = "ZmqPusher",
     .defaultLag = varek::LagPolicy::detach,
     .recordedDefaultLag = varek::LagPolicy::catchUp,
     .dropsOnly = false,
     .extraThreads = 0,
     .descriptors = zmqDescriptors,
     .records = false,
     .check = checkZmqPush,
     .place = zmqPushPlace,
     .plan = zmqPushPlan},
    {.target = Consumer::kZmqPub,
     .name = "ZmqPublisher",
     .defaultLag = varek::LagPolicy::drop,
     .recordedDefaultLag = varek::LagPolicy::drop,
     .dropsOnly = true,
     .extraThreads = 0,
     .descriptors = zmqDescriptors,
     .records = false,
     .check = checkZmqPub,
     .place = zmqPubPlace,
     .plan = zmqPubPlan},
    {.target = Consumer::kKafka,
     .name = "KafkaProducer",
     .defaultLag = varek::LagPolicy::detach,
     .recordedDefaultLag = varek::LagPolicy::catchUp,
     .dropsOnly = false,
     .extraThreads = KAFKA_PRODUCER_THREADS,
     .descriptors = kafkaDescriptors,
     .records = false,
     .check = checkKafka,
     .place = kafkaPlace,
     .plan = kafkaPlan},
};

}  // namespace

std::span<const ConsumerKind> consumerKinds()
{
    return KINDS;
}

const ConsumerKind* consumerKind(vorqid::v1::ExtendedConsumer::TargetCase target)
{
    const auto found = std::find_if(std::begin(KINDS), std::end(KINDS),
                                    [target](const ConsumerKind& kind) { return kind.target == target; });
    return found != std::end(KINDS) ? &*found : nullptr;
}

std::string fieldName(const ConsumerKind& kind)
{
    // A case of the oneof is the number of its field.
    return Consumer::descriptor()->FindFieldByNumber(static_cast<int>(kind.target))->json_name();
}

}  // namespace varek::service
