#pragma once

#include <string>

namespace varek {

// Record offered to a consumer's user-data queue (DataConsumer::queueUserData): one frame of the
// experiment's own data, already rendered as a single JSON object by whoever built it. A consumer
// that keeps it adds where in the stream it arrived.
struct UserData {
    std::string json;
};

}  // namespace varek
