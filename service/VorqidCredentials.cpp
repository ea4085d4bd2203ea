#include "service/VorqidCredentials.h"

#include "service/TokenCheck.h"

#include <iostream>

namespace varek::service {

namespace {

// What --insecure gives up at this address, said once at start in every case it is given.
void warnInsecure(const VorqidOptions& options, bool tls, bool token)
{
    const std::string& where = options.listen;
    if (options.address.isUnix) {
        std::cout << "### Warning: --insecure changes nothing on the unix socket " << where
                  << ": its mode and group decide who may call" << std::endl;
        return;
    }
    const std::string who =
        isLoopback(where) ? "any local user can run the DAQ" : "anyone who reaches it can run the DAQ";
    if (!tls && token) {
        std::cout << "### Warning: --insecure: listening on " << where
                  << " without TLS; the token travels in the clear, and whoever reads it can run the DAQ" << std::endl;
    } else if (!tls) {
        std::cout << "### Warning: --insecure: listening on " << where << " without TLS and without a token; " << who
                  << std::endl;
    } else if (!token) {
        std::cout << "### Warning: --insecure: listening on " << where << " with TLS but without a token; " << who
                  << std::endl;
    } else {
        std::cout << "### Warning: --insecure given, but " << where
                  << " has TLS and a token: callers must still present both" << std::endl;
    }
}

}  // namespace

std::shared_ptr<grpc::ServerCredentials> listenCredentials(const VorqidOptions& options, const std::string& token)
{
    const bool tls = !options.certFile.empty();
    if (!options.address.isUnix && !(tls && !token.empty()) && !options.insecure) {
        std::cerr << "### vorqid: listening on " << options.listen
                  << " needs --tls-cert, --tls-key and a token (--token-file or " << TOKEN_VARIABLE
                  << "), or --insecure; local control goes through a unix socket (--listen unix:PATH)" << std::endl;
        return nullptr;
    }
    if (options.insecure) {
        warnInsecure(options, tls, !token.empty());
    }
    if (!tls) {
        return grpc::InsecureServerCredentials();
    }
    const auto cert = readFile(options.certFile);
    const auto key = readFile(options.keyFile);
    if (!cert || !key) {
        std::cerr << "### vorqid: TLS needs a readable --tls-cert and --tls-key" << std::endl;
        return nullptr;
    }
    grpc::SslServerCredentialsOptions ssl;
    ssl.pem_key_cert_pairs.push_back({*key, *cert});
    std::shared_ptr<grpc::ServerCredentials> secure = grpc::SslServerCredentials(ssl);
    // Every call, to every service but health, shows the token before any handler (or thread) is
    // given to it. Only TLS credentials run a processor: gRPC 1.51's insecure ones abort the
    // process when given one, so a token without TLS rests on the services' own check.
    if (!token.empty()) {
        secure->SetAuthMetadataProcessor(std::make_shared<TokenCheck>(token));
    }
    return secure;
}

}  // namespace varek::service
