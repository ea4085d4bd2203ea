#pragma once
// The manifest of one run, kept beside its recording: the pipeline asked for, every file made
// with how much of it is on disk and that prefix's checksum, and whether the run ended cleanly
// (see run_manifest.proto). Every write replaces the whole document through a rename, so the file
// holds the old or the new manifest whole, also after a crash; "vorqi-ctl verify" checks it.
//
// Any one thread at a time may call update() and finish() (they serialise on the object's own
// lock, so the supervisor's periodic update and the stop's final one may also overlap); the object
// shares nothing with the pipeline it describes but the snapshot handed in.

#include "Pipeline.h"
#include "UniqueFd.h"
#include "daq.pb.h"
#include "run_manifest.pb.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>

namespace vorqid {

class RunManifest {
public:
    // Makes the manifest `name` in `relativeDir` below the data root `rootFd` (borrowed for the
    // call: the manifest holds its own directory), making missing directories without following a
    // link, and writes the first version: the run number, the start, the pipeline, not complete.
    // `shownDir` is the same directory as users see it: for messages and to make the files' paths
    // relative to it. An existing manifest of that name is never replaced. None, with the reason
    // in `error`, on failure.
    static std::unique_ptr<RunManifest> create(int rootFd, std::filesystem::path relativeDir,
                                               std::filesystem::path shownDir, std::string name,
                                               const varek::rpc::PipelineConfig& pipeline, std::uint32_t runNo,
                                               std::string& error);
    ~RunManifest();
    RunManifest(const RunManifest&) = delete;
    RunManifest& operator=(const RunManifest&) = delete;

    // Writes the manifest again from `snapshot`. `ended` says the run is over (the snapshot is
    // the final one): the end is set, and the manifest says complete only when `error` is empty
    // and no stream or consumer failed. `error` is recorded as why the run did not end cleanly.
    // Once ended, a later progress update (ended false) changes nothing, so that a supervisor tick
    // that comes late cannot reopen a finished manifest. False, with the reason in writeError(),
    // when the manifest could not be written; the previous version is then left in place.
    bool update(const varek::Pipeline::Snapshot& snapshot, bool ended = false, const std::string& error = {});
    // The last write, once the run is over: update(snapshot, true, error).
    bool finish(const varek::Pipeline::Snapshot& snapshot, const std::string& error);
    // Why the last write failed; "" after a good one.
    std::string writeError() const;

    // The manifest as users see it (shownDir / name).
    const std::filesystem::path& path() const { return m_path; }

    // Now, in UTC to the second: "2026-12-14T03:10:00Z".
    static std::string utcNow();

private:
    // Only create() makes a manifest.
    struct Made {};

public:
    RunManifest(Made, UniqueFd directory, std::filesystem::path shownDir, std::string name);

private:
    void render(const varek::Pipeline::Snapshot& snapshot);
    std::string relativeName(const std::string& path) const;
    // Writes m_manifest to a fresh temporary file, syncs it and renames it over the manifest.
    bool write();
    bool fail(const std::string& what, int error);

    // The manifest's directory, held for the object's life: every file is reached from it.
    const UniqueFd m_directory;
    const std::filesystem::path m_shownDir;
    const std::string m_name;
    const std::string m_temporary;
    const std::filesystem::path m_path;
    // The group the manifest is given to, or -1 where there is none.
    const gid_t m_group;

    // Guards the document, the end flag and the write error, and serialises the writes.
    mutable std::mutex m_mutex;
    varek::manifest::RunManifest m_manifest;
    bool m_ended = false;
    std::string m_writeError;
};

}  // namespace vorqid
