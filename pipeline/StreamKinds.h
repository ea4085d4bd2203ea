#pragma once
// The kinds of receiver, and the consumer kinds that every front end has (the drain and the UDP
// forward), each described once: what a running one takes from the host, how it is made and, for
// a consumer, its name. vorqi builds its streams from these alone; vorqid's table of configured consumers
// (service/ConsumerKinds.h) adds the kinds only it links and takes the shared ones from here.
// Pure functions and constants; any thread.

#include "pipeline/Pipeline.h"
#include "receivers/VarekReceiver.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

namespace varek {

enum class ReceiverKind { pcieDma, udp, slowControl };

struct ReceiverKindInfo {
    ReceiverKind kind;
    // What a running receiver of the kind holds: descriptors (with room for the short-lived ones)
    // and threads.
    std::uint64_t descriptors;
    std::uint64_t threads;
};

// Where a receiver takes its data from: a card's channel, or a host and port.
struct ReceiverSource {
    ReceiverKind kind = ReceiverKind::pcieDma;
    std::string host;
    // The card's number for pcieDma, else the port.
    int number = 0;
};

const ReceiverKindInfo& receiverKind(ReceiverKind kind);
// A receiver with a ring of `ringBytes` (0 for the default) that writes its lines to `log`.
std::unique_ptr<VarekReceiver> makeReceiver(const ReceiverSource& source, std::uint64_t ringBytes, std::ostream& log);

// The stream that has no consumer of its own is drained: its data is taken and counted.
inline constexpr const char* DRAIN_KIND = "DataDrain";
// The UDP forward: datagrams to one host and port.
inline constexpr const char* SENDER_KIND = "DataSender";
inline constexpr std::uint64_t SENDER_DESCRIPTORS = 1;
// Every consumer runs one thread of its own.
inline constexpr std::uint64_t CONSUMER_THREADS = 1;

// `log` gives the stream of lines of each consumer made; it is called once per consumer.
using LogSource = std::function<std::ostream&()>;
Pipeline::ConsumerPlan drainPlan(LogSource log);
Pipeline::ConsumerPlan senderPlan(std::string host, int port, LogSource log);

}  // namespace varek
