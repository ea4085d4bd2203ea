#pragma once
// The small rules that the check of a pipeline applies to single fields of what a client sent:
// a refusal that names the field, a short and safe quote of client text, control characters, and
// an address that can be an endpoint. Pure functions; any thread.

#include "daq.pb.h"
#include "net/Status.h"
#include "net/endpoint.h"

#include <cstddef>
#include <string>

namespace varek::service {

// INVALID_ARGUMENT, its message the field's path and the reason ("streams[0].receiver: ...").
varek::Status invalidField(const std::string& field, const std::string& why);

// A short piece of client text, safe to show on one line: quoted, with every byte that is not
// printable ASCII escaped, cut after a few bytes.
std::string quote(const std::string& text);

// The byte offset of the first control character (C0, DEL or, UTF-8 encoded, C1), or npos.
std::size_t controlCharacter(const std::string& text);

// The address as an endpoint, or the reason (without a field) why it is none.
varek::StatusOr<varek::endpoint> endpointOf(const varek::rpc::InetAddress& address);

}  // namespace varek::service
