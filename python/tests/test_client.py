"""The client against a real vorqid: configure, start, user data, the status, wait, stop, refusals
and a TLS connection with a token."""

from __future__ import annotations

import base64
import json
import subprocess
from pathlib import Path

import grpc
import pytest
from google.protobuf import json_format
from conftest import MB, first_status, free_udp_port, one_stream, program, send

import vorqi
from vorqi.proto import daq_pb2


def verify(manifest: Path) -> subprocess.CompletedProcess:
    return subprocess.run([program("vorqi-ctl"), "verify", str(manifest)], capture_output=True, text=True, timeout=60)


def test_a_run_from_a_dict_ends_by_itself_with_its_user_data_and_verified_files(daemon, client):
    port = free_udp_port()
    client.configure(one_stream(port, "runs/chip0"))
    assert client.start(7, seconds=2) == 7
    send(port, MB)
    first_status(client, lambda s: s.streams[0].received == MB)
    assert client.insert_user_data({"part": 0}) is True
    assert client.insert_user_data(b"\x00\x01", content_id=1) is True
    assert client.insert_user_data(status=0, content_id=2) is True
    values = [{"note": 'a "b" \\ <c> & é\n', "t": [1, 2.5, None, True]}, "Si-7", 42]
    for content_id, value in enumerate(values, 3):
        assert client.insert_user_data(value, content_id=content_id) is True
    text = '{"from": "vorqi-ctl", "spaced":  [1 ,2]}'
    ctl = [program("vorqi-ctl"), "--address", daemon.address, "userdata", "--content-id", "6", text]
    inserted = subprocess.run(ctl, capture_output=True, text=True, timeout=60)
    assert inserted.returncode == 0, inserted.stderr

    verdict = client.wait(timeout=20)
    assert verdict.ok and bool(verdict) and verdict.verdict == "clean", verdict
    assert verdict.losses == () and verdict.reason == ""
    assert verdict.manifest == str(daemon.root / "runs" / "chip0_run000007.json")
    assert not client.is_running()
    final = verdict.final
    assert final.ended and final.state == "ended" and final.ended_by == "itself" and final.runtime >= 2.0
    assert (final.run, final.seconds) == (7, 2)
    assert final.streams[0].received == MB and final.streams[0].source == f"127.0.0.1:{port}"
    consumer = final.streams[0].consumers[0]
    assert (consumer.kind, consumer.place, consumer.policy) == ("FileWriter", "runs/chip0", "hold")
    assert (consumer.handled, consumer.lag, consumer.error, consumer.dropped) == (MB, 0, "", 0)
    data = [Path(f) for f in consumer.artifacts if f.endswith(".dat")]
    assert [f.name for f in data] == ["chip0_run000007_s0_0000.dat"]
    assert data[0].stat().st_size == MB

    checked = verify(daemon.root / "runs" / "chip0_run000007.json")
    assert checked.returncode == 0, checked.stdout + checked.stderr
    user_data = daemon.root / "runs" / "chip0_run000007_s0.userdata.jsonl"
    lines = user_data.read_text().splitlines()
    frames = [json.loads(line) for line in lines]
    assert [f["offset"] for f in frames] == [MB] * 7
    assert [f["frame"]["content_id"] for f in frames] == list(range(7))
    assert json.loads(frames[0]["frame"]["json"]) == {"part": 0}
    assert base64.b64decode(frames[1]["frame"]["binary"]) == b"\x00\x01"
    # A status of 0 is a frame too, not an empty one.
    assert frames[2]["frame"]["status"] == 0
    # vorqi-ctl's text is stored as it was typed, spaces and all.
    assert frames[6]["frame"]["json"] == text
    # Read back, every frame is what was inserted.
    assert vorqi.read_user_data(user_data) == [
        vorqi.UserData(MB, 0, 0, {"part": 0}),
        vorqi.UserData(MB, 0, 1, b"\x00\x01"),
        vorqi.UserData(MB, 0, 2, None, status=0),
        *(vorqi.UserData(MB, 0, content_id, value) for content_id, value in enumerate(values, 3)),
        vorqi.UserData(MB, 0, 6, json.loads(text)),
    ]

    # Stop after the end hands over the same run's verdict.
    assert client.stop() == verdict


@pytest.mark.parametrize("disk", ["roomy", "full"])
def test_a_run_from_a_file_stops_with_its_verdict(start_daemon, scratch, disk):
    # A file size limit of 1 MiB is the daemon's full disk: its writes fail past it.
    limit = 1 << 20
    daemon = start_daemon(prefix=["prlimit", f"--fsize={limit}"] if disk == "full" else [])
    port = free_udp_port()
    pipeline = scratch / "pipeline.json"
    pipeline.write_text(
        json.dumps(
            {
                "streams": [
                    {
                        "receiver": {"xgbeAddress": {"host": "127.0.0.1", "port": port}, "bufferSize": 16},
                        "consumers": [{"fileDestination": {"basename": "det", "noDate": True}}],
                    }
                ]
            }
        )
    )
    with vorqi.connect(daemon.address) as client:
        client.configure(pipeline)
        client.start(4)
        send(port, 3 * MB)
        if disk == "full":
            during = first_status(client, lambda s: bool(s.errors))
            assert during.state == "running" and during.verdict == "", during
            assert during.streams[0].consumers[0].error.startswith("write "), during
        else:
            first_status(client, lambda s: s.streams[0].consumers[0].handled == 3 * MB)
        verdict = client.stop()
        consumer = verdict.final.streams[0].consumers[0]
        if disk == "full":
            # The writer's failure lost what it drained afterwards: the run lost data.
            assert not verdict and verdict.verdict == "lost" and verdict.final.state == "failed", verdict
            assert len(verdict.losses) == 1, verdict
            assert verdict.losses[0].startswith("stream 0 consumer 0 (FileWriter): its delivery failed (write ")
            assert verdict.losses[0].endswith(f"; {3 * MB - limit} B drained undelivered"), verdict
            assert consumer.handled == limit and consumer.flushed == 3 * MB - limit
            assert consumer.error.startswith("write ")
            assert str(verdict).startswith("lost: it lost data: stream 0 consumer 0 (FileWriter)")
        else:
            assert verdict.ok and verdict.losses == () and str(verdict) == "clean", verdict
            assert consumer.handled == 3 * MB
        assert verdict.final.ended and verdict.final.ended_by == "stop" and not client.is_running()
        # The daemon goes on serving after a failed run.
        assert client.version().startswith("vorqid ")


def test_a_run_that_cuts_datagrams_stops_with_a_lost_verdict_and_its_loss_line(client, daemon):
    # The receiver keeps 16384 bytes of a datagram: what is longer is cut, and the run lost data.
    datagrams, size, kept = 10, 20000, 16384
    port = free_udp_port()
    client.configure(one_stream(port, "cut"))
    client.start(3)
    send(port, datagrams * size, datagram=size)
    during = first_status(client, lambda s: s.streams[0].received == datagrams * kept)
    assert [(x.reason, x.count, x.bytes) for x in during.streams[0].losses] == [
        ("cut", datagrams, datagrams * (size - kept))]
    verdict = client.stop()
    line = f"stream 0: {datagrams} datagrams cut to 16384 bytes ({datagrams * (size - kept)} B cut off)"
    assert not verdict and verdict.verdict == "lost" and verdict.losses == (line,), verdict
    assert verdict.reason == "it lost data: " + line
    assert verdict.manifest == str(daemon.root / "cut_run000003.json")
    checked = verify(Path(verdict.manifest))
    assert checked.returncode == 6 and line in checked.stdout + checked.stderr, checked.stdout + checked.stderr


def zmq_stream(endpoint: str) -> dict:
    return {
        "streams": [
            {
                "receiver": {"xgbeAddress": {"host": "127.0.0.1", "port": free_udp_port()}, "bufferSize": 16},
                "consumers": [{"zmqPush": {"endpoint": endpoint}}],
            }
        ]
    }


def run_one(client: vorqi.Client) -> None:
    client.configure(one_stream(free_udp_port(), "busy"))
    client.start(1)


def test_wait_gives_up_after_its_timeout_and_leaves_the_run_going(client):
    run_one(client)
    with pytest.raises(TimeoutError, match="within 1 s"):
        client.wait(timeout=1)
    assert client.is_running()
    verdict = client.stop()
    assert verdict.ok and verdict.final.ended, verdict
    assert not client.is_running()


REFUSALS = [
    # (what, what comes first, the call, its code, a piece of the daemon's text)
    ("start without a pipeline", None, lambda c: c.start(1), "FAILED_PRECONDITION", "no pipeline is configured"),
    ("stop without a run", None, lambda c: c.stop(), "FAILED_PRECONDITION", "no run to stop"),
    (
        "a privileged port",
        None,
        lambda c: c.configure(one_stream(80, "low")),
        "INVALID_ARGUMENT",
        "streams[0].receiver.xgbeAddress: port 80 is privileged",
    ),
    (
        "a privileged port, as a message",
        None,
        lambda c: c.configure(json_format.ParseDict(one_stream(80, "low"), daq_pb2.PipelineConfig())),
        "INVALID_ARGUMENT",
        "streams[0].receiver.xgbeAddress: port 80 is privileged",
    ),
    (
        # A kind that only vorqid's own schema has goes to its Pipeline service.
        "a ZeroMQ endpoint off loopback",
        None,
        lambda c: c.configure(zmq_stream("tcp://0.0.0.0:*")),
        "INVALID_ARGUMENT",
        'streams[0].consumers[0].zmqPush: endpoint "tcp://0.0.0.0:*" is not on loopback',
    ),
    (
        "a basename outside the data root",
        None,
        lambda c: c.configure(one_stream(free_udp_port(), "../out")),
        "INVALID_ARGUMENT",
        "streams[0].consumers[0].fileDestination.basename",
    ),
    ("a second start", run_one, lambda c: c.start(2), "FAILED_PRECONDITION", "run 1 is going on"),
    (
        "user data for a stream the run lacks",
        run_one,
        lambda c: c.insert_user_data({"x": 1}, stream=3),
        "INVALID_ARGUMENT",
        "stream_idx: 3 is not one of the 1 streams",
    ),
    ("wait without any run", None, lambda c: c.wait(timeout=10), "FAILED_PRECONDITION", "no run has been started"),
]


@pytest.mark.parametrize("before, call, code, text", [r[1:] for r in REFUSALS], ids=[r[0] for r in REFUSALS])
def test_the_daemons_refusals_are_raised_with_its_text(client, before, call, code, text):
    if before is not None:
        before(client)
    with pytest.raises(vorqi.VorqiError) as refused:
        call(client)
    assert refused.value.code == getattr(grpc.StatusCode, code), refused.value
    assert text in refused.value.text
    assert text in str(refused.value)


def test_what_does_not_fit_the_schema_is_refused_before_it_is_sent(client, scratch):
    with pytest.raises(ValueError, match="bufferSiz"):
        client.configure({"streams": [{"receiver": {"bufferSiz": 16}}]})
    broken = scratch / "broken.json"
    broken.write_text('{"streams": [')
    with pytest.raises(ValueError, match=str(broken)):
        client.configure(broken)
    with pytest.raises(ValueError, match="either data or a status"):
        client.insert_user_data({"x": 1}, status=3)
    # Nothing reached the daemon: it still has no pipeline.
    with pytest.raises(vorqi.VorqiError, match="no pipeline is configured"):
        client.start(1)


def test_tls_with_a_token(start_daemon, scratch):
    cert, key, token = scratch / "cert.pem", scratch / "key.pem", scratch / "token"
    made = subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-days", "1", "-subj", "/CN=localhost", "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost",
         "-keyout", str(key), "-out", str(cert)],
        capture_output=True, text=True, timeout=60)
    assert made.returncode == 0, made.stderr
    token.write_text("python-test-token\n")
    token.chmod(0o600)
    daemon = start_daemon(
        listen="127.0.0.1:0", extra=["--tls-cert", str(cert), "--tls-key", str(key), "--token-file", str(token)]
    )
    with vorqi.connect(daemon.address, tls_ca=cert, token_file=token) as client:
        assert client.version().startswith("vorqid ")
    for wrong in ("", "not-the-token"):
        with vorqi.connect(daemon.address, tls_ca=cert, token=wrong) as client:
            with pytest.raises(vorqi.VorqiError) as refused:
                client.version()
            assert refused.value.code == grpc.StatusCode.UNAUTHENTICATED
            assert refused.value.text == "a valid token is required"

    # A token file that others may read, and a token in the clear beyond this host, stay here.
    token.chmod(0o644)
    with pytest.raises(PermissionError, match="chmod 600"):
        vorqi.connect(daemon.address, tls_ca=cert, token_file=token)
    with pytest.raises(ValueError, match="only with TLS"):
        vorqi.connect("192.0.2.1:50051", token="python-test-token")
