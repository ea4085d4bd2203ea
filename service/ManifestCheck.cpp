#include "ManifestCheck.h"

#include "UniqueFd.h"
#include "run_manifest.pb.h"

#include <google/protobuf/util/json_util.h>
#include <xxhash.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vorqid {

namespace {

using varek::manifest::FileRecord;
using varek::manifest::RunManifest;

// Large enough that a recording is read at the disk's pace, small enough to hold in memory once.
constexpr std::size_t READ_BLOCK = 4u << 20;
constexpr std::size_t XXH3_DIGITS = 16;
// The manifest is read whole; one bigger than this is not one vorqid wrote.
constexpr off_t LARGEST_MANIFEST = off_t{1} << 30;

struct StateFree {
    void operator()(XXH3_state_t* state) const { XXH3_freeState(state); }
};

std::string hex(std::uint64_t value)
{
    char text[XXH3_DIGITS + 1];
    std::snprintf(text, sizeof text, "%016" PRIx64, value);
    return text;
}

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

// The whole manifest, or none with the reason in `why`.
std::optional<std::string> readManifest(const std::filesystem::path& path, std::string& why)
{
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat status {};
    if (!fd.valid() || ::fstat(fd.get(), &status) != 0) {
        why = std::strerror(errno);
        return std::nullopt;
    }
    if (!S_ISREG(status.st_mode) || status.st_size > LARGEST_MANIFEST) {
        why = S_ISREG(status.st_mode) ? "too large for a run manifest" : "not a regular file";
        return std::nullopt;
    }
    std::string text;
    char block[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), block, sizeof block);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            why = std::strerror(errno);
            return std::nullopt;
        }
        if (n == 0 || static_cast<off_t>(text.size()) + n > LARGEST_MANIFEST) {
            break;
        }
        text.append(block, static_cast<std::size_t>(n));
    }
    return text;
}

// What makes a record unusable for the check, or "" when it is sound.
std::string recordFault(const FileRecord& file)
{
    if (file.name().empty()) {
        return "a file without a name";
    }
    if (!parseHex(file.xxh3())) {
        return file.name() + ": the checksum \"" + file.xxh3().substr(0, XXH3_DIGITS + 4) +
               "\" is not 16 lowercase hex digits";
    }
    return "";
}

class FileCheck {
public:
    FileCheck(int directory, std::ostream& out)
        : m_directory(directory)
        , m_out(out)
    {
    }

    // One line on the file; whether it matches its record.
    bool check(const FileRecord& file)
    {
        const std::string& name = file.name();
        UniqueFd fd(::openat(m_directory, name.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd.valid()) {
            return wrong(name, errno == ENOENT ? std::string("missing")
                                               : std::string("cannot open: ") + std::strerror(errno));
        }
        struct stat status {};
        if (::fstat(fd.get(), &status) != 0) {
            return wrong(name, std::string("cannot stat: ") + std::strerror(errno));
        }
        if (!S_ISREG(status.st_mode)) {
            return wrong(name, "not a regular file");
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
        std::string why;
        const auto digest = prefixDigest(fd.get(), bytes, why);
        if (!digest) {
            return wrong(name, why);
        }
        if (*digest != *parseHex(file.xxh3())) {
            return wrong(name, "checksum differs: xxh3 " + hex(*digest) + " of the first " + std::to_string(bytes) +
                                   " bytes, recorded " + file.xxh3());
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

    // XXH3-64 of the first `bytes` bytes. Each block read is dropped from the page cache at once:
    // checking a large recording must not push out what the machine is working on.
    std::optional<std::uint64_t> prefixDigest(int fd, std::uint64_t bytes, std::string& why)
    {
        std::unique_ptr<XXH3_state_t, StateFree> state(XXH3_createState());
        if (!state || XXH3_64bits_reset(state.get()) != XXH_OK) {
            why = "cannot set up the checksum";
            return std::nullopt;
        }
        m_block.resize(READ_BLOCK);
        std::uint64_t offset = 0;
        while (offset < bytes) {
            const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(READ_BLOCK, bytes - offset));
            const ssize_t n = ::pread(fd, m_block.data(), want, static_cast<off_t>(offset));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                why = n < 0 ? std::string("cannot read: ") + std::strerror(errno)
                            : "shrank to " + std::to_string(offset) + " bytes while being read";
                return std::nullopt;
            }
            XXH3_64bits_update(state.get(), m_block.data(), static_cast<std::size_t>(n));
            (void)::posix_fadvise(fd, static_cast<off_t>(offset), n, POSIX_FADV_DONTNEED);
            offset += static_cast<std::uint64_t>(n);
        }
        return XXH3_64bits_digest(state.get());
    }

    const int m_directory;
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

}  // namespace

int verifyManifest(const std::filesystem::path& path, std::ostream& out)
{
    std::string why;
    const auto text = readManifest(path, why);
    if (!text) {
        out << "### " << path.string() << ": cannot read: " << why << std::endl;
        return VERIFY_BAD_MANIFEST;
    }
    RunManifest manifest;
    google::protobuf::util::JsonParseOptions options;
    // A manifest written by a later vorqid may carry fields this one does not know.
    options.ignore_unknown_fields = true;
    const auto parsed = google::protobuf::util::JsonStringToMessage(*text, &manifest, options);
    if (!parsed.ok()) {
        out << "### " << path.string() << ": not a run manifest: " << parsed.message() << std::endl;
        return VERIFY_BAD_MANIFEST;
    }
    // Any JSON object parses once unknown fields are ignored; vorqid writes the start first of all.
    if (manifest.start_utc().empty()) {
        out << "### " << path.string() << ": not a run manifest: it has no start_utc" << std::endl;
        return VERIFY_BAD_MANIFEST;
    }
    for (const auto& stream : manifest.streams()) {
        for (const auto& consumer : stream.consumers()) {
            for (const auto& file : consumer.files()) {
                if (const std::string fault = recordFault(file); !fault.empty()) {
                    out << "### " << path.string() << ": " << fault << std::endl;
                    return VERIFY_BAD_MANIFEST;
                }
            }
        }
    }

    const std::filesystem::path directory = path.has_parent_path() ? path.parent_path() : ".";
    UniqueFd directoryFd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!directoryFd.valid()) {
        out << "### " << directory.string() << ": cannot open: " << std::strerror(errno) << std::endl;
        return VERIFY_BAD_MANIFEST;
    }
    FileCheck check(directoryFd.get(), out);
    std::size_t count = 0;
    std::size_t wrong = 0;
    for (const auto& stream : manifest.streams()) {
        for (const auto& consumer : stream.consumers()) {
            for (const auto& file : consumer.files()) {
                ++count;
                wrong += check.check(file) ? 0 : 1;
            }
        }
    }

    if (wrong != 0) {
        out << "### " << runName(manifest) << ": " << wrong << " of " << files(count) << " do not match the manifest"
            << (manifest.complete() ? "" : "; the run did not end cleanly either") << std::endl;
        return VERIFY_MISMATCH;
    }
    if (!manifest.complete()) {
        out << "### " << runName(manifest) << ": " << files(count)
            << ", every recorded prefix matches, but the run did not end cleanly: ";
        if (manifest.end_utc().empty()) {
            out << "it has no end (still running, or vorqid stopped without ending it)";
        } else {
            out << "ended " << manifest.end_utc() << " with "
                << (manifest.error().empty() ? std::string("a failure") : manifest.error());
        }
        out << std::endl;
        return VERIFY_INCOMPLETE;
    }
    out << runName(manifest) << ": " << files(count) << ", all match; the run ended cleanly at " << manifest.end_utc()
        << std::endl;
    return VERIFY_OK;
}

}  // namespace vorqid
