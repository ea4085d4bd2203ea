#pragma once
// The offline check of a run's manifest against the files beside it ("vorqi-ctl verify"): that
// every recorded file is there, of the recorded size, and that the prefix the manifest vouches for
// still has its checksum. Any thread; it touches nothing but the files it reads.

#include <filesystem>
#include <ostream>

namespace vorqid {

// The exit statuses of verifyManifest(), worst first where more than one applies.
constexpr int VERIFY_OK = 0;
// A file is missing, shorter or (closed) longer than recorded, or its checksum differs.
constexpr int VERIFY_MISMATCH = 1;
// The manifest cannot be read, parsed, or holds a record that makes no sense.
constexpr int VERIFY_BAD_MANIFEST = 3;
// Every recorded prefix matches, but the run did not end cleanly.
constexpr int VERIFY_INCOMPLETE = 5;

// Checks every file of the manifest, one line per file on `out` ("ok NAME: N bytes", or
// "### NAME: what is wrong"), then a summary line. Names are taken relative to the manifest's
// directory. Returns one of the statuses above.
int verifyManifest(const std::filesystem::path& manifest, std::ostream& out);

}  // namespace vorqid
