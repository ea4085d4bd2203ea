/*
 * Checks a pipeline's Kafka properties against a fixed table and builds a new map of what passed.
 * `resolve` looks up each name with `find`, hands the row and value to `resolveValue`, and stops
 * at the first failure, so no partial map comes back. The row's `Kind` picks the check: choices
 * and numbers are rewritten in one form, while file kinds go through `locate`, which opens the
 * file beneath the configured directory before accepting its path. The SASL check follows the loop
 * because it depends on several properties together.
 */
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
#include <optional>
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

// `choices` is read for Choice rows, `least` and `most` (both inclusive) for Number rows. A Number
// row left without bounds would accept just 0.
struct Allowed {
    const char* name;
    Kind kind;
    std::vector<std::string> choices;
    std::int64_t least = 0;
    std::int64_t most = 0;
};

constexpr std::int64_t KIB = 1024;
constexpr std::size_t QUOTED_BYTES = 64;
// One bit of this mask is enough to refuse a password file: mode 0640 leaves 040, mode 0600 leaves
// 0.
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
    // Built once, at the first call, which C++ makes thread-safe. The vector is const from then
    // on, so the row pointers that `find` returns stay valid.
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
    // The lambda takes unsigned char because std::tolower is undefined for negative values other
    // than EOF, and a plain char above 0x7F may be negative.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// For error texts: {"true"} gives "true", {"true", "false"} gives "true or false", and three or
// more give "one of any, v4 or v6".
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
        // Both sides are lowered because the table has upper-case spellings too: "scram-sha-256"
        // matches and comes back as "SCRAM-SHA-256".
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
    // from_chars skips no leading space, takes no plus sign and reports overflow as an error. The
    // `at != end` test then refuses trailing text, so "-1" passes while "10ms" and " 10" do not.
    const auto [at, error] = std::from_chars(value.data(), end, n);
    if (value.empty() || error != std::errc() || at != end) {
        return std::nullopt;
    }
    return n;
}

// The location's place relative to the Kafka files directory `root` (itself resolved): no "..",
// nothing outside.
StatusOr<fs::path> relativeInside(const std::string& value, const fs::path& files, const fs::path& root)
{
    const fs::path given(value);
    for (const fs::path& part : given) {
        // Tested on the path as given, before it is normalized: lexically_normal would fold
        // "a/../b" into "b" and hide the part.
        if (part == "..") {
            return invalidArgument(quote(value) + " has a \"..\" part");
        }
    }
    fs::path relative = given.lexically_normal();
    if (given.is_absolute()) {
        relative.clear();
        // An absolute location may use either the resolved directory or its configured spelling.
        // If /etc/kafka is a link to /srv/kafka, both /etc/kafka/ca.pem and /srv/kafka/ca.pem
        // become ca.pem.
        for (const fs::path& base : {root, files.lexically_normal()}) {
            const fs::path inside = given.lexically_normal().lexically_relative(base);
            // A path outside the base comes out starting with "..": /srv/other/x against
            // /srv/kafka is ../other/x. `relative` then stays empty and is refused below.
            if (!inside.empty() && *inside.begin() != "..") {
                relative = inside;
                break;
            }
        }
    }
    // Also refuses an empty value, the directory itself (its relative form is ".") and a trailing
    // slash, since "certs/" has no filename.
    if (relative.empty() || relative == "." || !relative.has_filename()) {
        return invalidArgument(quote(value) + " is not a file inside the Kafka files directory " + files.string());
    }
    return relative;
}

// Opens the location below the Kafka files directory without following a link; its absolute
// path. A password file's content goes to `password`.
StatusOr<std::string> locate(const std::string& value, const fs::path& files, bool directoryToo, std::string* password)
{
    // Checked here and not in `resolve`, so properties that name no file work without a configured
    // directory.
    if (files.empty()) {
        return failedPrecondition("no directory for Kafka's files is configured");
    }
    std::error_code error;
    // Resolves links in the configured directory itself, so that one may be a link although those
    // below it are refused. An error is held back until the value has been checked, so a bad value
    // is reported first.
    const fs::path root = fs::weakly_canonical(files, error);
    const StatusOr<fs::path> relative = relativeInside(value, files, error ? files : root);
    if (!relative.ok()) {
        return relative.status();
    }
    const std::string cannotOpenDirectory = "cannot open the Kafka files directory " + files.string();
    if (error) {
        return unavailable(cannotOpenDirectory + ": " + error.message());
    }
    const UniqueFd directory(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!directory.valid()) {
        return errnoStatus(errno, cannotOpenDirectory);
    }
    // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer, and O_NOCTTY keeps a
    // terminal from becoming the controlling one. The file's type is known only after the open.
    const UniqueFd file(openBeneath(directory.get(), relative->parent_path(), relative->filename().string(),
                                    O_RDONLY | O_NONBLOCK | O_NOCTTY, 0));
    if (!file.valid()) {
        if (errno == ELOOP || errno == EXDEV) {
            return permissionDenied(quote(value) + " is a symbolic link, or passes through one");
        }
        return errnoStatus(errno, quote(value) + " cannot be opened in " + files.string());
    }
    struct stat info {};
    // Asks the open descriptor, not the path, so the type and mode checked belong to the very file
    // that is read below.
    if (::fstat(file.get(), &info) != 0) {
        return errnoStatus(errno, quote(value));
    }
    const bool regular = S_ISREG(info.st_mode);
    if (!regular && !(directoryToo && S_ISDIR(info.st_mode))) {
        return invalidArgument(quote(value) + " is not a regular file");
    }
    // Null for the kinds that need just a path; their content is not read.
    if (password != nullptr) {
        if ((info.st_mode & OTHERS_MAY_READ) != 0) {
            return permissionDenied(quote(value) + " may be read by others (chmod 600 it)");
        }
        // One byte more than allowed, so that a file of exactly 4096 bytes can be told from a
        // longer one: 4097 bytes read means refusal. A line end counts towards the limit.
        std::string content(KafkaProperties::MAX_PASSWORD + 1, '\0');
        std::size_t got = 0;
        while (got < content.size()) {
            const ssize_t n = ::read(file.get(), content.data() + got, content.size() - got);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                return errnoStatus(errno, quote(value));
            }
            if (n == 0) {
                break;
            }
            got += static_cast<std::size_t>(n);
        }
        if (got > KafkaProperties::MAX_PASSWORD) {
            return invalidArgument(quote(value) + " is longer than " + std::to_string(KafkaProperties::MAX_PASSWORD) +
                                   " bytes");
        }
        content.resize(got);
        // Strips one line end, newline first, so "secret\r\n" becomes "secret". Of "secret\n\n"
        // one newline stays as part of the password.
        if (!content.empty() && content.back() == '\n') {
            content.pop_back();
        }
        if (!content.empty() && content.back() == '\r') {
            content.pop_back();
        }
        if (content.empty()) {
            return invalidArgument(quote(value) + " holds no password");
        }
        *password = std::move(content);
    }
    // Joined to the resolved root: "ca.pem" with root /srv/kafka gives "/srv/kafka/ca.pem".
    return (root / *relative).string();
}

// The value as librdkafka takes it; the failure's text follows the property's name.
StatusOr<std::string> resolveValue(const Allowed& row, const std::string& value, const fs::path& files,
                                   std::string* password)
{
    // For the file kinds this bounds the path's text; the length of a password file's content is
    // checked in `locate`.
    if (value.size() > KafkaProperties::MAX_VALUE) {
        return invalidArgument("is longer than " + std::to_string(KafkaProperties::MAX_VALUE) + " bytes");
    }
    switch (row.kind) {
    case Kind::Text:
        return value;
    case Kind::Choice: {
        auto spelling = choice(row, value);
        if (!spelling) {
            return invalidArgument("must be " + listed(row.choices) + ", not " + quote(value));
        }
        return *spelling;
    }
    case Kind::Number: {
        const auto n = number(value);
        if (!n || *n < row.least || *n > row.most) {
            return invalidArgument("must be a whole number from " + std::to_string(row.least) + " to " +
                                   std::to_string(row.most) + ", not " + quote(value));
        }
        // Written anew from the parsed number, so "007" is passed on as "7".
        return std::to_string(*n);
    }
    case Kind::Location:
    case Kind::LocationOrDirectory:
        return locate(value, files, row.kind == Kind::LocationOrDirectory, nullptr);
    case Kind::PasswordFile:
        // The path returned for this kind goes unused in `resolve`; the result that counts is what
        // `locate` puts in `password`.
        return locate(value, files, false, password);
    }
    // Reached only by a value outside the enumerators, as each case above returns. A new Kind
    // needs its own case, or its rows end here.
    return internalError("a property of no kind");
}

// Exact, case-sensitive match; null when the table has no such name.
const Allowed* find(const std::string& name)
{
    const auto& allowed = table();
    const auto row = std::find_if(allowed.begin(), allowed.end(), [&](const Allowed& a) { return name == a.name; });
    return row == allowed.end() ? nullptr : &*row;
}

}  // namespace

StatusOr<KafkaProperties::Map> KafkaProperties::resolve(const Map& given, const fs::path& files)
{
    Map resolved;
    // The map iterates in name order, so with several bad properties the same one is reported each
    // time.
    for (const auto& [name, value] : given) {
        const Allowed* row = find(name);
        if (row == nullptr) {
            return invalidArgument("property " + quote(name) +
                                   " is not allowed (vorqid takes only the properties its README lists for Kafka)");
        }
        const std::string property = "property " + quote(name) + ": ";
        std::string password;
        const StatusOr<std::string> taken = resolveValue(*row, value, files, &password);
        if (!taken.ok()) {
            return taken.status().withContext(property);
        }
        if (row->kind == Kind::PasswordFile) {
            // Looks in `given`, not `resolved`, so the clash is found whichever of the two is
            // handled first.
            if (given.count(PASSWORD) != 0) {
                return invalidArgument(property + "sasl.password is given as well; give one of them");
            }
            // Stored under sasl.password alone: the file property is vorqid's own and must not
            // reach librdkafka.
            resolved[PASSWORD] = std::move(password);
        } else {
            resolved[name] = *taken;
        }
    }
    // librdkafka's default mechanism is GSSAPI, which runs a kinit command: a SASL protocol
    // must name one of the table's.
    const auto protocol = resolved.find("security.protocol");
    // rfind at position 0 is a prefix test. The value already has the table's spelling, so
    // "SASL_SSL" arrives here as "sasl_ssl".
    if (protocol != resolved.end() && protocol->second.rfind("sasl_", 0) == 0 &&
        resolved.count("sasl.mechanisms") == 0 && resolved.count("sasl.mechanism") == 0) {
        // The result of `find` is used without a null check, so the table must keep its
        // sasl.mechanisms row.
        return invalidArgument("property \"security.protocol\": " + protocol->second + " needs sasl.mechanisms (" +
                               listed(find("sasl.mechanisms")->choices) + ")");
    }
    return resolved;
}

}  // namespace varek
