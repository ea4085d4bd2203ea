#include "consumers/KafkaProperties.h"

#include "consumers/BeneathRoot.h"
#include "consumers/KafkaProducer.h"
#include "net/QuotedText.h"
#include "net/UniqueFd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <vector>

namespace varek {

namespace {

namespace fs = std::filesystem;

enum class Kind {
    // Any text up to MAX_VALUE bytes.
    Text,
    // One of `choices`, in any case; passed on in the table's spelling.
    Choice,
    // A decimal integer from `least` to `most`.
    Number,
    // A file inside the Kafka files directory.
    Location,
    // A file or a directory of them inside the Kafka files directory (CA certificates).
    LocationOrDirectory,
    // A file inside the Kafka files directory, private to its owner, read into sasl.password.
    PasswordFile,
};

struct Allowed {
    const char* name;
    Kind kind;
    std::vector<std::string> choices;
    std::int64_t least = 0;
    std::int64_t most = 0;
};

constexpr std::int64_t KIB = 1024;
constexpr std::size_t QUOTED_BYTES = 64;
constexpr mode_t OTHERS_MAY_READ = S_IRWXG | S_IRWXO;
constexpr const char* PASSWORD = "sasl.password";

// The largest queue a producer may be given: its default queue at the largest message.
constexpr std::int64_t MAX_QUEUE_KIB = static_cast<std::int64_t>(
    (KafkaProducer::QUEUED_MESSAGES * (KafkaProducer::MAX_MESSAGE + KafkaProducer::FRAMING) + KIB - 1) / KIB);
// A message never needs more room than the largest stream message and its framing.
constexpr std::int64_t MAX_MESSAGE_BYTES =
    static_cast<std::int64_t>(KafkaProducer::MAX_MESSAGE + KafkaProducer::FRAMING);

// What a producer to a real cluster needs, and nothing that loads code, runs a command, names a
// file outside the Kafka files directory or weakens delivery. The README's Kafka section lists it.
const std::vector<Allowed>& table()
{
    static const std::vector<Allowed> allowed = {
        {"bootstrap.servers", Kind::Text, {}},
        {"client.id", Kind::Text, {}},
        {"security.protocol", Kind::Choice, {"plaintext", "ssl", "sasl_plaintext", "sasl_ssl"}},
        {"ssl.ca.location", Kind::LocationOrDirectory, {}},
        {"ssl.crl.location", Kind::Location, {}},
        {"ssl.certificate.location", Kind::Location, {}},
        {"ssl.key.location", Kind::Location, {}},
        {"ssl.key.password", Kind::Text, {}},
        {"ssl.keystore.location", Kind::Location, {}},
        {"ssl.keystore.password", Kind::Text, {}},
        {"ssl.endpoint.identification.algorithm", Kind::Choice, {"none", "https"}},
        {"sasl.mechanisms", Kind::Choice, {"PLAIN", "SCRAM-SHA-256", "SCRAM-SHA-512"}},
        {"sasl.mechanism", Kind::Choice, {"PLAIN", "SCRAM-SHA-256", "SCRAM-SHA-512"}},
        {"sasl.username", Kind::Text, {}},
        {PASSWORD, Kind::Text, {}},
        {KafkaProperties::PASSWORD_FILE, Kind::PasswordFile, {}},
        {"compression.type", Kind::Choice, {"none", "gzip", "snappy", "lz4", "zstd"}},
        {"compression.codec", Kind::Choice, {"none", "gzip", "snappy", "lz4", "zstd"}},
        {"compression.level", Kind::Number, {}, -1, 12},
        {"linger.ms", Kind::Number, {}, 0, 10000},
        {"queue.buffering.max.ms", Kind::Number, {}, 0, 10000},
        {"batch.size", Kind::Number, {}, 1, KafkaProperties::MAX_BATCH_BYTES},
        {"batch.num.messages", Kind::Number, {}, 1, KafkaProperties::MAX_BATCH_MESSAGES},
        {"queue.buffering.max.kbytes", Kind::Number, {}, 1, MAX_QUEUE_KIB},
        {"queue.buffering.max.messages", Kind::Number, {}, 1, KafkaProperties::MAX_QUEUE_MESSAGES},
        {"message.max.bytes", Kind::Number, {}, 1000, MAX_MESSAGE_BYTES},
        {"message.timeout.ms", Kind::Number, {}, 1, KafkaProperties::MAX_MESSAGE_TIMEOUT_MS},
        {"delivery.timeout.ms", Kind::Number, {}, 1, KafkaProperties::MAX_MESSAGE_TIMEOUT_MS},
        {"request.timeout.ms", Kind::Number, {}, 1, 900000},
        {"socket.timeout.ms", Kind::Number, {}, 10, 300000},
        {"socket.keepalive.enable", Kind::Choice, {"true", "false"}},
        {"retry.backoff.ms", Kind::Number, {}, 1, 300000},
        {"reconnect.backoff.ms", Kind::Number, {}, 0, 3600000},
        {"reconnect.backoff.max.ms", Kind::Number, {}, 0, 3600000},
        {"broker.address.family", Kind::Choice, {"any", "v4", "v6"}},
        {"log_level", Kind::Number, {}, 0, 7},
        // Only the values the producer forces anyway: anything weaker would let the broker lose
        // or duplicate what it acknowledged.
        {"enable.idempotence", Kind::Choice, {"true"}},
        {"acks", Kind::Choice, {"all", "-1"}},
        {"request.required.acks", Kind::Choice, {"all", "-1"}},
    };
    return allowed;
}

// A short piece of a pipeline's text, safe on one line.
std::string quote(const std::string& text)
{
    return varek::quoteText(text, QUOTED_BYTES);
}

std::string lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string listed(const std::vector<std::string>& choices)
{
    std::string out;
    for (std::size_t i = 0; i < choices.size(); ++i) {
        out += (i == 0 ? "" : i + 1 == choices.size() ? " or " : ", ") + choices[i];
    }
    return choices.size() > 2 ? "one of " + out : out;
}

std::optional<std::string> choice(const Allowed& row, const std::string& value)
{
    for (const std::string& spelling : row.choices) {
        if (lower(spelling) == lower(value)) {
            return spelling;
        }
    }
    return std::nullopt;
}

std::optional<std::int64_t> number(const std::string& value)
{
    std::int64_t n = 0;
    const char* end = value.data() + value.size();
    const auto [at, error] = std::from_chars(value.data(), end, n);
    if (value.empty() || error != std::errc() || at != end) {
        return std::nullopt;
    }
    return n;
}

// The location's place relative to the Kafka files directory `root` (itself resolved), or none
// with `why` set: no "..", nothing outside.
std::optional<fs::path> relativeInside(const std::string& value, const fs::path& files, const fs::path& root,
                                       std::string& why)
{
    const fs::path given(value);
    for (const fs::path& part : given) {
        if (part == "..") {
            why = quote(value) + " has a \"..\" part";
            return std::nullopt;
        }
    }
    fs::path relative = given.lexically_normal();
    if (given.is_absolute()) {
        relative.clear();
        for (const fs::path& base : {root, files.lexically_normal()}) {
            const fs::path inside = given.lexically_normal().lexically_relative(base);
            if (!inside.empty() && *inside.begin() != "..") {
                relative = inside;
                break;
            }
        }
    }
    if (relative.empty() || relative == "." || !relative.has_filename()) {
        why = quote(value) + " is not a file inside the Kafka files directory " + files.string();
        return std::nullopt;
    }
    return relative;
}

// Opens the location below the Kafka files directory without following a link; its absolute
// path, or none with `why` set. A password file's content goes to `password`.
std::optional<std::string> locate(const std::string& value, const fs::path& files, bool directoryToo,
                                  std::string* password, std::string& why)
{
    if (files.empty()) {
        why = "no directory for Kafka's files is configured";
        return std::nullopt;
    }
    std::error_code error;
    const fs::path root = fs::weakly_canonical(files, error);
    const auto relative = relativeInside(value, files, error ? files : root, why);
    if (!relative) {
        return std::nullopt;
    }
    const UniqueFd directory(error ? -1 : ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!directory.valid()) {
        why = "cannot open the Kafka files directory " + files.string() + ": " +
              (error ? error.message() : std::strerror(errno));
        return std::nullopt;
    }
    const UniqueFd file(openBeneath(directory.get(), relative->parent_path(), relative->filename().string(),
                                    O_RDONLY | O_NONBLOCK | O_NOCTTY, 0));
    if (!file.valid()) {
        why = quote(value) + (errno == ELOOP || errno == EXDEV
                                  ? " is a symbolic link, or passes through one"
                                  : " cannot be opened in " + files.string() + ": " + std::strerror(errno));
        return std::nullopt;
    }
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) {
        why = quote(value) + ": " + std::strerror(errno);
        return std::nullopt;
    }
    const bool regular = S_ISREG(info.st_mode);
    if (!regular && !(directoryToo && S_ISDIR(info.st_mode))) {
        why = quote(value) + " is not a regular file";
        return std::nullopt;
    }
    if (password != nullptr) {
        if ((info.st_mode & OTHERS_MAY_READ) != 0) {
            why = quote(value) + " may be read by others (chmod 600 it)";
            return std::nullopt;
        }
        std::string content(KafkaProperties::MAX_PASSWORD + 1, '\0');
        std::size_t got = 0;
        while (got < content.size()) {
            const ssize_t n = ::read(file.get(), content.data() + got, content.size() - got);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                why = quote(value) + ": " + std::strerror(errno);
                return std::nullopt;
            }
            if (n == 0) {
                break;
            }
            got += static_cast<std::size_t>(n);
        }
        if (got > KafkaProperties::MAX_PASSWORD) {
            why = quote(value) + " is longer than " + std::to_string(KafkaProperties::MAX_PASSWORD) + " bytes";
            return std::nullopt;
        }
        content.resize(got);
        if (!content.empty() && content.back() == '\n') {
            content.pop_back();
        }
        if (!content.empty() && content.back() == '\r') {
            content.pop_back();
        }
        if (content.empty()) {
            why = quote(value) + " holds no password";
            return std::nullopt;
        }
        *password = std::move(content);
    }
    return (root / *relative).string();
}

// The value as librdkafka takes it, or none with `why` set (after the property's name).
std::optional<std::string> resolveValue(const Allowed& row, const std::string& value, const fs::path& files,
                                        std::string* password, std::string& why)
{
    if (value.size() > KafkaProperties::MAX_VALUE) {
        why = "is longer than " + std::to_string(KafkaProperties::MAX_VALUE) + " bytes";
        return std::nullopt;
    }
    switch (row.kind) {
    case Kind::Text:
        return value;
    case Kind::Choice: {
        auto spelling = choice(row, value);
        if (!spelling) {
            why = "must be " + listed(row.choices) + ", not " + quote(value);
        }
        return spelling;
    }
    case Kind::Number: {
        const auto n = number(value);
        if (!n || *n < row.least || *n > row.most) {
            why = "must be a whole number from " + std::to_string(row.least) + " to " + std::to_string(row.most) +
                  ", not " + quote(value);
            return std::nullopt;
        }
        return std::to_string(*n);
    }
    case Kind::Location:
    case Kind::LocationOrDirectory:
        return locate(value, files, row.kind == Kind::LocationOrDirectory, nullptr, why);
    case Kind::PasswordFile:
        return locate(value, files, false, password, why);
    }
    return std::nullopt;
}

const Allowed* find(const std::string& name)
{
    const auto& allowed = table();
    const auto row = std::find_if(allowed.begin(), allowed.end(), [&](const Allowed& a) { return name == a.name; });
    return row == allowed.end() ? nullptr : &*row;
}

}  // namespace

std::optional<KafkaProperties::Map> KafkaProperties::resolve(const Map& given, const fs::path& files, std::string& why)
{
    Map resolved;
    for (const auto& [name, value] : given) {
        const Allowed* row = find(name);
        if (row == nullptr) {
            why = "property " + quote(name) +
                  " is not allowed (vorqid takes only the properties its README lists for Kafka)";
            return std::nullopt;
        }
        std::string password;
        std::string problem;
        const auto taken = resolveValue(*row, value, files, &password, problem);
        if (!taken) {
            why = "property " + quote(name) + ": " + problem;
            return std::nullopt;
        }
        if (row->kind == Kind::PasswordFile) {
            if (given.count(PASSWORD) != 0) {
                why = "property " + quote(name) + ": sasl.password is given as well; give one of them";
                return std::nullopt;
            }
            resolved[PASSWORD] = std::move(password);
        } else {
            resolved[name] = *taken;
        }
    }
    // librdkafka's default mechanism is GSSAPI, which runs a kinit command: a SASL protocol
    // must name one of the table's.
    const auto protocol = resolved.find("security.protocol");
    if (protocol != resolved.end() && protocol->second.rfind("sasl_", 0) == 0 &&
        resolved.count("sasl.mechanisms") == 0 && resolved.count("sasl.mechanism") == 0) {
        why = "property \"security.protocol\": " + protocol->second + " needs sasl.mechanisms (" +
              listed(find("sasl.mechanisms")->choices) + ")";
        return std::nullopt;
    }
    return resolved;
}

}  // namespace varek
