#pragma once
// Reads a stream back from its recording (a consumer whose recordsStream() holds), in stream order
// and only as far as the recording has made it durable. Which files there are, in what order and
// how much of each is durable, the recording says (recordedFile()), never a directory listing; it
// opens them too, beneath its data root and without following a link. The files were written
// around the page cache, and so are they read: direct reads into an aligned buffer, or, where the
// file system refuses them, reads through the cache that drop the pages they read.
// One thread only: the consumer's that catches up. The recording outlives the reader.

#include "consumers/DataConsumer.h"
#include "consumers/DirectFile.h"
#include "net/Status.h"
#include "net/UniqueFd.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>

namespace varek {

class RecordingReader {
public:
    // Direct reads start at and cover whole multiples of this, in the file and in memory: the
    // alignment the writer's direct writes keep.
    static constexpr std::size_t ALIGNMENT = DirectFile::ALIGNMENT;
    // The most one read takes: large enough for the disk's rate.
    static constexpr std::size_t READ_BLOCK = 4U << 20;
    // A recording whose delivery failed still makes durable, at its next sync, the files it had
    // closed before the failure; only this long after the failure is it taken to have no more.
    static constexpr std::chrono::seconds SETTLE_AFTER_FAILURE{1};

    // `span`: the largest span the caller wants at once (its kind's full span); the buffer holds at
    // least that. The one line that says direct reads are refused goes to `log` after `name`.
    RecordingReader(const DataConsumer& recording, std::uint64_t span, std::ostream& log, const std::string& name);

    // The recorded bytes from stream byte `from` on, short of `upTo` (from < upTo): a span of the
    // reader's buffer, valid until the next call, of at least `want` bytes where that much is
    // durable in one file. Empty when nothing from `from` on is durable yet. An error when the
    // recording cannot give byte `from`: a read failed, or it failed or ended before it.
    StatusOr<std::span<const char>> read(std::uint64_t from, std::uint64_t upTo, std::uint64_t want);

private:
    // Moves on to the file that holds stream byte `from`, as far as the records know; its record,
    // or none when that file is not made yet.
    std::optional<RecordedFile> locate(std::uint64_t from);
    // Whether the recording will make nothing beyond what it has made durable.
    bool recordingFinished();
    Status openCurrent();
    // Reads file bytes [offset, offset + n) of the current file into the buffer, from the aligned
    // offset before them, as many as the buffer takes.
    Status fill(std::uint64_t offset, std::uint64_t n);
    // Turns direct reads off for good after the file system refused them, and opens the current
    // file again.
    Status readThroughCache(int refusal);
    // The buffer's bytes from stream byte `from` on, short of `upTo`.
    std::span<const char> held(std::uint64_t from, std::uint64_t upTo) const;

    const DataConsumer& m_recording;
    std::ostream& m_log;
    const std::string& m_name;
    const std::size_t m_capacity;
    std::unique_ptr<char, decltype(&std::free)> m_buffer{nullptr, &std::free};
    // The current file: its place in the recording, the stream offset of its first byte, its
    // descriptor (opened at the first read of it) and whether it is read directly.
    std::size_t m_index = 0;
    std::uint64_t m_fileStart = 0;
    std::string m_path;
    UniqueFd m_file;
    bool m_direct = true;
    // The stream bytes the buffer holds, [m_bufferFrom, m_bufferTo), the first at m_bufferData.
    const char* m_bufferData = nullptr;
    std::uint64_t m_bufferFrom = 0;
    std::uint64_t m_bufferTo = 0;
    // When the recording was first seen failed; max() while it is not.
    std::chrono::steady_clock::time_point m_failedSince = std::chrono::steady_clock::time_point::max();
};

}  // namespace varek
