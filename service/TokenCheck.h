#pragma once
// The token check of every call at the transport: gRPC runs it on the server's TLS credentials
// for each call before any service sees it, so a caller without the token takes no handler
// thread, reflection included. Only the health service is let through, for load balancers and
// service managers. gRPC runs no processor on insecure credentials, so the services keep their
// own check as well (DaqService::authorize) for a token without TLS. Called by gRPC's threads.

#include <grpcpp/security/auth_metadata_processor.h>

#include <string>
#include <string_view>

namespace varek::service {

class TokenCheck final : public grpc::AuthMetadataProcessor {
public:
    // token: the shared secret, never empty.
    explicit TokenCheck(std::string token);

    // The check is a comparison, so it runs on the thread that reads the call: no thread of
    // its own for a stranger's call.
    bool IsBlocking() const override { return false; }
    grpc::Status Process(const InputMetadata& metadata, grpc::AuthContext* context, OutputMetadata* consumed,
                         OutputMetadata* response) override;

    // Whether a call to this method ("/package.Service/Method") needs no token.
    static bool exempt(std::string_view method);

    // The prefix of the methods that need no token.
    static constexpr std::string_view HEALTH = "/grpc.health.v1.Health/";

private:
    const std::string m_token;
};

}  // namespace varek::service
