#pragma once
// Opening and making files below a data root that is held open, so that nothing is reached
// through a symbolic link or outside the root, whatever the directories below it turn into.

#include <filesystem>
#include <string>
#include <sys/types.h>

namespace varek {

// Opens `name` in the directory `relative` below `root`, following no symbolic link on the way
// and never leaving `root`; -1 with errno set on failure (ELOOP for a link, EXDEV for a way out).
int openBeneath(int root, const std::filesystem::path& relative, const std::string& name, int flags, mode_t mode);
// Makes the directories of `relative` below `root` that are missing (0750), following no link.
bool makeBeneath(int root, const std::filesystem::path& relative);
// The directory `relative` below `root` itself (the root for an empty path), opened read-only.
int openDirectoryBeneath(int root, const std::filesystem::path& relative);
// The group recorded files are given to, so that whoever may read a recording may also check it.
inline constexpr const char* DATA_GROUP = "vorqid";
// Its id, or -1 where there is no such group.
gid_t dataGroup();
// Makes every opening walk the directories one at a time, as on a kernel without openat2
// (false: openat2 again where the kernel has it).
void forceDirectoryWalkForTest(bool walk);

}  // namespace varek
