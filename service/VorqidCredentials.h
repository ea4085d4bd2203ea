#pragma once
// The credentials vorqid listens with: none on the unix socket, TLS with the token checked at the
// transport on TCP, or what --insecure allows, which is warned about once at start.

#include "service/VorqidOptions.h"

#include <grpcpp/security/server_credentials.h>

#include <memory>
#include <string>

namespace varek::service {

// None (with the reason printed) when the options do not allow listening at all.
std::shared_ptr<grpc::ServerCredentials> listenCredentials(const VorqidOptions& options, const std::string& token);

}  // namespace varek::service
