#pragma once

// The one way a library call of ours says that it failed, outside the card layer (which throws)
// and the threads (which never throw and report once): a Status, or a StatusOr<T> that holds the
// value or the Status. The codes are gRPC's, one to one, so the service turns a Status into the
// RPC's answer without a table of its own (service/GrpcStatus.h), and a text meant for an
// operator stays the same text from the check that found the fault to the client that prints it.
// Both types must be looked at: dropping one is a compile error.

#include <cassert>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace varek {

enum class StatusCode {
    ok = 0,
    cancelled = 1,
    unknown = 2,
    invalidArgument = 3,
    deadlineExceeded = 4,
    notFound = 5,
    alreadyExists = 6,
    permissionDenied = 7,
    resourceExhausted = 8,
    failedPrecondition = 9,
    aborted = 10,
    outOfRange = 11,
    unimplemented = 12,
    internal = 13,
    unavailable = 14,
    dataLoss = 15,
    unauthenticated = 16,
};

// The code's name as gRPC spells it ("INVALID_ARGUMENT"), for logs and messages.
std::string_view statusCodeName(StatusCode code);

class [[nodiscard]] Status {
public:
    // Success.
    Status() = default;
    // A failure; an ok code with a message is still success, and the message is dropped.
    Status(StatusCode code, std::string message)
        : m_code(code), m_message(code == StatusCode::ok ? std::string() : std::move(message)) {}

    bool ok() const { return m_code == StatusCode::ok; }
    StatusCode code() const { return m_code; }
    // The operator's text; empty for success.
    const std::string& message() const { return m_message; }

    // The same failure, its message prefixed with what was being done ("stream 2: " + message).
    Status withContext(std::string_view context) const;

    friend bool operator==(const Status&, const Status&) = default;

private:
    StatusCode m_code = StatusCode::ok;
    std::string m_message;
};

Status invalidArgument(std::string message);
Status failedPrecondition(std::string message);
Status notFound(std::string message);
Status alreadyExists(std::string message);
Status permissionDenied(std::string message);
Status resourceExhausted(std::string message);
Status unavailable(std::string message);
Status internalError(std::string message);
// A failed system call: "what: " and the system's text for `error` (an errno value), with the code
// that says what kind of fault it is (a missing file, no permission, a full disk...).
Status errnoStatus(int error, std::string_view what);

// A value or the Status that says why there is none. Holding an ok Status is a programming
// error: a caller that has no value has a reason.
template <typename T>
class [[nodiscard]] StatusOr {
public:
    StatusOr(T value) : m_state(std::move(value)) {}
    StatusOr(Status status) : m_state(std::move(status)) { assert(!std::get<Status>(m_state).ok()); }

    bool ok() const { return std::holds_alternative<T>(m_state); }
    // Success when there is a value; a reference, so that a caller may keep the message.
    const Status& status() const
    {
        static const Status success;
        return ok() ? success : std::get<Status>(m_state);
    }

    T& value() & { return std::get<T>(m_state); }
    const T& value() const& { return std::get<T>(m_state); }
    T&& value() && { return std::get<T>(std::move(m_state)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

private:
    std::variant<T, Status> m_state;
};

} // namespace varek
