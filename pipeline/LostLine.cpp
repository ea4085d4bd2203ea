/*
 * Collects one phrase for each count that is not 0 and joins them with commas behind the stream's
 * index.
 */
#include "pipeline/LostLine.h"

#include <vector>

namespace varek {

std::string lostLine(std::size_t index, std::uint64_t kernelDropped, std::uint64_t cut, std::uint64_t cutBytes,
                     std::uint64_t empty, std::uint64_t refused, std::uint64_t longestTrain)
{
    std::vector<std::string> parts;
    // Trains of at most one datagram make each drop one datagram, so the count is exact. Otherwise
    // it is an upper bound: 3 drops with a longest train of 10 read as 3 trains and up to 30
    // datagrams.
    if (kernelDropped != 0 && longestTrain <= 1) {
        parts.push_back(std::to_string(kernelDropped) + " datagrams dropped by the kernel (receive buffer full)");
    } else if (kernelDropped != 0) {
        // How many datagrams each dropped train held is not known; the longest one read bounds it.
        parts.push_back(std::to_string(kernelDropped) + " trains dropped by the kernel (receive buffer full; up to " +
                        std::to_string(kernelDropped * longestTrain) + " datagrams at up to " +
                        std::to_string(longestTrain) + " per train)");
    }
    if (cut != 0) {
        parts.push_back(std::to_string(cut) + " cut to 16384 bytes (" + std::to_string(cutBytes) + " B)");
    }
    if (empty != 0) {
        parts.push_back(std::to_string(empty) + " empty");
    }
    if (refused != 0) {
        parts.push_back(std::to_string(refused) + " refused by the full ring");
    }
    // With every count 0 the text ends after the colon, so callers check for a loss first.
    std::string text = "-> Lost #" + std::to_string(index) + ": ";
    for (std::size_t i = 0; i < parts.size(); ++i) {
        text += (i == 0 ? "" : ", ") + parts[i];
    }
    return text;
}

}  // namespace varek
