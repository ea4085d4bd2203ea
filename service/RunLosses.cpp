/*
 * Turns the loss records of a manifest into one line of text each. lossLines() walks the streams
 * in order, lossLine() puts the place in front, and streamLoss() or consumerLoss() chooses the
 * words by the reason string. A reason that neither of them knows still gets a line, with its raw
 * count and bytes. Nothing is kept between calls.
 */
#include "service/RunLosses.h"

#include <string_view>

namespace varek::service {

namespace {

std::string count(std::uint64_t n, const char* one, const char* many)
{
    // Only exactly 1 takes the singular, so 0 reads "0 datagrams".
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string streamLoss(const varek::manifest::StreamRecord& stream, const varek::manifest::LossRecord& loss)
{
    const std::string_view reason = loss.reason();
    if (reason == LOSS_KERNEL_DROPPED) {
        // Above 1, the loss counts trains whose sizes were not recorded, so only an upper bound in
        // datagrams can be given: 3 trains with a longest of 40 say "up to 120 datagrams".
        const std::uint64_t train = stream.loss().longest_train();
        if (train <= 1) {
            return count(loss.count(), "datagram", "datagrams") + " dropped by the kernel (receive buffer full)";
        }
        return count(loss.count(), "train", "trains") + " dropped by the kernel (receive buffer full; up to " +
               std::to_string(loss.count() * train) + " datagrams)";
    }
    if (reason == LOSS_CUT) {
        return count(loss.count(), "datagram", "datagrams") + " cut to 16384 bytes (" + std::to_string(loss.bytes()) +
               " B cut off)";
    }
    if (reason == LOSS_EMPTY) {
        return count(loss.count(), "empty datagram", "empty datagrams");
    }
    if (reason == LOSS_REFUSED) {
        return count(loss.count(), "datagram", "datagrams") + " refused by the full ring";
    }
    if (reason == LOSS_FULL) {
        return "the ring filled and the stream took no more data";
    }
    return std::string(reason) + ": " + std::to_string(loss.count()) + ", " + std::to_string(loss.bytes()) + " B";
}

// "8388608 B", "60 s", "8388608 B or 60 s".
std::string catchUpLimit(const varek::manifest::ConsumerRecord& consumer)
{
    const std::string bytes = std::to_string(consumer.catch_up_limit_bytes()) + " B";
    const std::string seconds = std::to_string(consumer.catch_up_limit_seconds()) + " s";
    // A bound of zero is left out. Seconds are tested first, so with both at zero the text is "0
    // B".
    if (consumer.catch_up_limit_seconds() == 0) {
        return bytes;
    }
    return consumer.catch_up_limit_bytes() == 0 ? seconds : bytes + " or " + seconds;
}

// The manifest records these losses with a count of 0, so the known reasons speak of bytes alone.
std::string consumerLoss(const varek::manifest::ConsumerRecord& consumer, const varek::manifest::LossRecord& loss)
{
    const std::string_view reason = loss.reason();
    const std::string bytes = std::to_string(loss.bytes()) + " B";
    if (reason == LOSS_UNDELIVERED) {
        if (gaveUpCatchingUp(consumer)) {
            return bytes + " undelivered: it fell further behind than its catch-up limit of " + catchUpLimit(consumer);
        }
        return bytes + " undelivered";
    }
    if (reason == LOSS_DROPPED) {
        return bytes + " dropped";
    }
    if (reason == LOSS_WRITE_ERROR) {
        // The bytes can be 0 here: a delivery error is recorded as a loss even when nothing was
        // left to drain.
        return "its delivery failed (" + consumer.error() + "); " + bytes + " drained undelivered";
    }
    return std::string(reason) + ": " + std::to_string(loss.count()) + ", " + bytes;
}

}  // namespace

bool gaveUpCatchingUp(const varek::manifest::ConsumerRecord& consumer)
{
    return consumer.lag_policy() == CATCH_UP_POLICY && consumer.gave_up() && consumer.undelivered() != 0;
}

std::string lossLine(const varek::manifest::StreamRecord& stream, const varek::manifest::ConsumerRecord* consumer,
                     const varek::manifest::LossRecord& loss)
{
    std::string place = "stream " + std::to_string(stream.index());
    // Null marks a loss of the stream itself.
    if (consumer == nullptr) {
        return place + ": " + streamLoss(stream, loss);
    }
    return place + " consumer " + std::to_string(consumer->index()) + " (" + consumer->kind() +
           "): " + consumerLoss(*consumer, loss);
}

std::vector<std::string> lossLines(const varek::manifest::RunManifest& manifest)
{
    std::vector<std::string> lines;
    for (const auto& stream : manifest.streams()) {
        // The order matters to RunManifest::judge(), which quotes the first line as the reason for
        // a lost verdict and only counts the others. An empty result is what allows a clean one.
        for (const auto& loss : stream.losses()) {
            lines.push_back(lossLine(stream, nullptr, loss));
        }
        for (const auto& consumer : stream.consumers()) {
            for (const auto& loss : consumer.losses()) {
                lines.push_back(lossLine(stream, &consumer, loss));
            }
        }
    }
    return lines;
}

}  // namespace varek::service
