#pragma once
// Where a run's files go: the place of a file destination inside the data root (never outside
// it, also not through a symbolic link), the names the run gives its data files and its manifest,
// and the longest name the file system takes. Pure functions of their arguments and of the file
// system; any thread.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace varek::service {

// Where the files of one file destination go, inside the data root.
struct FileTarget {
    std::filesystem::path directory;
    std::string name;
};

// The place of a file destination's basename (relative to the data root, or absolute inside
// it); none when it is empty, names a directory, has a ".." part or leads outside the root, also
// through a symbolic link.
std::optional<FileTarget> resolveFileTarget(const std::string& basename, const std::filesystem::path& dataRoot);

// The longest file name the file system takes in `directory`, asked of its nearest existing part.
std::size_t longestName(std::filesystem::path directory);

// The names of a run's files: the destination's name, "_" and the start date unless the
// destination asks for none, "_run" and the run number (six digits at least), and for data files
// "_s<stream>" with "c<consumer>" for every consumer after a stream's first. The file writer
// appends its own suffixes to a data file's prefix.
struct RunFileNames {
    // The start date as the names carry it ("%Y%m%d-%H%M%S", UTC).
    std::string date;
    std::uint32_t run = 0;

    std::string dataPrefix(const std::string& name, bool noDate, std::size_t stream, std::size_t consumer) const;
    std::string manifest(const std::string& name, bool noDate) const;
    // The longest data prefix that a destination's name of `nameBytes` can get in any run.
    static std::size_t longestDataPrefix(std::size_t nameBytes, bool noDate, std::size_t stream, std::size_t consumer);
};

}  // namespace varek::service
