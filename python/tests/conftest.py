"""A real vorqid for the client's tests: the built daemon on a private unix socket (or a loopback
port with TLS) with a data root of its own, and the UDP source tool that feeds its streams."""

from __future__ import annotations

import os
import signal
import socket
import subprocess
import tempfile
import threading
from collections.abc import Callable, Iterator
from pathlib import Path

import pytest

import vorqi

BIN_DIR = Path(os.environ.get("VORQI_BIN_DIR", ""))
MB = 1_000_000
START_TIMEOUT = 20.0
EXIT_TIMEOUT = 20.0
LISTENING = "vorqid listening on "


def program(name: str) -> str:
    path = BIN_DIR / name
    assert path.is_file(), f"{path} is not built (VORQI_BIN_DIR names the build's bin folder)"
    return str(path)


class Daemon:
    """vorqid started on `listen`, its standard output read on a thread of its own."""

    def __init__(self, scratch: Path, listen: str, extra: list[str], prefix: list[str]) -> None:
        self.root = scratch / "root"
        self.root.mkdir()
        self.lines: list[str] = []
        self._listening = threading.Event()
        self.address = ""
        argv = prefix + [program("vorqid"), "--listen", listen, "--data-root", str(self.root)] + extra
        self.process = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self._reader = threading.Thread(target=self._read, name="vorqid-out", daemon=True)
        self._reader.start()
        if not self._listening.wait(START_TIMEOUT):
            self.terminate()
            pytest.fail("vorqid did not start:\n" + self.output())

    def _read(self) -> None:
        assert self.process.stdout is not None
        for line in self.process.stdout:
            self.lines.append(line)
            if line.startswith(LISTENING) and not self._listening.is_set():
                # "vorqid listening on unix:PATH (socket mode ...)" or "... on 127.0.0.1:PORT (TLS)"
                self.address = line[len(LISTENING):].split(" ")[0].rstrip()
                self._listening.set()

    def output(self) -> str:
        return "".join(self.lines)

    def terminate(self) -> int | None:
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(EXIT_TIMEOUT)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self._reader.join(EXIT_TIMEOUT)
        return self.process.returncode


@pytest.fixture
def scratch() -> Iterator[Path]:
    # Short, so that a unix socket's path stays within its limit; removed whole afterwards.
    with tempfile.TemporaryDirectory(prefix="vorqi-py-") as folder:
        yield Path(folder)


@pytest.fixture
def start_daemon(scratch: Path) -> Iterator[Callable[..., Daemon]]:
    """Starts vorqid on a unix socket in the scratch folder, or on `listen`; ended by the test's
    end, which fails if it did not end cleanly."""
    daemons: list[Daemon] = []

    def start(listen: str | None = None, extra: list[str] | None = None, prefix: list[str] | None = None) -> Daemon:
        place = scratch / f"d{len(daemons)}"
        place.mkdir()
        daemon = Daemon(place, listen or f"unix:{place / 's.sock'}", extra or [], prefix or [])
        daemons.append(daemon)
        return daemon

    yield start
    for daemon in daemons:
        assert daemon.terminate() == 0, "vorqid did not end cleanly:\n" + daemon.output()


@pytest.fixture
def daemon(start_daemon: Callable[..., Daemon]) -> Daemon:
    return start_daemon()


@pytest.fixture
def client(daemon: Daemon) -> Iterator[vorqi.Client]:
    with vorqi.connect(daemon.address) as connected:
        yield connected


def free_udp_port() -> int:
    """A loopback UDP port that nobody holds (vorqid's receiver binds it next)."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def send(port: int, size: int, offset: int = 0, datagram: int | None = None) -> None:
    """Sends `size` bytes of the counter stream from `offset` to the port, at 100 MB/s, in
    datagrams of the source's default size or of `datagram` bytes."""
    shape = ["-s", str(datagram)] if datagram is not None else []
    argv = [program("vorqi-udp-source"), "-q", "-o", str(offset), "-b", str(size), "-r", "100", *shape,
            f"127.0.0.1:{port}"]
    done = subprocess.run(argv, capture_output=True, text=True, timeout=30)
    assert done.returncode == 0, done.stdout + done.stderr


def one_stream(port: int, basename: str) -> dict:
    """A pipeline of one UDP stream recorded to files without a date, as a script writes it."""
    return {
        "streams": [
            {
                "receiver": {"xgbe_address": {"host": "127.0.0.1", "port": port}, "buffer_size": 16},
                "consumers": [{"file_destination": {"basename": basename, "no_date": True}}],
            }
        ]
    }


def first_status(client: vorqi.Client, wanted: Callable[[vorqi.Status], bool], most: int = 20) -> vorqi.Status:
    """The first of the next `most` statuses (one a second) that is `wanted`."""
    seen = None
    for count, seen in enumerate(client.statuses(until_end=False)):
        if wanted(seen):
            return seen
        if count + 1 == most:
            break
    pytest.fail(f"no wanted status among {most}; the last:\n{seen}")
