#pragma once
// What this host lets a pipeline take, as vorqid's own configuration sets it; the defaults suit a
// daemon of its own on the host. A plain value, read by the check of a pipeline and by the runs
// made from it.

#include "consumers/ZmqContext.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>

namespace varek::service {

struct CheckPolicy {
    // Memory kept free beside the rings of a run.
    std::uint64_t memoryReserve = 256ULL * 1048576;
    // Descriptors kept free for the service itself (clients, logs) beside those of a run.
    std::uint64_t descriptorReserve = 64;
    // Threads kept for the service itself (its server's threads at most, its own) beside those of
    // a run.
    std::uint64_t threadReserve = 80;
    // Whether receivers may bind ports below 1024.
    bool allowPrivilegedPorts = false;
    // Free space of the data root below which a run that records is not started, and below
    // which a recording run is warned about.
    std::uint64_t diskReserve = DEFAULT_DISK_RESERVE;
    std::uint64_t diskWarning = DEFAULT_DISK_WARNING;
    // The only directory a Kafka consumer's file locations and password file may lie in.
    std::filesystem::path kafkaFiles = DEFAULT_KAFKA_FILES;

    // How long a run's consumers get, once its intake has ended (Stop, SIGTERM, the duration, the
    // byte limit, a full ring), to deliver what their rings hold; what is left then is counted as
    // undelivered.
    std::chrono::seconds drainTime = DEFAULT_DRAIN_TIME;

    // Whether ZeroMQ consumers may bind addresses beyond loopback.
    bool allowPublicZmq = false;
    // The daemon's one ZeroMQ context, with its connection cap and CURVE keys; none for the
    // process's standard one.
    std::shared_ptr<varek::ZmqContext> zmqContext;

    static constexpr const char* DEFAULT_KAFKA_FILES = "/etc/vorqid/kafka";
    static constexpr std::uint64_t DEFAULT_DISK_RESERVE = 1ULL << 30;
    static constexpr std::uint64_t DEFAULT_DISK_WARNING = 10ULL << 30;
    static constexpr std::chrono::seconds DEFAULT_DRAIN_TIME{60};
    static constexpr std::chrono::seconds MAX_DRAIN_TIME{86400};
};

}  // namespace varek::service
