#pragma once

namespace varek {

// Record offered to a consumer's user-data queue (DataConsumer::queueUserData). No consumer of
// this program queues user data, so the record carries nothing yet.
struct UserData {};

} // namespace varek
