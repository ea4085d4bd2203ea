"""The one place that reads the daemon's typed status: what each field becomes, and the verdict of
a final status, which is the daemon's own."""

from __future__ import annotations

import pytest

from vorqi.proto import vorqid_pipeline_pb2, vorqid_status_pb2
from vorqi.status import Loss, status_from_reply, verdict_of

CUT = "stream 0: 2 datagrams cut to 16384 bytes (800 B cut off)"
UNDELIVERED = "stream 0 consumer 1 (ZmqPusher): 300 B undelivered"


def reply(verdict: str = "", reason: str = "") -> vorqid_status_pb2.RunStatus:
    """A run of one UDP stream with a file writer and a pusher; the stream cut datagrams and the
    pusher left bytes undelivered."""
    status = vorqid_status_pb2.RunStatus(
        run_no=7,
        state=vorqid_status_pb2.RUN_STATE_ENDED if verdict else vorqid_status_pb2.RUN_STATE_DRAINING,
        manifest="/data/runs/c_run000007.json",
        ts=100.0,
        runtime=4.0,
        verdict=verdict,
        verdict_reason=reason,
        ended_by="stop" if verdict else "",
    )
    stream = status.streams.add(source="127.0.0.1:8192", received=1000, ring_size=4096, ring_used=300, ring_percent=7)
    stream.losses.add(reason="cut", count=2, bytes=800, line=CUT)
    stream.consumers.add(
        kind="FileWriter", place="runs/c", lag_policy=vorqid_pipeline_pb2.LAG_POLICY_HOLD, handled=1000,
        durable=1000, artifacts=["/data/runs/c_run000007_s0_0000.dat"], ended=True,
    )
    pusher = stream.consumers.add(
        kind="ZmqPusher", place="tcp://127.0.0.1:5555", lag_policy=vorqid_pipeline_pb2.LAG_POLICY_DETACH,
        handled=700, undelivered=300, error="300 B left undelivered when the drain time ran out",
    )
    pusher.losses.add(reason="undelivered", bytes=300, line=UNDELIVERED)
    return status


def test_every_figure_of_the_typed_status_is_read_under_its_name():
    status = status_from_reply(reply())
    assert (status.run, status.state, status.manifest, status.verdict, status.ended) == (
        7, "draining", "/data/runs/c_run000007.json", "", False)
    stream = status.streams[0]
    assert (stream.source, stream.received, stream.ring_used, stream.ring_percent) == ("127.0.0.1:8192", 1000, 300, 7)
    assert stream.losses == (Loss("cut", 2, 800, CUT),)
    writer, pusher = stream.consumers
    assert (writer.kind, writer.place, writer.policy, writer.handled, writer.durable) == (
        "FileWriter", "runs/c", "hold", 1000, 1000)
    assert writer.artifacts == ("/data/runs/c_run000007_s0_0000.dat",) and writer.error == ""
    assert (pusher.policy, pusher.undelivered, pusher.lag) == ("detach", 300, 0)
    assert status.errors == ("300 B left undelivered when the drain time ran out",)
    assert [loss.line for loss in status.losses] == [CUT, UNDELIVERED]
    with pytest.raises(ValueError, match="no verdict yet"):
        verdict_of(status)


def test_a_feed_that_catches_up_says_where_it_reads_how_far_behind_it_is_and_its_limit():
    status = reply()
    feed = status.streams[0].consumers.add(
        kind="KafkaProducer", place="raw[0]", lag_policy=vorqid_pipeline_pb2.LAG_POLICY_CATCH_UP, handled=600,
        from_recording=True, behind_bytes=400, behind_seconds=12.5, from_recording_bytes=250,
        catch_up_limit_bytes=8 << 20, catch_up_limit_seconds=90,
    )
    read = status_from_reply(status).streams[0].consumers
    assert (read[2].policy, read[2].from_recording, read[2].behind, read[2].behind_seconds) == (
        "catch_up", True, 400, 12.5)
    assert (read[2].from_recording_bytes, read[2].catch_up_limit, read[2].catch_up_limit_seconds) == (
        250, 8 << 20, 90)
    feed.from_recording = False
    assert not status_from_reply(status).streams[0].consumers[2].from_recording
    writer = read[0]
    assert (writer.from_recording, writer.behind, writer.from_recording_bytes, writer.catch_up_limit) == (
        False, 0, 0, 0)


VERDICTS = [
    # (the daemon's verdict, its reason, ok, the text)
    ("clean", "", True, "clean"),
    ("lost", "it lost data: " + CUT + " (and 1 more)", False, "lost: it lost data: " + CUT + " (and 1 more)"),
    ("interrupted", "vorqid shut down during the run", False, "interrupted: vorqid shut down during the run"),
    ("failed", "stream 0 failed: gone", False, "failed: stream 0 failed: gone"),
]


@pytest.mark.parametrize("word, reason, ok, text", VERDICTS)
def test_a_verdict_is_the_daemons_and_ok_only_when_clean(word, reason, ok, text):
    verdict = verdict_of(status_from_reply(reply(word, reason)))
    assert (verdict.verdict, verdict.ok, bool(verdict), str(verdict)) == (word, ok, ok, text)
    assert verdict.losses == (CUT, UNDELIVERED)
    assert verdict.manifest == "/data/runs/c_run000007.json"
    assert verdict.final.ended_by == "stop" and verdict.final.state == "ended"


def test_rates_over_the_run_and_between_two_statuses():
    earlier = vorqid_status_pb2.RunStatus(ts=100.0, runtime=2.0)
    earlier.streams.add(received=2_000_000)
    later = vorqid_status_pb2.RunStatus(ts=102.0, runtime=4.0)
    later.streams.add(received=10_000_000)
    before, after = status_from_reply(earlier), status_from_reply(later)
    assert after.rates() == pytest.approx((2.5,))
    assert after.rates(since=before) == pytest.approx((4.0,))
    assert after.rates(since=after) == (0.0,)
