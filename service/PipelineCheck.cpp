#include "service/PipelineCheck.h"

#include "ring/ByteRing.h"
#include "consumers/FileWriter.h"
#include "consumers/KafkaProducer.h"
#include "net/QuotedText.h"
#include "card/TavlorCard.h"
#include "net/UniqueFd.h"
#include "consumers/ZmqConsumer.h"
#include "net/endpoint.h"

#include <climits>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <set>
#include <stdexcept>

namespace vorqid {

namespace {

namespace fs = std::filesystem;
using PipelineConfig = v1::ExtendedPipelineConfig;

constexpr std::uint32_t MAX_PORT = 65535;
constexpr std::uint32_t FIRST_UNPRIVILEGED_PORT = 1024;
// Descriptors a run holds per receiver and per consumer, with room for the short-lived ones.
constexpr std::uint64_t UDP_RECEIVER_DESCRIPTORS = 1;
constexpr std::uint64_t CARD_RECEIVER_DESCRIPTORS = 4;
// The data root, the data file, the user-data file, the list, and two while a file is made.
constexpr std::uint64_t FILE_WRITER_DESCRIPTORS = 6;
constexpr std::uint64_t SENDER_DESCRIPTORS = 1;
// A ZeroMQ consumer on the shared context: the mailboxes of its socket, of its monitor and of the
// guard's end of it, and the listening socket; each connected peer takes one more while it stays,
// up to the context's cap.
constexpr std::uint64_t ZMQ_DESCRIPTORS = 4;
// A producer's own threads (main, background, one per broker it talks to) and their wake-up pipes.
constexpr std::uint64_t KAFKA_DESCRIPTORS = 16;
// Threads a run starts: one per receiver and one per consumer, and for a Kafka consumer those of its
// producer beside (librdkafka's main and internal threads and one per broker it talks to, room for
// five). A ZeroMQ consumer shares the daemon's one context, so it takes its own thread only.
constexpr std::uint64_t RECEIVER_THREADS = 1;
constexpr std::uint64_t CONSUMER_THREADS = 1;
constexpr std::uint64_t KAFKA_PRODUCER_THREADS = 7;
constexpr const char* MEMINFO = "/proc/meminfo";
constexpr const char* CGROUP_ROOT = "/sys/fs/cgroup";
// The most of a client's text a refusal quotes.
constexpr std::size_t QUOTED_BYTES = 32;
// What the writer puts between a destination's name and its own suffixes: "_" and the start
// date ("%Y%m%d-%H%M%S"), "_run" and the run number (at least six digits of a 32-bit number), and
// "_s<stream>" with "c<consumer>" for every consumer after a stream's first.
constexpr std::size_t DATE_PART = 16;
constexpr std::size_t RUN_PART = 4 + 10;

std::size_t digits(std::size_t n)
{
    return std::to_string(n).size();
}

// A short piece of client text, safe to show on one line: quoted, with every byte that is not
// printable ASCII escaped, cut after a few bytes.
std::string quote(const std::string& text)
{
    return varek::quoteText(text, QUOTED_BYTES);
}

// The byte offset of the first control character (C0, DEL or, UTF-8 encoded, C1), or npos.
std::size_t controlCharacter(const std::string& text)
{
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        const bool c1 = c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                        static_cast<unsigned char>(text[i + 1]) <= 0x9f;
        if (c < 0x20 || c == 0x7f || c1) {
            return i;
        }
    }
    return std::string::npos;
}

// The longest file name the file system takes in `directory`, asked of its nearest existing part.
std::size_t longestName(fs::path directory)
{
    std::error_code error;
    while (!directory.empty() && !fs::exists(directory, error) && directory != directory.parent_path()) {
        directory = directory.parent_path();
    }
    const long limit = ::pathconf(directory.empty() ? "/" : directory.c_str(), _PC_NAME_MAX);
    return limit > 0 ? static_cast<std::size_t>(limit) : NAME_MAX;
}

grpc::Status invalid(const std::string& field, const std::string& why)
{
    return {grpc::StatusCode::INVALID_ARGUMENT, field + ": " + why};
}

// The address as an endpoint, or the reason it is none.
std::optional<varek::endpoint> parseAddress(const varek::rpc::InetAddress& address, std::string& why)
{
    if (address.port() == 0 || address.port() > MAX_PORT) {
        why = "port " + std::to_string(address.port()) + " is not 1 to 65535";
        return std::nullopt;
    }
    try {
        return varek::endpoint(address.host(), static_cast<unsigned short>(address.port()));
    } catch (const std::runtime_error& e) {
        why = "cannot use address " + quote(address.host()) + ": " + e.what();
        return std::nullopt;
    }
}

// Whether a UDP socket could be bound to the address right now (the receiver binds it at Start).
std::string bindProblem(const varek::endpoint& address)
{
    const sockaddr* raw = address.sockaddr();
    UniqueFd probe(::socket(raw->sa_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const socklen_t length = raw->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    if (!probe.valid() || ::bind(probe.get(), raw, length) != 0) {
        return std::string("cannot bind ") + address.address() + ":" + std::to_string(address.port()) + ": " +
               std::strerror(errno);
    }
    return "";
}

int cardCount()
{
    try {
        return TavlorCard::number_of_devices();
    } catch (const std::exception&) {
        return 0;
    }
}

grpc::Status checkReceiver(const varek::rpc::Receiver& receiver, const std::string& field, std::set<unsigned>& ports,
                           std::set<unsigned>& channels, const CheckPolicy& policy)
{
    if (receiver.buffer_size() > varek::PipelineLimits::MAX_RING_MIB) {
        return invalid(field + ".buffer_size",
                       std::to_string(receiver.buffer_size()) + " MiB is above " + std::to_string(varek::PipelineLimits::MAX_RING_MIB));
    }
    switch (receiver.source_case()) {
    case varek::rpc::Receiver::kXgbeAddress: {
        std::string why;
        const auto address = parseAddress(receiver.xgbe_address(), why);
        if (!address) {
            return invalid(field + ".xgbe_address", why);
        }
        if (address->port() < FIRST_UNPRIVILEGED_PORT && !policy.allowPrivilegedPorts) {
            return invalid(field + ".xgbe_address", "port " + std::to_string(address->port()) +
                                                        " is privileged (below 1024) and this daemon allows none");
        }
        if (!ports.insert(address->port()).second) {
            return invalid(field + ".xgbe_address",
                           "port " + std::to_string(address->port()) + " has a receiver already");
        }
        why = bindProblem(*address);
        return why.empty() ? grpc::Status::OK : invalid(field + ".xgbe_address", why);
    }
    case varek::rpc::Receiver::kPciChannel: {
        const int cards = cardCount();
        if (receiver.pci_channel() >= static_cast<unsigned>(cards)) {
            return invalid(field + ".pci_channel", "no card " + std::to_string(receiver.pci_channel()) + " (" +
                                                       std::to_string(cards) + " found)");
        }
        if (!channels.insert(receiver.pci_channel()).second) {
            return invalid(field + ".pci_channel",
                           "card " + std::to_string(receiver.pci_channel()) + " has a receiver already");
        }
        return grpc::Status::OK;
    }
    case varek::rpc::Receiver::SOURCE_NOT_SET:
        break;
    }
    return invalid(field, "neither xgbe_address nor pci_channel is set");
}

// The basename names a place inside the data root where the writer's longest name fits.
grpc::Status checkBasename(const varek::rpc::FileDestination& file, const std::string& field, const fs::path& dataRoot,
                           std::size_t stream, std::size_t consumer)
{
    const std::string& basename = file.basename();
    if (const std::size_t at = controlCharacter(basename); at != std::string::npos) {
        return invalid(field, "a control character at byte " + std::to_string(at) + " of " + quote(basename));
    }
    const auto target = resolveFileTarget(basename, dataRoot);
    if (!target) {
        return invalid(field, quote(basename) + " is not a file name inside the data root");
    }
    const std::size_t limit = longestName(target->directory);
    for (const fs::path& part : target->directory) {
        if (part.native().size() > limit) {
            return invalid(field, "a directory name of " + std::to_string(part.native().size()) +
                                      " bytes is longer than the file system takes (" + std::to_string(limit) + ")");
        }
    }
    const std::size_t longest = target->name.size() + (file.no_date() ? 0 : DATE_PART) + RUN_PART + 2 +
                                digits(stream) + (consumer == 0 ? 0 : 1 + digits(consumer)) +
                                varek::FileWriter::LONGEST_SUFFIX;
    if (longest > limit) {
        return invalid(field, "the file names made of " + quote(target->name) + " reach " + std::to_string(longest) +
                                  " bytes, longer than the file system takes (" + std::to_string(limit) + ")");
    }
    return grpc::Status::OK;
}

// The settings as the consumer takes them, and an endpoint that can be bound now and that no other
// consumer of the pipeline binds.
grpc::Status checkZmq(const v1::ZmqEndpoint& zmq, const std::string& field, std::set<std::string>& endpoints,
                      const CheckPolicy& policy)
{
    const varek::ZmqSettings settings = zmqSettings(zmq, 0, 0, policy);
    if (std::string why = varek::ZmqConsumer::settingsProblem(settings); !why.empty()) {
        if (controlCharacter(zmq.endpoint()) != std::string::npos) {
            why = "endpoint " + quote(zmq.endpoint()) + " has a control character";
        }
        return invalid(field, why);
    }
    if (zmq.endpoint().find('*') == std::string::npos && !endpoints.insert(zmq.endpoint()).second) {
        return invalid(field + ".endpoint", quote(zmq.endpoint()) + " is bound by another consumer already");
    }
    const std::string why = varek::ZmqConsumer::bindProblem(settings);
    return why.empty() ? grpc::Status::OK : invalid(field + ".endpoint", why);
}

// The settings as the producer takes them; no broker is contacted, so a cluster that is away now
// does not refuse a pipeline that would run once it is back.
grpc::Status checkKafka(const v1::KafkaDestination& kafka, const std::string& field, const fs::path& files)
{
    for (const auto& [name, value] : kafka.properties()) {
        if (controlCharacter(name) != std::string::npos ||
            (!varek::KafkaProducer::secretProperty(name) && controlCharacter(value) != std::string::npos)) {
            return invalid(field + ".properties", "property " + quote(name) + " has a control character");
        }
    }
    const varek::KafkaSettings settings = kafkaSettings(kafka, 0, 0, files);
    // By allow-list before anything reaches librdkafka: some of its properties load a library
    // the moment they are set.
    if (const std::string why = varek::KafkaProducer::propertiesProblem(settings); !why.empty()) {
        return invalid(field + ".properties", why);
    }
    const std::string why = varek::KafkaProducer::settingsProblem(settings);
    return why.empty() ? grpc::Status::OK : invalid(field, why);
}

grpc::Status checkLagPolicy(const v1::ExtendedConsumer& consumer, const std::string& field)
{
    const int value = consumer.lag_policy();
    if (!v1::LagPolicy_IsValid(value)) {
        return invalid(field, std::to_string(value) +
                                  " is none of LAG_POLICY_DEFAULT, LAG_POLICY_HOLD, LAG_POLICY_DROP or LAG_POLICY_DETACH");
    }
    if (consumer.has_zmq_pub() && value != v1::LAG_POLICY_DEFAULT && value != v1::LAG_POLICY_DROP) {
        return invalid(field, "a zmq_pub consumer drops what a viewer cannot take at once: only LAG_POLICY_DROP fits it");
    }
    return grpc::Status::OK;
}

grpc::Status checkConsumer(const v1::ExtendedConsumer& consumer, const std::string& field, const fs::path& dataRoot,
                           std::size_t stream, std::size_t index, std::set<std::string>& endpoints,
                           const CheckPolicy& policy)
{
    if (grpc::Status status = checkLagPolicy(consumer, field + ".lag_policy"); !status.ok()) {
        return status;
    }
    switch (consumer.target_case()) {
    case v1::ExtendedConsumer::kFileDestination: {
        const auto& file = consumer.file_destination();
        grpc::Status status = checkBasename(file, field + ".file_destination.basename", dataRoot, stream, index);
        if (!status.ok()) {
            return status;
        }
        if (file.max_file_size() != 0 && file.max_file_size() < MIN_FILE_SIZE) {
            return invalid(field + ".file_destination.max_file_size",
                           std::to_string(file.max_file_size()) + " is below " + std::to_string(MIN_FILE_SIZE));
        }
        return grpc::Status::OK;
    }
    case v1::ExtendedConsumer::kUdpAddress: {
        std::string why;
        return parseAddress(consumer.udp_address(), why) ? grpc::Status::OK : invalid(field + ".udp_address", why);
    }
    case v1::ExtendedConsumer::kZmqPush:
        return checkZmq(consumer.zmq_push(), field + ".zmq_push", endpoints, policy);
    case v1::ExtendedConsumer::kZmqPub:
        return checkZmq(consumer.zmq_pub(), field + ".zmq_pub", endpoints, policy);
    case v1::ExtendedConsumer::kKafka:
        return checkKafka(consumer.kafka(), field + ".kafka", policy.kafkaFiles);
    case v1::ExtendedConsumer::TARGET_NOT_SET:
        break;
    }
    return invalid(field, "none of file_destination, udp_address, zmq_push, zmq_pub or kafka is set");
}

// A number read from a file of the kernel's ("max" and the like read as none).
std::optional<std::uint64_t> readNumber(const fs::path& path)
{
    std::ifstream in(path);
    std::uint64_t value = 0;
    if (in >> value) {
        return value;
    }
    return std::nullopt;
}

// The files of a cgroup controller that give its limit and what is used of it, in each version.
struct CgroupFiles {
    const char* limit;
    const char* used;
    const char* v1Controller;
    const char* v1Limit;
    const char* v1Used;
};

constexpr CgroupFiles MEMORY_FILES = {"memory.max", "memory.current", "memory", "memory.limit_in_bytes",
                                      "memory.usage_in_bytes"};
constexpr CgroupFiles PIDS_FILES = {"pids.max", "pids.current", "pids", "pids.max", "pids.current"};

// What is left below the limit of a cgroup controller: version 2 walks up from the process's
// group, whose every ancestor may set a limit; version 1 reads its group's limit.
std::optional<std::uint64_t> cgroupRoom(const CgroupFiles& files)
{
    std::ifstream groups("/proc/self/cgroup");
    std::optional<std::uint64_t> room;
    auto take = [&room](std::optional<std::uint64_t> limit, std::optional<std::uint64_t> used) {
        if (limit && used) {
            const std::uint64_t left = *limit > *used ? *limit - *used : 0;
            room = room ? std::min(*room, left) : left;
        }
    };
    for (std::string line; std::getline(groups, line);) {
        const std::size_t first = line.find(':');
        const std::size_t second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos) {
            continue;
        }
        const std::string controllers = line.substr(first + 1, second - first - 1);
        const fs::path group = fs::path(line.substr(second + 1)).relative_path();
        if (controllers.empty()) {
            for (fs::path at = fs::path(CGROUP_ROOT) / group;; at = at.parent_path()) {
                take(readNumber(at / files.limit), readNumber(at / files.used));
                if (at == CGROUP_ROOT || at == at.parent_path()) {
                    break;
                }
            }
        } else if (controllers == files.v1Controller) {
            const fs::path at = fs::path(CGROUP_ROOT) / files.v1Controller / group;
            take(readNumber(at / files.v1Limit), readNumber(at / files.v1Used));
        }
    }
    return room;
}

// The memory a run may take: MemAvailable, or less where a cgroup's limit is nearer.
std::optional<std::uint64_t> availableMemory()
{
    std::ifstream meminfo(MEMINFO);
    std::optional<std::uint64_t> available;
    for (std::string key; meminfo >> key;) {
        std::uint64_t kib = 0;
        meminfo >> kib;
        if (key == "MemAvailable:") {
            available = kib * 1024;
            break;
        }
        meminfo.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    }
    const std::optional<std::uint64_t> room = cgroupRoom(MEMORY_FILES);
    if (room && (!available || *room < *available)) {
        available = room;
    }
    return available;
}

std::uint64_t openDescriptors()
{
    std::error_code error;
    std::uint64_t count = 0;
    for (fs::directory_iterator it("/proc/self/fd", error), end; !error && it != end; it.increment(error)) {
        ++count;
    }
    return count;
}

// Why a run of the pipeline would run out of descriptors, or "".
std::string descriptorProblem(const PipelineConfig& config, const CheckPolicy& policy)
{
    const int cap = policy.zmqContext != nullptr ? policy.zmqContext->access().maxConnections
                                                 : varek::ZmqAccess::DEFAULT_MAX_CONNECTIONS;
    const std::uint64_t zmqDescriptors = ZMQ_DESCRIPTORS + static_cast<std::uint64_t>(cap);
    std::uint64_t needed = 0;
    for (const v1::ExtendedStream& stream : config.streams()) {
        needed += stream.receiver().has_pci_channel() ? CARD_RECEIVER_DESCRIPTORS : UDP_RECEIVER_DESCRIPTORS;
        for (const v1::ExtendedConsumer& consumer : stream.consumers()) {
            needed += consumer.has_file_destination()                       ? FILE_WRITER_DESCRIPTORS
                      : consumer.has_zmq_push() || consumer.has_zmq_pub() ? zmqDescriptors
                      : consumer.has_kafka()                              ? KAFKA_DESCRIPTORS
                                                                          : SENDER_DESCRIPTORS;
        }
    }
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return "";
    }
    const std::uint64_t taken = openDescriptors() + policy.descriptorReserve;
    const std::uint64_t free = limit.rlim_cur > taken ? limit.rlim_cur - taken : 0;
    if (needed <= free) {
        return "";
    }
    return std::to_string(config.streams_size()) + " streams need " + std::to_string(needed) + " descriptors, but " +
           std::to_string(free) + " of the limit of " + std::to_string(limit.rlim_cur) + " are free";
}

// The threads this process runs now.
std::optional<std::uint64_t> ownThreads()
{
    std::ifstream status("/proc/self/status");
    for (std::string key; status >> key;) {
        if (key == "Threads:") {
            std::uint64_t count = 0;
            if (status >> count) {
                return count;
            }
            return std::nullopt;
        }
        status.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    }
    return std::nullopt;
}

bool insideRoot(const fs::path& path, const fs::path& root)
{
    const auto [rootEnd, pathAt] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
    return rootEnd == root.end();
}

}  // namespace

grpc::Status checkPipeline(const PipelineConfig& config, const fs::path& dataRoot, const CheckPolicy& policy)
{
    if (config.streams().empty()) {
        return invalid("streams", "no stream");
    }
    if (const std::string why = descriptorProblem(config, policy); !why.empty()) {
        return invalid("streams", why);
    }
    std::set<unsigned> ports;
    std::set<unsigned> channels;
    std::set<std::string> endpoints;
    for (int i = 0; i < config.streams_size(); ++i) {
        const v1::ExtendedStream& stream = config.streams(i);
        const std::string field = "streams[" + std::to_string(i) + "]";
        grpc::Status status = checkReceiver(stream.receiver(), field + ".receiver", ports, channels, policy);
        if (!status.ok()) {
            return status;
        }
        // Every consumer holds a reader of the stream's ring, which has room for so many.
        if (stream.consumers_size() > varek::ByteRing::MAX_READERS) {
            return invalid(field + ".consumers",
                           "at most " + std::to_string(varek::ByteRing::MAX_READERS) + " consumers per stream");
        }
        for (int k = 0; k < stream.consumers_size(); ++k) {
            status = checkConsumer(stream.consumers(k), field + ".consumers[" + std::to_string(k) + "]", dataRoot,
                                   static_cast<std::size_t>(i), static_cast<std::size_t>(k), endpoints, policy);
            if (!status.ok()) {
                return status;
            }
        }
    }
    for (const std::string& why : {memoryProblem(config, policy), threadProblem(config, policy)}) {
        if (!why.empty()) {
            return {grpc::StatusCode::RESOURCE_EXHAUSTED, why};
        }
    }
    return grpc::Status::OK;
}

grpc::Status checkPipeline(const varek::rpc::PipelineConfig& config, const fs::path& dataRoot, const CheckPolicy& policy)
{
    return checkPipeline(toExtended(config), dataRoot, policy);
}

v1::ExtendedPipelineConfig toExtended(const varek::rpc::PipelineConfig& config)
{
    v1::ExtendedPipelineConfig extended;
    extended.ParseFromString(config.SerializeAsString());
    return extended;
}

varek::rpc::PipelineConfig toDaq(const v1::ExtendedPipelineConfig& config)
{
    varek::rpc::PipelineConfig daq;
    daq.ParseFromString(config.SerializeAsString());
    daq.DiscardUnknownFields();
    return daq;
}

varek::ZmqSettings zmqSettings(const v1::ZmqEndpoint& zmq, std::uint32_t run, std::uint32_t stream,
                               const CheckPolicy& policy)
{
    varek::ZmqSettings settings;
    settings.endpoint = zmq.endpoint();
    settings.chunkSize = zmq.chunk_size() != 0 ? zmq.chunk_size() : varek::ZmqConsumer::DEFAULT_CHUNK;
    settings.highWaterMark = static_cast<int>(std::min<std::uint32_t>(
        zmq.high_water_mark(), static_cast<std::uint32_t>(std::numeric_limits<int>::max())));
    settings.run = run;
    settings.stream = stream;
    settings.allowPublic = policy.allowPublicZmq;
    settings.context = policy.zmqContext;
    return settings;
}

varek::KafkaSettings kafkaSettings(const v1::KafkaDestination& kafka, std::uint32_t run, std::uint32_t stream,
                                   const fs::path& files)
{
    varek::KafkaSettings settings;
    settings.topic = kafka.topic();
    settings.partition = kafka.partition();
    settings.messageSize = kafka.message_size() != 0 ? kafka.message_size() : varek::KafkaProducer::DEFAULT_MESSAGE;
    settings.properties.insert(kafka.properties().begin(), kafka.properties().end());
    settings.filesDirectory = files;
    settings.run = run;
    settings.stream = stream;
    return settings;
}

std::string memoryProblem(const PipelineConfig& config, const CheckPolicy& policy)
{
    std::uint64_t rings = 0;
    for (const v1::ExtendedStream& stream : config.streams()) {
        rings += varek::PipelineLimits::ringBytes(stream.receiver().buffer_size());
    }
    const std::optional<std::uint64_t> available = availableMemory();
    if (!available) {
        return "";
    }
    const std::uint64_t usable = *available > policy.memoryReserve ? *available - policy.memoryReserve : 0;
    if (rings <= usable) {
        return "";
    }
    return "streams: the rings need " + std::to_string(rings / MEBIBYTE) + " MiB in all, but " +
           std::to_string(*available / MEBIBYTE) + " MiB are available, less a reserve of " +
           std::to_string(policy.memoryReserve / MEBIBYTE) + " MiB";
}

std::uint64_t threadsNeeded(const PipelineConfig& config)
{
    std::uint64_t needed = 0;
    for (const v1::ExtendedStream& stream : config.streams()) {
        needed += RECEIVER_THREADS;
        for (const v1::ExtendedConsumer& consumer : stream.consumers()) {
            needed += CONSUMER_THREADS + (consumer.has_kafka() ? KAFKA_PRODUCER_THREADS : 0);
        }
    }
    return needed;
}

std::string threadProblem(const PipelineConfig& config, const CheckPolicy& policy)
{
    // The tightest of the two limits: the user's processes (RLIMIT_NPROC, which counts every thread
    // of the user; this daemon's user runs little else, so its own threads stand for them) and the
    // tasks of its cgroup (pids.max, a unit's TasksMax).
    std::optional<std::uint64_t> room = cgroupRoom(PIDS_FILES);
    std::string limitName = "the cgroup's pids.max";
    rlimit limit{};
    const std::optional<std::uint64_t> own = ownThreads();
    if (::getrlimit(RLIMIT_NPROC, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && own) {
        const std::uint64_t left = limit.rlim_cur > *own ? limit.rlim_cur - *own : 0;
        if (!room || left < *room) {
            room = left;
            limitName = "RLIMIT_NPROC (" + std::to_string(limit.rlim_cur) + ")";
        }
    }
    if (!room) {
        return "";
    }
    const std::uint64_t needed = threadsNeeded(config);
    const std::uint64_t usable = *room > policy.threadReserve ? *room - policy.threadReserve : 0;
    if (needed <= usable) {
        return "";
    }
    return "streams: " + std::to_string(config.streams_size()) + " streams need " + std::to_string(needed) +
           " threads, but " + std::to_string(*room) + " are left below " + limitName + ", less a reserve of " +
           std::to_string(policy.threadReserve) + " for the service";
}

std::optional<std::uint64_t> freeSpace(const fs::path& place)
{
    struct statvfs info{};
    if (::statvfs(place.c_str(), &info) != 0) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
}

varek::LagPolicy lagPolicyOf(const v1::ExtendedConsumer& consumer)
{
    switch (consumer.lag_policy()) {
    case v1::LAG_POLICY_HOLD:
        return varek::LagPolicy::hold;
    case v1::LAG_POLICY_DROP:
        return varek::LagPolicy::drop;
    case v1::LAG_POLICY_DETACH:
        return varek::LagPolicy::detach;
    default:
        break;
    }
    if (consumer.has_file_destination()) {
        return varek::LagPolicy::hold;
    }
    return consumer.has_zmq_pub() ? varek::LagPolicy::drop : varek::LagPolicy::detach;
}

std::string diskProblem(const PipelineConfig& config, const fs::path& dataRoot, const CheckPolicy& policy)
{
    const bool records = std::any_of(config.streams().begin(), config.streams().end(), [](const auto& stream) {
        return std::any_of(stream.consumers().begin(), stream.consumers().end(),
                           [](const auto& consumer) { return consumer.has_file_destination(); });
    });
    if (!records) {
        return "";
    }
    const std::optional<std::uint64_t> available = freeSpace(dataRoot);
    if (!available) {
        return "cannot tell the free space of " + dataRoot.string() + ": " + std::strerror(errno);
    }
    if (*available >= policy.diskReserve) {
        return "";
    }
    return "the data root " + dataRoot.string() + " has " + std::to_string(*available / MEBIBYTE) +
           " MiB free, less than the reserve of " + std::to_string(policy.diskReserve / MEBIBYTE) + " MiB";
}

std::optional<FileTarget> resolveFileTarget(const std::string& basename, const fs::path& dataRoot)
{
    const fs::path given(basename);
    if (basename.empty() || !given.has_filename() || given.filename() == ".") {
        return std::nullopt;
    }
    for (const fs::path& part : given) {
        if (part == "..") {
            return std::nullopt;
        }
    }
    std::error_code error;
    const fs::path root = fs::weakly_canonical(dataRoot, error);
    if (error) {
        return std::nullopt;
    }
    const fs::path place = fs::weakly_canonical(given.is_absolute() ? given : dataRoot / given, error);
    if (error || !insideRoot(place.parent_path(), root)) {
        return std::nullopt;
    }
    return FileTarget{place.parent_path(), place.filename().string()};
}

}  // namespace vorqid
