#pragma once
// vorqid's command line: what each option says, checked alone and together, with the service's
// check policy filled in from it. Parsed once by main before anything starts.

#include "service/Access.h"
#include "service/PipelineCheck.h"

#include <optional>
#include <string>
#include <vector>

namespace varek::service {

struct VorqidOptions {
    // The exit status of a command line that cannot be served.
    static constexpr int EXIT_USAGE = 2;
    // The server's threads at most (--max-threads): each open call of a token holder takes one
    // while it lasts, a status or log stream for as long as it is followed. Beyond them a call is
    // refused with RESOURCE_EXHAUSTED rather than the daemon running out of threads for its runs.
    static constexpr int DEFAULT_MAX_THREADS = 64;

    std::string listen = DEFAULT_ADDRESS;
    std::string dataRoot = "/var/lib/vorqid";
    std::string certFile;
    std::string keyFile;
    std::string tokenFile;
    std::string socketGroup;
    bool insecure = false;
    std::string minFreeSpace;
    std::string warnFreeSpace;
    std::string metrics;
    std::string kafkaFiles = CheckPolicy::DEFAULT_KAFKA_FILES;
    bool reflection = false;
    std::string maxThreadsText;
    std::string drainTimeText;
    int maxThreads = DEFAULT_MAX_THREADS;
    bool zmqPublic = false;
    std::string zmqCurve;
    std::string zmqMaxConnections;
    CheckPolicy policy;
    Address address;

    // Parses and checks the command line (without the program's name), printing what is wrong; an
    // exit status when the program ends here (help and version included).
    static std::optional<int> parse(const std::vector<std::string>& args, VorqidOptions& options);
};

}  // namespace varek::service
