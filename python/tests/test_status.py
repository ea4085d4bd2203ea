"""The one place that reads the daemon's status reply: what each artifact line becomes, and the
verdict of a final status."""

from __future__ import annotations

import pytest

from vorqi.proto import daq_pb2
from vorqi.status import status_from_reply, verdict_of

ARTIFACTS = [
    # (the consumer's artifacts, its files, its dropped bytes, its errors)
    ([], (), None, ()),
    (["/d/a_0000.dat", "/d/a.files"], ("/d/a_0000.dat", "/d/a.files"), None, ()),
    (["dropped 0 B of 5 B offered"], (), 0, ()),
    (["dropped 7 B of 12 B offered", "### send: refused"], (), 7, ("send: refused",)),
    (["/d/a_0000.dat", "### write a_0000.dat: File too large"], ("/d/a_0000.dat",), None,
     ("write a_0000.dat: File too large",)),
    # A file may be named like a note; only the whole line's form makes one.
    (["/d/dropped 1 B of 2 B offered.dat"], ("/d/dropped 1 B of 2 B offered.dat",), None, ()),
]


@pytest.mark.parametrize("artifacts, files, dropped, errors", ARTIFACTS)
def test_each_artifact_line_becomes_a_file_a_drop_count_or_an_error(artifacts, files, dropped, errors):
    reply = daq_pb2.DaqStatus(stopping=True, ts=100.0, runtime=4.0)
    stream = reply.stream_stats.add(received=9)
    stream.consumer_stats.add(consumed=5, userdataqueue_count=2, artifacts=artifacts)
    consumer = status_from_reply(reply).streams[0].consumers[0]
    assert (consumer.consumed, consumer.user_data_queued) == (5, 2)
    assert (consumer.files, consumer.dropped, consumer.errors) == (files, dropped, errors)


def test_a_verdict_fails_on_any_error_and_names_a_failed_streams_error_once():
    reply = daq_pb2.DaqStatus(stopping=True, ts=100.0, runtime=4.0)
    reply.stream_stats.add(received=1).consumer_stats.add(consumed=1, artifacts=["/d/x.dat"])
    failed = reply.stream_stats.add(received=2)
    # A stream that fails says so after each of its consumers' own lines.
    for _ in range(2):
        failed.consumer_stats.add(consumed=0, artifacts=["### receive: gone"])
    verdict = verdict_of(status_from_reply(reply))
    assert not verdict and verdict.errors == ("receive: gone",)
    assert verdict.final.errors_of(0) == () and verdict.final.errors_of(1) == ("receive: gone",)
    assert str(verdict) == "failed: receive: gone"

    del reply.stream_stats[1]
    assert verdict_of(status_from_reply(reply)).ok


def test_rates_over_the_run_and_between_two_statuses():
    earlier = daq_pb2.DaqStatus(ts=100.0, runtime=2.0)
    earlier.stream_stats.add(received=2_000_000)
    later = daq_pb2.DaqStatus(ts=102.0, runtime=4.0)
    later.stream_stats.add(received=10_000_000)
    before, after = status_from_reply(earlier), status_from_reply(later)
    assert after.rates() == pytest.approx((2.5,))
    assert after.rates(since=before) == pytest.approx((4.0,))
    assert after.rates(since=after) == (0.0,)
