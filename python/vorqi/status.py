"""What a run looks like to a script: its status, and its verdict once it has ended.

Both come from vorqid's typed status (``vorqid.v1.Status/GetRunStatus``): ``status_from_reply``
turns one reply into a Status, ``verdict_of`` a final Status into a Verdict. The verdict and the
losses are the daemon's, judged by the same rule as the run's manifest; nothing here judges again.
"""

from __future__ import annotations

from collections.abc import Iterable
from dataclasses import dataclass
from typing import Any

from .proto import vorqid_pipeline_pb2, vorqid_status_pb2

MB = 1_000_000
CLEAN = "clean"


@dataclass(frozen=True)
class Loss:
    """One loss of a stream or a consumer, as the manifest records it."""

    reason: str
    """A stream's "kernel_dropped", "cut", "empty", "refused" or "full"; a consumer's
    "undelivered", "dropped" or "write_error"."""
    count: int
    """Datagrams, for a stream's reasons (1 for "full")."""
    bytes: int
    line: str
    """The loss in words, as ``vorqi-ctl stop`` prints it."""


@dataclass(frozen=True)
class ConsumerStatus:
    """One consumer of a stream, in the order of the pipeline's list."""

    kind: str
    """"FileWriter", "DataSender", "ZmqPusher", "ZmqPublisher", "KafkaProducer", or "DataDrain"
    for a stream without consumers."""
    place: str
    """Where its bytes go, as configured: a basename, "host:port", an endpoint, "topic[partition]"."""
    policy: str
    """Its lag policy: "hold", "drop", "detach" or "catch_up"."""
    handled: int
    """Bytes delivered: written, sent, taken by a worker, acknowledged by the broker."""
    flushed: int = 0
    """Bytes drained without delivering, after its delivery failed."""
    dropped: int = 0
    """Bytes let go undelivered."""
    undelivered: int = 0
    """Bytes skipped by detaching, left in the ring when it ended, or not delivered by a feed that
    gave up catching up past its limit."""
    lag: int = 0
    """Bytes its stream received that it has not taken yet; 0 once it has ended."""
    error: str = ""
    """Its first error, in the daemon's words; empty while all goes well."""
    ended: bool = False
    durable: int = 0
    """Of handled, the bytes on disk (recording consumers)."""
    artifacts: tuple[str, ...] = ()
    """What it made that outlives the run: files, a bound endpoint, a topic partition."""
    losses: tuple[Loss, ...] = ()
    from_recording: bool = False
    """A "catch_up" consumer reads back from the stream's recording (it is catching up), not from
    the ring."""
    behind: int = 0
    """Bytes its stream received that it has not yet delivered or let go of."""
    behind_seconds: float = 0.0
    """How long ago the first of those bytes arrived; 0 when it is not behind."""
    from_recording_bytes: int = 0
    """Of handled, the bytes it read back from the recording."""
    catch_up_limit: int = 0
    """How many bytes behind a catching-up consumer may fall before it gives up; 0 for no limit."""
    catch_up_limit_seconds: int = 0
    """How many seconds behind it may fall before it gives up; 0 for no limit."""


@dataclass(frozen=True)
class StreamStatus:
    """One stream: its intake, its ring and its consumers."""

    source: str
    """"host:port" of a UDP stream, "pci CHANNEL" of a card's."""
    received: int
    """Bytes taken in."""
    ring_size: int = 0
    ring_used: int = 0
    """Bytes the slowest consumer has still to read."""
    ring_percent: int = 0
    full: bool = False
    """The ring filled: the stream took no more data from then on."""
    error: str = ""
    """The error the stream ended on; empty while all goes well."""
    losses: tuple[Loss, ...] = ()
    """What it lost on its way in and at its ring (its consumers' losses are theirs)."""
    consumers: tuple[ConsumerStatus, ...] = ()


@dataclass(frozen=True)
class Status:
    """The daemon's view of a run at one moment."""

    run: int
    """The run's number; 0 when there has been no run."""
    state: str
    """"none", "running", "draining", "ended" or "failed"."""
    time: float
    """When it was taken, in seconds since the epoch."""
    runtime: float
    """Seconds since the run began."""
    manifest: str = ""
    """The run's manifest, absolute; empty for a run that records no files."""
    seconds: int = 0
    """The run's length as started; 0 until stopped."""
    verdict: str = ""
    """Once the run has ended: "clean", "lost", "failed" or "interrupted"; empty until then."""
    verdict_reason: str = ""
    """Why the verdict is not clean."""
    ended_by: str = ""
    """Once the run has ended: "itself", "stop" or "shutdown"."""
    streams: tuple[StreamStatus, ...] = ()

    @property
    def ended(self) -> bool:
        """Whether the run is over, its verdict given."""
        return bool(self.verdict)

    @property
    def errors(self) -> tuple[str, ...]:
        """Every error of every stream and consumer, each once, in stream and consumer order."""
        seen: dict[str, None] = {}
        for stream in self.streams:
            seen.update(dict.fromkeys(e for e in (stream.error, *(c.error for c in stream.consumers)) if e))
        return tuple(seen)

    @property
    def losses(self) -> tuple[Loss, ...]:
        """Every loss, each stream's own before its consumers'."""
        return tuple(
            loss for s in self.streams for loss in (*s.losses, *(x for c in s.consumers for x in c.losses))
        )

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
        head = f"run {self.run} {self.state}" + (f" ({self.verdict})" if self.verdict else "")
        lines = [f"{head}, {self.runtime:.1f} s"]
        for index, stream in enumerate(self.streams):
            lines.append(
                f"  stream {index} ({stream.source}): received {stream.received / MB:.1f} MB, "
                f"ring {stream.ring_percent}%"
            )
            for consumer in stream.consumers:
                lines.append(
                    f"    {consumer.kind} {consumer.place}: handled {consumer.handled / MB:.1f} MB, "
                    f"lag {consumer.lag / MB:.1f} MB"
                )
        lines.extend(f"  lost: {loss.line}" for loss in self.losses)
        lines.extend(f"  ### {error}" for error in self.errors)
        return "\n".join(lines)


@dataclass(frozen=True)
class Verdict:
    """How a run ended, as the daemon judged it: ``ok`` only when the verdict is "clean". True as a
    bool when ok."""

    verdict: str
    """"clean", "lost", "failed" or "interrupted"."""
    reason: str
    """Why it is not clean; empty when it is."""
    losses: tuple[str, ...]
    """One line per loss, as ``vorqi-ctl stop`` prints them."""
    manifest: str
    """The run's manifest, absolute; empty for a run that recorded no files."""
    final: Status
    """The run's final status."""

    @property
    def ok(self) -> bool:
        return self.verdict == CLEAN

    def __bool__(self) -> bool:
        return self.ok

    def __str__(self) -> str:
        return self.verdict if self.ok else f"{self.verdict}: {self.reason}"


def _name(enum: Any, value: int, prefix: str) -> str:
    """An enum value's name without its prefix, in lower case: "LAG_POLICY_HOLD" is "hold"."""
    return str(enum.Name(value))[len(prefix):].lower()


def _losses(replies: Iterable[vorqid_status_pb2.Loss]) -> tuple[Loss, ...]:
    return tuple(Loss(reason=x.reason, count=x.count, bytes=x.bytes, line=x.line) for x in replies)


def _consumer(reply: vorqid_status_pb2.ConsumerState) -> ConsumerStatus:
    return ConsumerStatus(
        kind=reply.kind,
        place=reply.place,
        policy=_name(vorqid_pipeline_pb2.LagPolicy, reply.lag_policy, "LAG_POLICY_"),
        handled=reply.handled,
        flushed=reply.flushed,
        dropped=reply.dropped,
        undelivered=reply.undelivered,
        lag=reply.lag,
        error=reply.error,
        ended=reply.ended,
        durable=reply.durable,
        artifacts=tuple(reply.artifacts),
        losses=_losses(reply.losses),
        from_recording=reply.from_recording,
        behind=reply.behind_bytes,
        behind_seconds=reply.behind_seconds,
        from_recording_bytes=reply.from_recording_bytes,
        catch_up_limit=reply.catch_up_limit_bytes,
        catch_up_limit_seconds=reply.catch_up_limit_seconds,
    )


def status_from_reply(reply: vorqid_status_pb2.RunStatus) -> Status:
    """The Status of one of the daemon's typed status replies."""
    return Status(
        run=reply.run_no,
        state=_name(vorqid_status_pb2.RunState, reply.state, "RUN_STATE_"),
        time=reply.ts,
        runtime=reply.runtime,
        manifest=reply.manifest,
        seconds=reply.daq_secs,
        verdict=reply.verdict,
        verdict_reason=reply.verdict_reason,
        ended_by=reply.ended_by,
        streams=tuple(
            StreamStatus(
                source=stream.source,
                received=stream.received,
                ring_size=stream.ring_size,
                ring_used=stream.ring_used,
                ring_percent=stream.ring_percent,
                full=stream.full,
                error=stream.error,
                losses=_losses(stream.losses),
                consumers=tuple(_consumer(c) for c in stream.consumers),
            )
            for stream in reply.streams
        ),
    )


def verdict_of(final: Status) -> Verdict:
    """The Verdict of a run's final status (one that is ``ended``)."""
    if not final.ended:
        raise ValueError(f"run {final.run} has no verdict yet: it is {final.state}")
    return Verdict(
        verdict=final.verdict,
        reason=final.verdict_reason,
        losses=tuple(loss.line for loss in final.losses),
        manifest=final.manifest,
        final=final,
    )
