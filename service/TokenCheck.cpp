#include "service/TokenCheck.h"

#include "service/Access.h"

#include <utility>

namespace varek::service {

namespace {

// The call's method, as gRPC hands it to a processor among the metadata.
constexpr const char* PATH = ":path";

std::string_view view(const grpc::string_ref& text)
{
    return {text.data(), text.size()};
}

}  // namespace

TokenCheck::TokenCheck(std::string token)
    : m_token(std::move(token))
{
}

bool TokenCheck::exempt(std::string_view method)
{
    return method.substr(0, HEALTH.size()) == HEALTH;
}

grpc::Status TokenCheck::Process(const InputMetadata& metadata, grpc::AuthContext*, OutputMetadata*, OutputMetadata*)
{
    const auto path = metadata.find(PATH);
    if (path != metadata.end() && exempt(view(path->second))) {
        return grpc::Status::OK;
    }
    // The token stays in the call's metadata: the services' own check reads it again.
    const auto found = metadata.find(AUTHORIZATION);
    if (found != metadata.end() && carriesToken(view(found->second), m_token)) {
        return grpc::Status::OK;
    }
    return {grpc::StatusCode::UNAUTHENTICATED, "a valid token is required"};
}

}  // namespace varek::service
