#include "service/ManifestCheck.h"

#include "net/Status.h"
#include "net/UniqueFd.h"
#include "run_manifest.pb.h"
#include "service/RunLosses.h"

#include <google/protobuf/util/json_util.h>
#include <xxhash.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace varek::service {

namespace {

using varek::manifest::FileRecord;
using varek::manifest::RunManifest;

// Large enough that a recording is read at the disk's pace, small enough to hold in memory once.
constexpr std::size_t READ_BLOCK = 4u << 20;
constexpr std::size_t XXH3_DIGITS = 16;
// The longest piece of a refused name quoted back.
constexpr std::size_t QUOTED_NAME = 64;
// The longest piece of the parser's message on a manifest that is not JSON.
constexpr std::size_t QUOTED_MESSAGE = 256;

struct StateFree {
    void operator()(XXH3_state_t* state) const { XXH3_freeState(state); }
};

// The checksum as the manifest writes it, or none for anything else.
std::optional<std::uint64_t> parseHex(const std::string& text)
{
    if (text.size() != XXH3_DIGITS || text.find_first_not_of("0123456789abcdef") != std::string::npos) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value, 16);
    return value;
}

struct ManifestText {
    std::string text;
    uid_t owner = 0;
};

// The whole manifest and its owner. The user named it: a link to it is followed, but only a
// regular file is read, and a FIFO does not hold the check up.
varek::StatusOr<ManifestText> readManifest(const std::filesystem::path& path)
{
    constexpr const char* CANNOT_READ = "cannot read";
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat status {};
    if (!fd.valid() || ::fstat(fd.get(), &status) != 0) {
        return varek::errnoStatus(errno, CANNOT_READ);
    }
    const varek::Status tooLarge =
        varek::resourceExhausted(std::string(CANNOT_READ) + ": larger than " + std::to_string(LARGEST_MANIFEST >> 20) +
                                 " MiB, not a run manifest");
    if (!S_ISREG(status.st_mode)) {
        return varek::invalidArgument(std::string(CANNOT_READ) + ": not a regular file");
    }
    if (static_cast<std::uint64_t>(status.st_size) > LARGEST_MANIFEST) {
        return tooLarge;
    }
    ManifestText manifest{{}, status.st_uid};
    char block[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), block, sizeof block);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return varek::errnoStatus(errno, CANNOT_READ);
        }
        if (n == 0) {
            return manifest;
        }
        // It may grow while it is read.
        if (manifest.text.size() + static_cast<std::size_t>(n) > LARGEST_MANIFEST) {
            return tooLarge;
        }
        manifest.text.append(block, static_cast<std::size_t>(n));
    }
}

// Whether the objects and arrays of `text` nest deeper than DEEPEST_MANIFEST, by the brackets
// outside strings: the JSON parser's time and memory grow much faster than the text with depth.
bool nestsTooDeep(const std::string& text)
{
    std::size_t depth = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '{' || c == '[') {
            if (++depth > DEEPEST_MANIFEST) {
                return true;
            }
        } else if ((c == '}' || c == ']') && depth > 0) {
            --depth;
        }
    }
    return false;
}

// At most `limit` bytes of `text`, with control characters shown as '?' (line ends too, unless
// `lines`): the text may come from anyone and must not steer the terminal.
std::string printable(const std::string& text, std::size_t limit, bool lines)
{
    std::string piece = text.substr(0, limit);
    for (char& c : piece) {
        if ((static_cast<unsigned char>(c) < 0x20 && !(lines && c == '\n')) || c == 0x7f) {
            c = '?';
        }
    }
    return piece;
}

// A name, cut short and quoted.
std::string quoted(const std::string& name)
{
    return "\"" + printable(name, QUOTED_NAME, false) + (name.size() > QUOTED_NAME ? "\"..." : "\"");
}

// Whether a recorded name is a plain relative path; why it may not be opened otherwise. Parts
// are checked as written, so that no normalisation can turn a name that looked inside into one
// outside; a ".." part is allowed only where the caller then checks where it leads.
varek::Status checkName(const std::string& name, bool mayClimb)
{
    if (name.empty()) {
        return varek::invalidArgument("a file without a name");
    }
    if (name.find('\0') != std::string::npos) {
        return varek::invalidArgument("it holds a NUL");
    }
    if (std::any_of(name.begin(), name.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
        return varek::invalidArgument("it holds a control character");
    }
    if (name.size() >= PATH_MAX) {
        return varek::invalidArgument("it is longer than a path may be");
    }
    if (name.front() == '/') {
        return varek::invalidArgument("it is absolute; names are relative to the manifest's directory");
    }
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = std::min(name.find('/', start), name.size());
        const std::string_view part(name.data() + start, end - start);
        if (part.empty()) {
            return varek::invalidArgument("it has an empty part");
        }
        if (part == ".." && !mayClimb) {
            return varek::invalidArgument(
                "it climbs out of the manifest's directory (--root allows that within a root)");
        }
        if (part == ".") {
            return varek::invalidArgument("it has a \".\" part");
        }
        if (end == name.size()) {
            return part == ".." ? varek::invalidArgument("it names a directory") : varek::Status();
        }
        start = end + 1;
    }
}

// Where the records' names are opened from: a directory held open, and the way from it to the
// manifest's directory (empty, and names may not climb, when it is the manifest's directory).
struct Base {
    UniqueFd fd;
    std::filesystem::path toManifest;
    bool mayClimb = false;
};

// The way from the base to a recorded name.
varek::StatusOr<std::string> wayTo(const Base& base, const FileRecord& file)
{
    if (varek::Status name = checkName(file.name(), base.mayClimb); !name.ok()) {
        return name;
    }
    if (!base.mayClimb) {
        return file.name();
    }
    const std::string way = (base.toManifest / file.name()).lexically_normal().generic_string();
    if (way == ".." || way.rfind("../", 0) == 0) {
        return varek::invalidArgument("it climbs out of the root");
    }
    return way;
}

// The way from the base to a record that is sound for the check; what makes it unusable otherwise.
varek::StatusOr<std::string> recordWay(const Base& base, const FileRecord& file)
{
    varek::StatusOr<std::string> way = wayTo(base, file);
    if (!way.ok()) {
        return way.status().withContext("the name " + quoted(file.name()) + " is refused: ");
    }
    if (!parseHex(file.xxh3())) {
        return varek::invalidArgument(file.name() + ": the checksum " + quoted(file.xxh3().substr(0, XXH3_DIGITS + 4)) +
                                      " is not 16 lowercase hex digits");
    }
    return way;
}

// What a file that is not a regular one is, for the line that refuses it.
const char* kindOf(mode_t mode)
{
    if (S_ISLNK(mode)) {
        return "a symbolic link, not followed";
    }
    if (S_ISDIR(mode)) {
        return "a directory";
    }
    if (S_ISFIFO(mode)) {
        return "a FIFO";
    }
    if (S_ISCHR(mode) || S_ISBLK(mode)) {
        return "a device";
    }
    if (S_ISSOCK(mode)) {
        return "a socket";
    }
    return "not a regular file";
}

class FileCheck {
public:
    // With an `owner`, only files of that user are read.
    FileCheck(int base, std::optional<uid_t> owner, std::ostream& out)
        : m_base(base)
        , m_owner(owner)
        , m_out(out)
    {
    }

    // One line on the file, reached by `way` from the base; whether it matches its record.
    bool check(const FileRecord& file, const std::string& way)
    {
        const std::string& name = file.name();
        varek::StatusOr<UniqueFd> opened = openRegular(way);
        if (!opened.ok()) {
            return wrong(name, opened.status().message());
        }
        const UniqueFd fd = std::move(opened).value();
        struct stat status {};
        if (::fstat(fd.get(), &status) != 0) {
            return wrong(name, std::string("cannot stat: ") + std::strerror(errno));
        }
        const auto size = static_cast<std::uint64_t>(status.st_size);
        const std::uint64_t bytes = file.bytes();
        if (size < bytes) {
            return wrong(name, "short: " + std::to_string(size) + " bytes, recorded " + std::to_string(bytes));
        }
        if (file.closed() && size > bytes) {
            return wrong(name, "too long: " + std::to_string(size) + " bytes, recorded " + std::to_string(bytes) +
                                   " for the closed file");
        }
        const varek::StatusOr<std::uint64_t> digest = prefixDigest(fd.get(), bytes);
        if (!digest.ok()) {
            return wrong(name, digest.status().message());
        }
        // What it computed stays unsaid: of a file the manifest's author may not read, a
        // checksum of a prefix the author chose gives its bytes away one by one.
        if (*digest != *parseHex(file.xxh3())) {
            return wrong(name, "checksum differs over the first " + std::to_string(bytes) + " bytes");
        }
        m_out << "ok " << name << ": " << bytes << " bytes";
        if (size > bytes) {
            m_out << " (the file holds " << size << ": the rest was not yet synced when recorded)";
        }
        m_out << std::endl;
        return true;
    }

private:
    bool wrong(const std::string& name, const std::string& what)
    {
        m_out << "### " << name << ": " << what << std::endl;
        return false;
    }

    // The regular file `name` below the base, reached one directory at a time through none that
    // is a symbolic link. Its kind is looked at before it is opened, so that a device found there
    // is not opened, and again after, in case it was swapped in between: then O_NONBLOCK keeps a
    // FIFO from holding the check up.
    varek::StatusOr<UniqueFd> openRegular(const std::string& name)
    {
        UniqueFd parent;
        int at = m_base;
        std::size_t start = 0;
        for (std::size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', start)) {
            const std::string part = name.substr(start, slash - start);
            const std::string way = name.substr(0, slash);
            struct stat status {};
            if (::fstatat(at, part.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno == ENOENT) {
                    return varek::notFound("missing (" + way + " is missing)");
                }
                return varek::errnoStatus(errno, "cannot reach");
            }
            if (!S_ISDIR(status.st_mode)) {
                return refused(way + " is " + kindOf(status.st_mode) + ", not a directory");
            }
            parent.reset(::openat(at, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!parent.valid()) {
                return varek::errnoStatus(errno, "cannot reach: " + way);
            }
            at = parent.get();
            start = slash + 1;
        }
        const std::string leaf = name.substr(start);
        struct stat status {};
        if (::fstatat(at, leaf.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) {
                return varek::notFound("missing");
            }
            return varek::errnoStatus(errno, "cannot stat");
        }
        if (!S_ISREG(status.st_mode)) {
            return refused(std::string(kindOf(status.st_mode)) + ", not a regular file");
        }
        UniqueFd fd(::openat(at, leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!fd.valid()) {
            if (errno == ELOOP) {
                return refused(std::string(kindOf(S_IFLNK)) + ", not a regular file");
            }
            return varek::errnoStatus(errno, "cannot open");
        }
        struct stat opened {};
        if (::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) {
            return refused(std::string(kindOf(opened.st_mode)) + ", not a regular file");
        }
        if (m_owner && opened.st_uid != *m_owner) {
            return refused("it belongs to uid " + std::to_string(opened.st_uid) + ", the manifest to uid " +
                           std::to_string(*m_owner));
        }
        return fd;
    }

    static varek::Status refused(const std::string& why) { return varek::permissionDenied("refused: " + why); }

    // XXH3-64 of the first `bytes` bytes. Each block read is dropped from the page cache at once:
    // checking a large recording must not push out what the machine is working on.
    varek::StatusOr<std::uint64_t> prefixDigest(int fd, std::uint64_t bytes)
    {
        std::unique_ptr<XXH3_state_t, StateFree> state(XXH3_createState());
        if (!state || XXH3_64bits_reset(state.get()) != XXH_OK) {
            return varek::resourceExhausted("cannot set up the checksum");
        }
        m_block.resize(READ_BLOCK);
        std::uint64_t offset = 0;
        while (offset < bytes) {
            const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(READ_BLOCK, bytes - offset));
            const ssize_t n = ::pread(fd, m_block.data(), want, static_cast<off_t>(offset));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                return varek::errnoStatus(errno, "cannot read");
            }
            if (n == 0) {
                return varek::failedPrecondition("shrank to " + std::to_string(offset) + " bytes while being read");
            }
            XXH3_64bits_update(state.get(), m_block.data(), static_cast<std::size_t>(n));
            (void)::posix_fadvise(fd, static_cast<off_t>(offset), n, POSIX_FADV_DONTNEED);
            offset += static_cast<std::uint64_t>(n);
        }
        return XXH3_64bits_digest(state.get());
    }

    const int m_base;
    const std::optional<uid_t> m_owner;
    std::ostream& m_out;
    std::vector<char> m_block;
};

std::string files(std::size_t n)
{
    return std::to_string(n) + (n == 1 ? " file" : " files");
}

std::string runName(const RunManifest& manifest)
{
    return "run " + std::to_string(manifest.run_no());
}

// The base the names are opened from, or none after a line on `out` with the status in
// `status`: the manifest's directory, or a root above it that names may climb to.
std::optional<Base> openBase(const std::filesystem::path& manifest, const std::filesystem::path& root,
                             std::ostream& out, int& status)
{
    const std::filesystem::path directory = manifest.has_parent_path() ? manifest.parent_path() : ".";
    Base base;
    status = VERIFY_BAD_MANIFEST;
    if (root.empty()) {
        base.fd.reset(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!base.fd.valid()) {
            out << "### " << directory.string() << ": cannot open: " << std::strerror(errno) << std::endl;
            return std::nullopt;
        }
        return base;
    }
    std::error_code error;
    const std::filesystem::path realDirectory = std::filesystem::canonical(directory, error);
    if (error) {
        out << "### " << directory.string() << ": cannot open: " << error.message() << std::endl;
        return std::nullopt;
    }
    status = VERIFY_BAD_ROOT;
    const std::filesystem::path realRoot = std::filesystem::canonical(root, error);
    if (error) {
        out << "### " << root.string() << ": cannot open the root: " << error.message() << std::endl;
        return std::nullopt;
    }
    // Both are free of links, so the way down holds none either, unless one is swapped in
    // while the check runs: the walk refuses that.
    base.toManifest = realDirectory.lexically_relative(realRoot);
    if (base.toManifest.empty() || *base.toManifest.begin() == "..") {
        out << "### " << manifest.string() << ": not below the root " << root.string() << std::endl;
        return std::nullopt;
    }
    base.fd.reset(::open(realRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!base.fd.valid()) {
        out << "### " << root.string() << ": cannot open the root: " << std::strerror(errno) << std::endl;
        return std::nullopt;
    }
    base.mayClimb = true;
    return base;
}

}  // namespace

int verifyManifest(const std::filesystem::path& path, std::ostream& out, const std::filesystem::path& root)
{
    const varek::StatusOr<ManifestText> read = readManifest(path);
    if (!read.ok()) {
        out << "### " << path.string() << ": " << read.status().message() << std::endl;
        return VERIFY_BAD_MANIFEST;
    }
    const std::string& text = read->text;
    const uid_t owner = read->owner;
    if (nestsTooDeep(text)) {
        out << "### " << path.string() << ": not a run manifest: it nests objects and arrays deeper than "
            << DEEPEST_MANIFEST << std::endl;
        return VERIFY_BAD_MANIFEST;
    }
    RunManifest manifest;
    google::protobuf::util::JsonParseOptions options;
    // A manifest written by a later vorqid may carry fields this one does not know.
    options.ignore_unknown_fields = true;
    const auto parsed = google::protobuf::util::JsonStringToMessage(text, &manifest, options);
    if (!parsed.ok()) {
        // The parser's message quotes the text around the fault.
        out << "### " << path.string()
            << ": not a run manifest: " << printable(std::string(parsed.message()), QUOTED_MESSAGE, true) << std::endl;
        return VERIFY_BAD_MANIFEST;
    }
    // Any JSON object parses once unknown fields are ignored; vorqid writes the start first of all.
    if (manifest.start_utc().empty()) {
        out << "### " << path.string() << ": not a run manifest: it has no start_utc" << std::endl;
        return VERIFY_BAD_MANIFEST;
    }
    int status = VERIFY_OK;
    const std::optional<Base> base = openBase(path, root, out, status);
    if (!base) {
        return status;
    }
    // Every record is checked before any file is opened: a manifest with one name that reaches
    // elsewhere is not trusted for the others either.
    std::vector<std::pair<const FileRecord*, std::string>> ways;
    for (int s = 0; s < manifest.streams_size(); ++s) {
        const auto& stream = manifest.streams(s);
        for (int c = 0; c < stream.consumers_size(); ++c) {
            const auto& consumer = stream.consumers(c);
            for (int f = 0; f < consumer.files_size(); ++f) {
                varek::StatusOr<std::string> way = recordWay(*base, consumer.files(f));
                if (!way.ok()) {
                    out << "### " << path.string() << ": streams[" << s << "].consumers[" << c << "].files[" << f
                        << "]: " << way.status().message() << std::endl;
                    return VERIFY_BAD_MANIFEST;
                }
                ways.emplace_back(&consumer.files(f), std::move(way).value());
            }
        }
    }

    // Whoever checks a manifest of their own names only what they could read anyway; a manifest
    // of someone else's names only that user's files, or its answers ("ok" or "differs" for a
    // prefix and checksum of its author's choosing) would reveal another file byte by byte, be it
    // beside the manifest or a hard link to it.
    const std::optional<uid_t> required = owner == ::geteuid() ? std::nullopt : std::optional<uid_t>(owner);
    FileCheck check(base->fd.get(), required, out);
    const std::size_t count = ways.size();
    std::size_t wrong = 0;
    for (const auto& [file, way] : ways) {
        wrong += check.check(*file, way) ? 0 : 1;
    }

    // The losses come from the manifest, which may come from anyone: they must not steer the
    // terminal either.
    const std::vector<std::string> losses = lossLines(manifest);
    for (const std::string& loss : losses) {
        out << LOST_ARTIFACT << printable(loss, QUOTED_MESSAGE, false) << std::endl;
    }

    if (wrong != 0) {
        out << "### " << runName(manifest) << ": " << wrong << " of " << files(count) << " do not match the manifest"
            << (manifest.complete() ? "" : "; the run did not end cleanly either") << std::endl;
        return VERIFY_MISMATCH;
    }
    if (!manifest.complete() && manifest.verdict() == VERDICT_LOST && !manifest.end_utc().empty()) {
        out << "### " << runName(manifest) << ": " << files(count)
            << ", every recorded prefix matches, but the run lost data: it ended " << manifest.end_utc() << " by "
            << printable(manifest.ended_by(), QUOTED_NAME, false) << " with " << losses.size()
            << (losses.size() == 1 ? " loss" : " losses") << std::endl;
        return VERIFY_LOST;
    }
    if (!manifest.complete()) {
        out << "### " << runName(manifest) << ": " << files(count)
            << ", every recorded prefix matches, but the run did not end cleanly: ";
        if (manifest.end_utc().empty()) {
            out << "it has no end (still running, or vorqid stopped without ending it)";
        } else {
            out << "ended " << manifest.end_utc() << " with "
                << (manifest.error().empty() ? std::string("a failure")
                                             : printable(manifest.error(), QUOTED_MESSAGE, false));
        }
        out << std::endl;
        return VERIFY_INCOMPLETE;
    }
    out << runName(manifest) << ": " << files(count) << ", all match; the run ended cleanly at " << manifest.end_utc()
        << std::endl;
    return VERIFY_OK;
}

}  // namespace varek::service
