/*
 * Looks up what a receiver kind holds, builds receivers, and wraps the shared consumers as plans.
 * A receiver is built at once. A plan only carries a factory, run later with the receiver its
 * consumer reads.
 */
#include "pipeline/StreamKinds.h"

#include "consumers/DataDrain.h"
#include "consumers/DataSender.h"
#include "receivers/VarekDmaReceiver.h"
#include "receivers/VarekIpReceiver.h"
#include "receivers/VarekScReceiver.h"

#include <iterator>
#include <utility>

namespace varek {

namespace {

// A card receiver drives the card's first DMA descriptor and resets the card's FIFOs at start.
constexpr int DMA_DESCRIPTOR = 0;
constexpr bool RESET_ON_START = true;

// In the order of ReceiverKind.
constexpr ReceiverKindInfo RECEIVER_KINDS[] = {
    {ReceiverKind::pcieDma, 4, 1},
    {ReceiverKind::udp, 1, 1},
    {ReceiverKind::slowControl, 1, 1},
};

}  // namespace

const ReceiverKindInfo& receiverKind(ReceiverKind kind)
{
    // The enum's value is the index below, so a row missing from the table stops the build;
    // slowControl must stay the last kind.
    static_assert(std::size(RECEIVER_KINDS) == static_cast<std::size_t>(ReceiverKind::slowControl) + 1);
    return RECEIVER_KINDS[static_cast<std::size_t>(kind)];
}

std::unique_ptr<VarekReceiver> makeReceiver(const ReceiverSource& source, std::uint64_t ringBytes, std::ostream& log)
{
    switch (source.kind) {
    case ReceiverKind::slowControl:
        return std::make_unique<VarekScReceiver>(source.host, source.number, ringBytes, log);
    case ReceiverKind::udp:
        return std::make_unique<VarekIpReceiver>(source.host, source.number, ringBytes, log);
    case ReceiverKind::pcieDma:
        // Built after the switch, so that every path returns a receiver, even for a value outside
        // the enum.
        break;
    }
    return std::make_unique<VarekDmaReceiver>(source.number, ringBytes, log, DMA_DESCRIPTOR, RESET_ON_START);
}

Pipeline::ConsumerPlan drainPlan(LogSource log)
{
    return {DRAIN_KIND,
            [log = std::move(log)](VarekReceiver* receiver) { return std::make_unique<DataDrain>(receiver, log()); }};
}

Pipeline::ConsumerPlan senderPlan(std::string host, int port, LogSource log)
{
    // Host, port and log source are held by value, so the plan can outlive this call's arguments.
    return {SENDER_KIND, [host = std::move(host), port, log = std::move(log)](VarekReceiver* receiver) {
                return std::make_unique<DataSender>(host, port, receiver, log());
            }};
}

}  // namespace varek
