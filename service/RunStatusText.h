#pragma once
// How vorqi-ctl shows vorqid's typed status of a run: a table in the manner of vorqi's status
// table, one row per consumer with its stream's figures beside its own, and JSON with every
// field, its counts as JSON numbers (protobuf's printer writes 64-bit ones as strings). Pure
// functions; any thread.

#include "vorqid_status.pb.h"

#include <google/protobuf/message.h>

#include <cstdint>
#include <string>
#include <vector>

namespace varek::service {

class RunStatusText {
public:
    // The lines of one status (one line only while there has been no run). `previous`, the status shown before it, is
    // what the rates are measured against; without one, or one of another run, they are averages since the start.
    static std::vector<std::string> table(const vorqid::v1::RunStatus& now, const vorqid::v1::RunStatus* previous = nullptr);
    // One line of JSON: every field under its name in the schema, those at their defaults too
    // (an unset message left out), enums by name, integers as numbers.
    static std::string json(const google::protobuf::Message& message);

    // A byte count up to 999999 as an integer, from 1000000 on as megabytes with one decimal.
    static std::string megabytes(std::uint64_t bytes);
    // "running", "draining", ...; "hold", "drop", "detach", "catch_up".
    static std::string stateName(vorqid::v1::RunState state);
    static std::string policyName(vorqid::v1::LagPolicy policy);
    // Where a catching-up consumer reads and how far behind it is, what it read back and its limit:
    // "reads the recording, 12.5 s behind, 40.0 MB read back; gives up past 8.4 MB or 60 s"; once
    // it has ended, "40.0 MB read back from the recording" (or ""); "" for another policy.
    static std::string feed(const vorqid::v1::ConsumerState& consumer);
    // What a UDP stream lost on its way in, in the manner of vorqi's line; "" when it lost nothing.
    static std::string lost(std::size_t index, const vorqid::v1::StreamLoss& loss);
};

}  // namespace varek::service
