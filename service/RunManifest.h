#pragma once
// The manifest of one run, kept beside its recording: the pipeline asked for, every file made
// with how much of it is on disk and that prefix's checksum, what each stream and consumer lost
// and why, and the run's verdict (see run_manifest.proto); "vorqi-ctl verify" checks it.
//
// A full disk must not leave the manifest stale, so its room is kept from the start: the manifest
// and a spare beside it (".<name>.tmp") are two files of the same reserved size, held open for the
// run. A write fills the spare in place with the whole document, padded to the reserved size with
// blanks (JSON allows them at the end), syncs it and exchanges the two names in one atomic rename
// (RENAME_EXCHANGE): the manifest's name then holds the new document whole, the spare's the old
// one, and no write ever needs a block the files do not already have. The reserve starts at
// MIN_ROOM and is grown, while there is room, to twice the document, so that a run's growing file
// list finds it ready when the disk fills. On a file system without the exchange the write falls
// back to a rename over the manifest and a fresh spare, and the room is not kept; on one that
// copies on write (btrfs) the blocks are new at every write, and it is not kept either. Either
// way the name holds the old or the new manifest whole, also after a crash.
//
// Any one thread at a time may call update() and finish() (they serialise on the object's own
// lock, so the supervisor's periodic update and the stop's final one may also overlap); the object
// shares nothing with the pipeline it describes but the snapshot handed in.

#include "net/ThreadAnnotations.h"
#include "daq.pb.h"
#include "net/Status.h"
#include "net/UniqueFd.h"
#include "pipeline/Pipeline.h"
#include "run_manifest.pb.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>

namespace varek::service {

// How a run ended, for its verdict: only a run that ended by itself or by Stop can be clean.
enum class RunEnd { itself, stop, shutdown };

class RunManifest {
public:
    // Makes the manifest `name` in `relativeDir` below the data root `rootFd` (borrowed for the
    // call: the manifest holds its own directory), making missing directories without following a
    // link, and writes the first version: the run number, the start, the pipeline, not complete.
    // `shownDir` is the same directory as users see it: for messages and to make the files' paths
    // relative to it. An existing manifest of that name is never replaced (ALREADY_EXISTS).
    static varek::StatusOr<std::unique_ptr<RunManifest>> create(int rootFd, std::filesystem::path relativeDir,
                                                                std::filesystem::path shownDir, std::string name,
                                                                const varek::rpc::PipelineConfig& pipeline,
                                                                std::uint32_t runNo);
    ~RunManifest();
    RunManifest(const RunManifest&) = delete;
    RunManifest& operator=(const RunManifest&) = delete;

    // Writes the manifest again from `snapshot`, a progress update of a running run. Once the run
    // has ended, it changes nothing, so that a supervisor tick that comes late cannot reopen a
    // finished manifest. A failure says why the manifest could not be written; the previous
    // version is then left in place.
    varek::Status update(const varek::Pipeline::Snapshot& snapshot);
    // The last write, once the run is over (`snapshot` is the final one): the end, how the run
    // ended, what was lost and the verdict, which is clean only when `error` is empty, no stream
    // failed, nothing was lost or refused anywhere and the run ended by itself or by Stop. `error`
    // is recorded as why the run did not end cleanly. Called again (a write that failed tried
    // again), it keeps the run's first end. Fails as update() does.
    varek::Status finish(const varek::Pipeline::Snapshot& snapshot, const std::string& error, RunEnd end);

    // The manifest as users see it (shownDir / name).
    const std::filesystem::path& path() const { return m_path; }

    // Now, in UTC to the second: "2026-12-14T03:10:00Z".
    static std::string utcNow();
    // The streams of `snapshot` as the manifest records them, with what each stream and consumer
    // lost, file names as the snapshot has them.
    static void recordStreams(const varek::Pipeline::Snapshot& snapshot, varek::manifest::RunManifest& document);

    // A run's verdict, as finish() records it, and why it is not clean ("" when it is).
    struct Verdict {
        std::string verdict;
        std::string why;
    };
    // The verdict of a run whose streams `document` records (recordStreams()), that ended as `end`
    // with `error` (see finish()): the one rule, for the manifest and for vorqid's status alike.
    static Verdict judge(const varek::manifest::RunManifest& document, const std::string& error, RunEnd end);
    // "itself", "stop" or "shutdown", as `ended_by` spells them.
    static const char* endName(RunEnd end);

    // The reserve the manifest and its spare start with.
    static constexpr std::size_t MIN_ROOM = 64 * 1024;

private:
    // Only create() makes a manifest.
    struct Made {};

public:
    RunManifest(Made, UniqueFd directory, UniqueFd manifest, std::filesystem::path shownDir, std::string name);

private:
    void render(const varek::Pipeline::Snapshot& snapshot);
    std::string relativeName(const std::string& path) const;
    // Writes m_manifest into the spare, syncs it and exchanges it with the manifest.
    varek::Status write();
    // A fresh spare of at least the reserve.
    varek::Status makeSpare();
    // Grows the spare towards `bytes`, as far as the disk allows.
    void growSpare(std::uint64_t bytes);
    // Whether the spare's name still leads to the spare held open.
    bool spareInPlace() const;

    // The manifest's directory, held for the object's life: every file is reached from it.
    const UniqueFd m_directory;
    const std::filesystem::path m_shownDir;
    const std::string m_name;
    const std::string m_temporary;
    const std::filesystem::path m_path;
    // The group the manifest is given to, or -1 where there is none.
    const gid_t m_group;

    // Guards the document, the end flag and the files, and serialises the writes.
    mutable varek::Mutex m_mutex;
    varek::manifest::RunManifest m_manifest;
    bool m_ended VAREK_GUARDED_BY(m_mutex) = false;
    // The file under the manifest's name and the spare, and the size each is allocated to.
    UniqueFd m_current;
    std::uint64_t m_currentRoom = 0;
    UniqueFd m_spare;
    std::uint64_t m_spareRoom = 0;
};

}  // namespace varek::service
