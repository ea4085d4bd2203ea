"""What a run looks like to a script: its status, and its verdict once it has ended.

The daemon's status reply is turned into these objects in one place, ``status_from_reply``, and a
final status into a verdict in ``verdict_of``: a client of a richer status only has to change
those two.
"""

from __future__ import annotations

import re
from dataclasses import dataclass

from .proto import daq_pb2

# The daemon's status has no field for an error: it lists it among a consumer's artifacts, after
# the files, as a line that begins with this.
ERROR_MARKER = "### "
# Nor for what a consumer that may lose data let go of, which it lists as such a line, also at 0.
_DROPPED = re.compile(r"dropped (\d+) B of (\d+) B offered")

MB = 1_000_000


@dataclass(frozen=True)
class ConsumerStatus:
    """One consumer of a stream, in the order of the pipeline's list."""

    consumed: int
    """Bytes handled: written, forwarded or handed on."""
    user_data_queued: int
    """User-data frames waiting to be written."""
    files: tuple[str, ...] = ()
    """The files it made, as the daemon names them: the last data files, then the user-data
    file and the list of every data file."""
    dropped: int | None = None
    """Bytes let go of undelivered, for a consumer that may drop (None for one that never does)."""
    errors: tuple[str, ...] = ()
    """Why its delivery or its stream failed, in the daemon's words."""


@dataclass(frozen=True)
class StreamStatus:
    """One stream: its receiver's count and its consumers."""

    received: int
    """Bytes taken in by the receiver."""
    consumers: tuple[ConsumerStatus, ...] = ()


@dataclass(frozen=True)
class Status:
    """The daemon's view of the run at one moment."""

    stopping: bool
    """The run is ending (drain) or has ended."""
    time: float
    """When it was taken, in seconds since the epoch."""
    runtime: float
    """Seconds since the run began."""
    streams: tuple[StreamStatus, ...] = ()

    @property
    def errors(self) -> tuple[str, ...]:
        """Every error of every consumer, each once, in stream and consumer order."""
        seen: dict[str, None] = {}
        for stream in self.streams:
            for consumer in stream.consumers:
                seen.update(dict.fromkeys(consumer.errors))
        return tuple(seen)

    def rates(self, since: Status | None = None) -> tuple[float, ...]:
        """Each stream's intake in MB/s: over the run so far, or since an earlier status."""
        if since is None:
            seconds = self.runtime
            before = (0,) * len(self.streams)
        else:
            seconds = self.time - since.time
            before = tuple(s.received for s in since.streams) + (0,) * len(self.streams)
        if seconds <= 0:
            return (0.0,) * len(self.streams)
        return tuple((s.received - before[i]) / MB / seconds for i, s in enumerate(self.streams))

    def __str__(self) -> str:
        lines = [f"runtime {self.runtime:.1f} s" + (" (stopping)" if self.stopping else "")]
        for index, stream in enumerate(self.streams):
            consumed = ", ".join(f"{c.consumed / MB:.1f}" for c in stream.consumers) or "-"
            lines.append(f"  stream {index}: received {stream.received / MB:.1f} MB, consumed {consumed} MB")
            lines.extend(f"    {ERROR_MARKER}{error}" for error in self.errors_of(index))
        return "\n".join(lines)

    def errors_of(self, stream: int) -> tuple[str, ...]:
        """The errors of one stream's consumers, each once."""
        return tuple(dict.fromkeys(e for c in self.streams[stream].consumers for e in c.errors))


@dataclass(frozen=True)
class Verdict:
    """How a run ended: ``ok`` when nothing was lost and nothing failed. True as a bool when ok."""

    ok: bool
    final: Status
    """The run's final status."""
    errors: tuple[str, ...] = ()
    """What went wrong, in the daemon's words."""

    def __bool__(self) -> bool:
        return self.ok

    def __str__(self) -> str:
        return "ended cleanly" if self.ok else "failed: " + "; ".join(self.errors)


def _consumer_from_reply(reply: daq_pb2.ConsumerStats) -> ConsumerStatus:
    files: list[str] = []
    errors: list[str] = []
    dropped: int | None = None
    for artifact in reply.artifacts:
        if artifact.startswith(ERROR_MARKER):
            errors.append(artifact[len(ERROR_MARKER):])
        elif (match := _DROPPED.fullmatch(artifact)) is not None:
            dropped = int(match.group(1))
        else:
            files.append(artifact)
    return ConsumerStatus(
        consumed=reply.consumed,
        user_data_queued=reply.userdataqueue_count,
        files=tuple(files),
        dropped=dropped,
        errors=tuple(errors),
    )


def status_from_reply(reply: daq_pb2.DaqStatus) -> Status:
    """The Status of one of the daemon's status replies."""
    return Status(
        stopping=reply.stopping,
        time=reply.ts,
        runtime=reply.runtime,
        streams=tuple(
            StreamStatus(
                received=stream.received,
                consumers=tuple(_consumer_from_reply(c) for c in stream.consumer_stats),
            )
            for stream in reply.stream_stats
        ),
    )


def verdict_of(final: Status) -> Verdict:
    """The verdict of a run from its final status: any error means it lost or failed something."""
    errors = final.errors
    return Verdict(ok=not errors, final=final, errors=errors)
