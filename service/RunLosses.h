#pragma once
// The words of a run's verdict and of its losses, as the manifest records them (run_manifest.proto)
// and as "vorqi-ctl stop" and "vorqi-ctl verify" print them: one line per loss, so that a script
// or an operator sees what was lost, where and why. Any thread; plain functions of the records.

#include "run_manifest.pb.h"

#include <string>
#include <vector>

namespace varek::service {

// The verdicts, as the manifest's `verdict` field spells them.
inline constexpr const char* VERDICT_CLEAN = "clean";
inline constexpr const char* VERDICT_LOST = "lost";
inline constexpr const char* VERDICT_FAILED = "failed";
inline constexpr const char* VERDICT_INTERRUPTED = "interrupted";

// The reasons of a LossRecord, as the manifest spells them.
inline constexpr const char* LOSS_KERNEL_DROPPED = "kernel_dropped";
inline constexpr const char* LOSS_CUT = "cut";
inline constexpr const char* LOSS_EMPTY = "empty";
inline constexpr const char* LOSS_REFUSED = "refused";
inline constexpr const char* LOSS_FULL = "full";
inline constexpr const char* LOSS_UNDELIVERED = "undelivered";
inline constexpr const char* LOSS_DROPPED = "dropped";
inline constexpr const char* LOSS_WRITE_ERROR = "write_error";

// What begins the line of one loss among a consumer's artifacts in the Daq status.
inline constexpr const char* LOST_ARTIFACT = "### lost: ";

// The lag policy of a consumer that reads back from the recording, as `lag_policy` spells it.
inline constexpr const char* CATCH_UP_POLICY = "catch_up";

// Whether the consumer caught up until it fell further behind than its catch-up limit, and then
// gave up, leaving bytes undelivered. A feed whose recording failed under it has a gap instead,
// said as a detaching one says it; a feed that caught up in full has lost nothing.
bool gaveUpCatchingUp(const varek::manifest::ConsumerRecord& consumer);

// One loss of stream `stream`, or of its consumer `consumer` where there is one:
// "stream 0: 53334 datagrams cut to 16384 bytes (2330000000 B cut off)",
// "stream 0 consumer 1 (ZmqPusher): 4000000 B undelivered", and for a feed that gave up catching
// up, "...: 4000000 B undelivered: it fell further behind than its catch-up limit of 8388608 B".
// A reason this version does not know is named as it is written.
std::string lossLine(const varek::manifest::StreamRecord& stream, const varek::manifest::ConsumerRecord* consumer,
                     const varek::manifest::LossRecord& loss);
// Every loss of the manifest, stream by stream, each stream's own before its consumers'.
std::vector<std::string> lossLines(const varek::manifest::RunManifest& manifest);

}  // namespace varek::service
