/*
 * Turns the command line into VorqidOptions in two steps: parse() stores each word as text or a
 * flag, then check() tests them together and converts the text to numbers, sizes and the policy.
 * Throughout, an empty optional means carry on, and a value is the status the program ends with.
 * The first failure prints its reason and stops the rest, so the options may then be half filled.
 * An option given twice keeps its last value, and only that one is checked. The ZeroMQ context is
 * made last, once all else has passed.
 */
#include "service/VorqidOptions.h"

#include "consumers/ZmqContext.h"
#include "service/MetricsExporter.h"

#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <limits>
#include <memory>
#include <tuple>
#include <utility>

namespace varek::service {

namespace {

constexpr int EXIT_USAGE = VorqidOptions::EXIT_USAGE;
// The help text below and the metrics of a run's thread reserve do not follow these limits by
// themselves: USAGE repeats "4 to 4096" by hand, so both change together.
constexpr int MIN_THREADS = 4;
constexpr int MAX_THREADS = 4096;
// Threads of the daemon beside the server's and a run's: main, supervisor, the drain at shutdown,
// gRPC's own timer and executor threads, the metrics' server.
constexpr std::uint64_t OTHER_THREADS = 16;

// Defaults and ranges are written out here as plain text; nothing ties them to the constants that
// parse() and check() use.
const char* const USAGE[] = {
    "Usage: vorqid [--listen unix:PATH|HOST:PORT] [--socket-group GROUP] [--data-root DIR]",
    "              [--tls-cert FILE --tls-key FILE] [--token-file FILE] [--insecure]",
    "              [--metrics HOST:PORT] [--reflection] [--max-threads N]",
    "              [--kafka-files DIR] [--zmq-public] [--zmq-curve DIR]",
    "              [--zmq-max-connections N] [--drain-time SECONDS] [-h|--help] [-V|--version]",
    "Serves the acquisition service: pipelines of UDP or PCIe streams, each recorded to",
    "files under the data root or forwarded as UDP datagrams.",
    "  --listen ADDRESS    : unix:PATH, a unix socket (default unix:/run/vorqid/vorqid.sock),",
    "                        or HOST:PORT for remote control, which needs TLS and a token;",
    "                        port 0 takes a free port, which is printed.",
    "  --socket-group NAME : the group (name or number) whose members may use the unix",
    "                        socket (default vorqi); the socket has mode 0660, or 0600 when",
    "                        the default group does not exist or cannot be given to it. The",
    "                        socket's directory must be vorqid's user's or root's, and no",
    "                        one else may write to it unless it has the sticky bit.",
    "  --data-root DIR     : the only place files are written to (default /var/lib/vorqid).",
    "  --tls-cert FILE     : server certificate (PEM), with --tls-key; turns TLS on.",
    "  --tls-key FILE      : the certificate's private key (PEM).",
    "  --token-file FILE   : shared token every call must carry; else from VORQI_TOKEN.",
    "  --insecure          : allow a TCP address without TLS or without a token (warned about).",
    "  --min-free-space SIZE : a run that records files starts only with this much free space",
    "                        in the data root (default 1G; SIZE in bytes, or with K, M, G, T).",
    "  --warn-free-space SIZE : a recording run warns when the free space falls below this",
    "                        (default 10G).",
    "  --metrics HOST:PORT : serve metrics for Prometheus at http://HOST:PORT/metrics and a",
    "                        status page at http://HOST:PORT/ (off by default); HOST is a",
    "                        numeric address, usually 127.0.0.1; port 0 takes a free port,",
    "                        which is printed.",
    "  --reflection        : serve gRPC server reflection on a TCP address too (always on the",
    "                        unix socket); with a token, reflection asks for it as well.",
    "  --max-threads N     : the server's threads at most (default 64, 4 to 4096); calls",
    "                        beyond them are refused (RESOURCE_EXHAUSTED).",
    "  --kafka-files DIR   : the only directory a Kafka consumer's files (CA, certificate, key,",
    "                        password file) may lie in (default /etc/vorqid/kafka).",
    "  --zmq-public        : let ZeroMQ consumers bind addresses beyond loopback (each is",
    "                        warned about at Start); without it they are refused.",
    "  --zmq-curve DIR     : ZeroMQ consumers admit CURVE clients only: the server's key pair",
    "                        from DIR/server.key (Z85 secret key, mode 0600) and DIR/server.pub,",
    "                        the allowed client keys from DIR/clients/*.pub (Z85).",
    "  --zmq-max-connections N : connections one ZeroMQ endpoint holds at once (default 64);",
    "                        more are closed as soon as they are accepted.",
    "  --drain-time SECONDS : how long a run's consumers get, once its intake has ended, to",
    "                        deliver what the rings hold (default 60, 1 to 86400); what is",
    "                        left then is counted as undelivered.",
};

// A whole number from `least` to `most`, written as nothing but its digits; none otherwise.
std::optional<int> parseCount(const std::string& text, int least, int most)
{
    int value = 0;
    const auto [rest, failed] = std::from_chars(text.data(), text.data() + text.size(), value);
    // All the text must be used up: "64x" stops at the 'x', and "", " 5" and "+5" do not parse at
    // all. A number too large for int sets the error. A minus sign would be read, but the callers'
    // least values of 1 and 4 refuse what it gives.
    if (failed != std::errc() || rest != text.data() + text.size() || value < least || value > most) {
        return std::nullopt;
    }
    return value;
}

// "4096", "512M", "1G": bytes, or binary multiples of them; none when it is not such a size.
std::optional<std::uint64_t> parseSize(const std::string& text)
{
    std::size_t end = 0;
    // The cast matters: isdigit and toupper are undefined for a negative char, which a byte beyond
    // ASCII can be.
    while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end])) != 0) {
        ++end;
    }
    // There must be a digit, and at most one character after the digits: "G", "1GB", "10 G" and
    // "1.5G" are refused here.
    if (end == 0 || end + 1 < text.size()) {
        return std::nullopt;
    }
    int shift = 0;
    if (end < text.size()) {
        const std::string units = "KMGT";
        const std::size_t unit = units.find(static_cast<char>(std::toupper(static_cast<unsigned char>(text[end]))));
        if (unit == std::string::npos) {
            return std::nullopt;
        }
        // The place in "KMGT" gives the power: K shifts by 10, M by 20, G by 30, T by 40. So
        // "512M" is 512 << 20, or 536870912, and "1g" is the same as "1G".
        shift = 10 * static_cast<int>(unit + 1);
    }
    std::uint64_t value = 0;
    const auto [rest, error] = std::from_chars(text.data(), text.data() + end, value);
    // Compares before shifting, because bits shifted out of the 64 would be lost without a sign.
    // With T the limit is 16777215: "16777215T" still fits and "16777216T" is refused.
    if (error != std::errc() || rest != text.data() + end ||
        value > (std::numeric_limits<std::uint64_t>::max() >> shift)) {
        return std::nullopt;
    }
    return value << shift;
}

// Hands back the status it is given, so that parse() can print the help and end in one return: 0
// when help was asked for, EXIT_USAGE after a wrong word.
int usage(std::ostream& out, int status)
{
    for (const char* line : USAGE) {
        out << line << std::endl;
    }
    return status;
}

// The ZeroMQ options into the policy, with the daemon's one ZeroMQ context; an exit status when the
// program ends here.
std::optional<int> checkZmq(VorqidOptions& options)
{
    // Gathered here first and moved into the context at the end, so the cap and the keys must both
    // be set before that.
    varek::ZmqAccess access;
    if (!options.zmqMaxConnections.empty()) {
        const std::string& text = options.zmqMaxConnections;
        const std::optional<int> cap = parseCount(text, 1, varek::ZmqAccess::MAX_CONNECTIONS);
        if (!cap) {
            // Only the first 32 characters are quoted, which keeps the message short whatever was
            // typed.
            std::cerr << "### vorqid: --zmq-max-connections: \"" << text.substr(0, 32) << "\" is not 1 to "
                      << varek::ZmqAccess::MAX_CONNECTIONS << std::endl;
            return EXIT_USAGE;
        }
        access.maxConnections = *cap;
    }
    // loadCurveKeys() fills access and returns the reason when it fails, an empty text when it
    // succeeds. This failure ends with 1, unlike the others here, which give EXIT_USAGE.
    if (!options.zmqCurve.empty()) {
        if (const std::string why = varek::ZmqContext::loadCurveKeys(options.zmqCurve, access); !why.empty()) {
            std::cerr << "### vorqid: --zmq-curve: " << why << std::endl;
            return 1;
        }
    }
    options.policy.allowPublicZmq = options.zmqPublic;
    // Made even when no ZeroMQ option is given, then with the defaults of ZmqAccess. Copies of the
    // policy share this one context, and access is not to be used after the move.
    options.policy.zmqContext = std::make_shared<varek::ZmqContext>(std::move(access));
    return std::nullopt;
}

// Checks what the options say together; an exit status when the program ends here.
std::optional<int> check(VorqidOptions& options)
{
    const auto address = parseAddress(options.listen);
    if (!address.ok()) {
        std::cerr << "### vorqid: --listen: " << address.status().message() << std::endl;
        return EXIT_USAGE;
    }
    // Stored before the checks that follow, since the one for --socket-group reads isUnix from it.
    options.address = *address;
    // Unequal means that just one of the two was given; both or neither pass.
    if (options.certFile.empty() != options.keyFile.empty()) {
        std::cerr << "### vorqid: --tls-cert and --tls-key go together" << std::endl;
        return EXIT_USAGE;
    }
    if (!options.socketGroup.empty() && !options.address.isUnix) {
        std::cerr << "### vorqid: --socket-group applies to a unix socket only" << std::endl;
        return EXIT_USAGE;
    }
    // Each row holds pointers to an option's text and to its field in the policy, so both sizes go
    // through the same steps. An option left out has an empty text and leaves the policy's own
    // default in place.
    for (const auto& [name, text, target] :
         {std::tuple{"--min-free-space", &options.minFreeSpace, &options.policy.diskReserve},
          std::tuple{"--warn-free-space", &options.warnFreeSpace, &options.policy.diskWarning}}) {
        if (text->empty()) {
            continue;
        }
        const std::optional<std::uint64_t> size = parseSize(*text);
        if (!size) {
            std::cerr << "### vorqid: " << name << ": \"" << *text << "\" is not a size (bytes, or with K, M, G, T)"
                      << std::endl;
            return EXIT_USAGE;
        }
        *target = *size;
    }
    // An empty directory lets no Kafka property name a file.
    options.policy.kafkaFiles =
        options.kafkaFiles.empty() ? std::filesystem::path() : std::filesystem::absolute(options.kafkaFiles);
    // Without --metrics a default Status takes the place of the check, so the address is looked at
    // only when there is one.
    if (const varek::Status metrics = options.metrics.empty() ? varek::Status() : MetricsExporter::checkAddress(options.metrics);
        !metrics.ok()) {
        std::cerr << "### vorqid: --metrics: " << metrics.message() << std::endl;
        return EXIT_USAGE;
    }
    if (!options.maxThreadsText.empty()) {
        const std::string& text = options.maxThreadsText;
        const std::optional<int> threads = parseCount(text, MIN_THREADS, MAX_THREADS);
        if (!threads) {
            std::cerr << "### vorqid: --max-threads: \"" << text.substr(0, 16) << "\" is not a number from "
                      << MIN_THREADS << " to " << MAX_THREADS << std::endl;
            return EXIT_USAGE;
        }
        options.maxThreads = *threads;
    }
    // Stands outside the block above so that the default number of threads is counted too, and
    // after it so that a given number is the one used: 64 threads make a reserve of 80.
    options.policy.threadReserve = static_cast<std::uint64_t>(options.maxThreads) + OTHER_THREADS;
    if (!options.drainTimeText.empty()) {
        const std::string& text = options.drainTimeText;
        // Test and message take the limit from the policy's constant, so they cannot differ from
        // each other.
        const int most = static_cast<int>(CheckPolicy::MAX_DRAIN_TIME.count());
        const std::optional<int> seconds = parseCount(text, 1, most);
        if (!seconds) {
            std::cerr << "### vorqid: --drain-time: \"" << text.substr(0, 16)
                      << "\" is not a number of seconds from 1 to " << most << std::endl;
            return EXIT_USAGE;
        }
        options.policy.drainTime = std::chrono::seconds(*seconds);
    }
    return checkZmq(options);
}

}  // namespace

// Works through the words from left to right, then checks the whole. options is written to as it
// goes, so its values are fit for use only when none is returned.
std::optional<int> VorqidOptions::parse(const std::vector<std::string>& args, VorqidOptions& options)
{
    // Options that take a value, each with the field its text goes to. A new one needs a row here
    // and a line in USAGE, and a check in check() if its text must be converted.
    const std::vector<std::pair<std::string, std::string*>> valued = {
        {"--listen", &options.listen},
        {"--data-root", &options.dataRoot},
        {"--tls-cert", &options.certFile},
        {"--tls-key", &options.keyFile},
        {"--token-file", &options.tokenFile},
        {"--socket-group", &options.socketGroup},
        {"--min-free-space", &options.minFreeSpace},
        {"--warn-free-space", &options.warnFreeSpace},
        {"--metrics", &options.metrics},
        {"--kafka-files", &options.kafkaFiles},
        {"--max-threads", &options.maxThreadsText},
        {"--zmq-curve", &options.zmqCurve},
        {"--zmq-max-connections", &options.zmqMaxConnections},
        {"--drain-time", &options.drainTimeText}};
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& word = args[i];
        // Answered as soon as it is reached, before check() runs: "--help --bogus" prints the help
        // and ends with 0, while "--bogus --help" fails on the first word.
        if (word == "-h" || word == "--help") {
            return usage(std::cout, 0);
        }
        if (word == "-V" || word == "--version") {
            std::cout << "vorqid version " << VORQI_VERSION_MAJOR << "." << VORQI_VERSION_MINOR << "."
                      << VORQI_VERSION_PATCH << std::endl;
            return 0;
        }
        if (word == "--insecure") {
            options.insecure = true;
            continue;
        }
        if (word == "--reflection") {
            options.reflection = true;
            continue;
        }
        if (word == "--zmq-public") {
            options.zmqPublic = true;
            continue;
        }
        bool known = false;
        for (const auto& [name, target] : valued) {
            // The next word is taken as the value whatever it looks like, so "--listen --insecure"
            // stores "--insecure" as the address. Moving i on skips the value in the outer loop;
            // word still refers to the option's name, and as the names in the table differ, no
            // second row matches.
            if (word == name && i + 1 < args.size()) {
                *target = args[++i];
                known = true;
            }
        }
        // Reached by an unknown word, by an option at the very end that lacks its value, and by
        // the "--name=value" form, which matches no row.
        if (!known) {
            std::cerr << "### vorqid: unknown or incomplete option \"" << word << "\"" << std::endl;
            return usage(std::cerr, EXIT_USAGE);
        }
    }
    // Also reached with no arguments at all, so the defaults pass through the same checks as given
    // values.
    return check(options);
}

}  // namespace varek::service
