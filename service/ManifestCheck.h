#pragma once
// The offline check of a run's manifest against the files beside it ("vorqi-ctl verify"): that
// every recorded file is there, of the recorded size, and that the prefix the manifest vouches for
// still has its checksum. The manifest may come from anyone: it is bounded before it is parsed, and
// its names reach only regular files below its own directory, through no symbolic link, and of
// its own owner, so that a check run with more rights than the manifest's author reveals nothing
// of other files. Any thread; it touches nothing but the files it reads.

#include <cstddef>
#include <filesystem>
#include <ostream>

namespace varek::service {

// The exit statuses of verifyManifest(), worst first where more than one applies.
constexpr int VERIFY_OK = 0;
// A file is missing, shorter or (closed) longer than recorded, not a regular file (a symbolic
// link, a FIFO, a directory, a device), not its manifest's owner's (where the manifest is not
// the caller's own), or its checksum differs.
constexpr int VERIFY_MISMATCH = 1;
// The root given is not a directory above the manifest (a bad command line, as for vorqi-ctl).
constexpr int VERIFY_BAD_ROOT = 2;
// The manifest cannot be read or parsed, is too large or too deeply nested, or holds a record
// that makes no sense (a name that is absolute, climbs out of the manifest's directory, or holds
// an empty part or a control character).
constexpr int VERIFY_BAD_MANIFEST = 3;
// Every recorded prefix matches, but the run did not end cleanly: it has no end (still running,
// or vorqid was killed), it failed, vorqid's shutdown ended it, or its manifest predates the
// verdict and says it is not complete.
constexpr int VERIFY_INCOMPLETE = 5;
// Every recorded prefix matches and the run ended by itself or by Stop without failing, but it
// lost data: a stream's cut, empty, refused or kernel-dropped datagrams or full ring, a
// consumer's undelivered or dropped bytes or failed delivery (the manifest's verdict "lost").
constexpr int VERIFY_LOST = 6;

// The largest manifest read: one holds about 130 000 file records, far more than a run makes.
constexpr std::size_t LARGEST_MANIFEST = std::size_t{16} << 20;
// The deepest nesting of objects and arrays read; a manifest vorqid writes needs fewer than ten.
constexpr std::size_t DEEPEST_MANIFEST = 32;

// Checks every file of the manifest, one line per file on `out` ("ok NAME: N bytes", or
// "### NAME: what is wrong"), then one line per loss the manifest records ("### lost: stream 0:
// ..."), then a summary line. Names are taken relative to the manifest's
// directory and must stay below it; with a `root`, a directory at or above the manifest's, they
// may climb (as vorqid writes the names of a second destination's files, "../chip1/...") but
// must stay below the root. Returns one of the statuses above.
int verifyManifest(const std::filesystem::path& manifest, std::ostream& out, const std::filesystem::path& root = {});

}  // namespace varek::service
