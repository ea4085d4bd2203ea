/*
 * Turns a client's basename into a directory and name under the data root, and builds the file
 * names of a run there. Paths are resolved through symbolic links before they are compared with
 * the root, so the comparison sees the real place. The name functions share one format, from which
 * the longest possible prefix is also measured.
 */
#include "service/DataPaths.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <limits>

namespace varek::service {

namespace {

namespace fs = std::filesystem;

// A date of the names' form, as long as any.
constexpr const char* LONGEST_DATE = "20270104-115805";

// Compares whole path parts, not characters: /data2 is not inside /data, though its text begins
// the same.
bool insideRoot(const fs::path& path, const fs::path& root)
{
    const auto [rootEnd, pathAt] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
    return rootEnd == root.end();
}

}  // namespace

std::optional<FileTarget> resolveFileTarget(const std::string& basename, const fs::path& dataRoot)
{
    const fs::path given(basename);
    if (basename.empty() || !given.has_filename() || given.filename() == ".") {
        return std::nullopt;
    }
    // Looked for in the path as given, because weakly_canonical resolves such parts away.
    for (const fs::path& part : given) {
        if (part == "..") {
            return std::nullopt;
        }
    }
    std::error_code error;
    const fs::path root = fs::weakly_canonical(dataRoot, error);
    if (error) {
        return std::nullopt;
    }
    const fs::path place = fs::weakly_canonical(given.is_absolute() ? given : dataRoot / given, error);
    // The parent is tested, so the root itself is no target: for root /data, "a/b" gives directory
    // /data/a and name b.
    if (error || !insideRoot(place.parent_path(), root)) {
        return std::nullopt;
    }
    return FileTarget{place.parent_path(), place.filename().string()};
}

std::size_t longestName(fs::path directory)
{
    std::error_code error;
    // pathconf needs an existing path, and the run's directory may not be there yet; the climb
    // ends at the root at the latest.
    while (!directory.empty() && !fs::exists(directory, error) && directory != directory.parent_path()) {
        directory = directory.parent_path();
    }
    const long limit = ::pathconf(directory.empty() ? "/" : directory.c_str(), _PC_NAME_MAX);
    return limit > 0 ? static_cast<std::size_t>(limit) : NAME_MAX;
}

std::string RunFileNames::dataPrefix(const std::string& name, bool noDate, std::size_t stream,
                                     std::size_t consumer) const
{
    char suffix[48];
    // The stream's first consumer keeps the plain stream suffix; further ones of the same stream
    // are told apart by their place in its list.
    if (consumer == 0) {
        // The number is padded, not cut: run 42 gives _run000042, run 1234567 all seven digits.
        std::snprintf(suffix, sizeof suffix, "_run%06u_s%zu", run, stream);
    } else {
        std::snprintf(suffix, sizeof suffix, "_run%06u_s%zuc%zu", run, stream, consumer);
    }
    return name + (noDate ? "" : "_" + date) + suffix;
}

std::string RunFileNames::manifest(const std::string& name, bool noDate) const
{
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, "_run%06u.json", run);
    return name + (noDate ? "" : "_" + date) + suffix;
}

// Measured on a real prefix: for stream 0, consumer 0, the date part takes 16 bytes and
// _run4294967295_s0 17, so a name of 10 bytes gives 43, or 27 without the date.
std::size_t RunFileNames::longestDataPrefix(std::size_t nameBytes, bool noDate, std::size_t stream,
                                            std::size_t consumer)
{
    const RunFileNames longest{LONGEST_DATE, std::numeric_limits<std::uint32_t>::max()};
    return nameBytes + longest.dataPrefix("", noDate, stream, consumer).size();
}

}  // namespace varek::service
