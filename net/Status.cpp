/*
 * Builds the Status values that library calls return and turns their codes into printable names.
 * The small factories each fix one code and take over the caller's text, while errnoStatus() picks
 * the code from an errno value through errnoCode() and appends the system's text. withContext()
 * then lets each caller on the way up put its own prefix in front without changing the code.
 * Nothing here keeps state between calls.
 */
#include "net/Status.h"

#include <cerrno>
#include <cstring>

namespace varek {

// The switch has no default, so a compiler that checks enum switches can point out an enumerator
// added without a name. The return after it serves values cast from outside the enum.
std::string_view statusCodeName(StatusCode code) {
    switch (code) {
    case StatusCode::ok: return "OK";
    case StatusCode::cancelled: return "CANCELLED";
    case StatusCode::unknown: return "UNKNOWN";
    case StatusCode::invalidArgument: return "INVALID_ARGUMENT";
    case StatusCode::deadlineExceeded: return "DEADLINE_EXCEEDED";
    case StatusCode::notFound: return "NOT_FOUND";
    case StatusCode::alreadyExists: return "ALREADY_EXISTS";
    case StatusCode::permissionDenied: return "PERMISSION_DENIED";
    case StatusCode::resourceExhausted: return "RESOURCE_EXHAUSTED";
    case StatusCode::failedPrecondition: return "FAILED_PRECONDITION";
    case StatusCode::aborted: return "ABORTED";
    case StatusCode::outOfRange: return "OUT_OF_RANGE";
    case StatusCode::unimplemented: return "UNIMPLEMENTED";
    case StatusCode::internal: return "INTERNAL";
    case StatusCode::unavailable: return "UNAVAILABLE";
    case StatusCode::dataLoss: return "DATA_LOSS";
    case StatusCode::unauthenticated: return "UNAUTHENTICATED";
    }
    return "UNKNOWN";
}

Status Status::withContext(std::string_view context) const {
    // Success passes through unchanged, since the constructor would drop any text given with an ok
    // code.
    if (ok())
        return *this;
    // No separator is added, so the context brings its own: "stream 2: " before "no data" gives
    // "stream 2: no data".
    return Status(m_code, std::string(context) + m_message);
}

Status invalidArgument(std::string message) { return {StatusCode::invalidArgument, std::move(message)}; }
Status failedPrecondition(std::string message) { return {StatusCode::failedPrecondition, std::move(message)}; }
Status notFound(std::string message) { return {StatusCode::notFound, std::move(message)}; }
Status alreadyExists(std::string message) { return {StatusCode::alreadyExists, std::move(message)}; }
Status permissionDenied(std::string message) { return {StatusCode::permissionDenied, std::move(message)}; }
Status resourceExhausted(std::string message) { return {StatusCode::resourceExhausted, std::move(message)}; }
Status unavailable(std::string message) { return {StatusCode::unavailable, std::move(message)}; }
Status internalError(std::string message) { return {StatusCode::internal, std::move(message)}; }

namespace {

StatusCode errnoCode(int error)
{
    switch (error) {
    case ENOENT:
    case ENOTDIR:
        return StatusCode::notFound;
    case EEXIST:
        return StatusCode::alreadyExists;
    case EACCES:
    case EPERM:
    case ELOOP:
    case EXDEV:
        return StatusCode::permissionDenied;
    case ENOSPC:
    case EDQUOT:
    case EMFILE:
    case ENFILE:
    case ENOMEM:
    case EFBIG:
        return StatusCode::resourceExhausted;
    case EINVAL:
    case ENAMETOOLONG:
        return StatusCode::invalidArgument;
    case EAGAIN:
    case EBUSY:
        return StatusCode::unavailable;
    case ETIMEDOUT:
        return StatusCode::deadlineExceeded;
    case EOPNOTSUPP:
    case ENOSYS:
        return StatusCode::unimplemented;
    // Any errno not listed, 0 included, counts as internal, so callers pass only the value of a
    // call that failed.
    default:
        return StatusCode::internal;
    }
}

}  // namespace

Status errnoStatus(int error, std::string_view what)
{
    // For ENOENT and "open a.bin" this gives NOT_FOUND with "open a.bin: " and the system's text.
    return {errnoCode(error), std::string(what) + ": " + std::strerror(error)};
}

} // namespace varek
