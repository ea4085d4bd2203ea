"""A connection to vorqid and the calls a script makes on it."""

from __future__ import annotations

import ipaddress
import json
import os
import stat
from collections.abc import Iterator, Mapping
from contextlib import closing
from typing import Any, Union

import grpc
from google.protobuf import json_format

from .errors import VorqiError
from .proto import (
    common_pb2,
    daq_pb2,
    daq_pb2_grpc,
    vorqid_pipeline_pb2,
    vorqid_pipeline_pb2_grpc,
    vorqid_status_pb2,
    vorqid_status_pb2_grpc,
)
from .status import Status, Verdict, status_from_reply, verdict_of

DEFAULT_ADDRESS = "unix:/run/vorqid/vorqid.sock"
TOKEN_VARIABLE = "VORQI_TOKEN"
# As long as vorqi-ctl waits for a call; Stop alone waits for as long as the drain takes, so that
# its final status is never lost to a deadline.
CALL_TIMEOUT = 30.0

Path = Union[str, os.PathLike]
Pipeline = Union[Mapping[str, Any], Path, daq_pb2.PipelineConfig, vorqid_pipeline_pb2.ExtendedPipelineConfig]


def _load_token(token: str | None, token_file: Path | None) -> str:
    """The token as vorqi-ctl takes it: given, from a file only its owner may read, or from
    VORQI_TOKEN; empty for none."""
    if token is not None:
        return token.rstrip(" \t\r\n")
    if token_file is None:
        return os.environ.get(TOKEN_VARIABLE, "").rstrip(" \t\r\n")
    if os.stat(token_file).st_mode & (stat.S_IRWXG | stat.S_IRWXO):
        raise PermissionError(f"the token file {os.fspath(token_file)} may be read by others (chmod 600 it)")
    with open(token_file, encoding="utf-8") as file:
        text = file.read().rstrip(" \t\r\n")
    if not text:
        raise ValueError(f"no token in {os.fspath(token_file)}")
    return text


def _is_loopback(address: str) -> bool:
    host = address.rsplit(":", 1)[0].strip("[]")
    if host == "localhost":
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


def _is_extended(pipeline: vorqid_pipeline_pb2.ExtendedPipelineConfig) -> bool:
    """Whether a consumer is of a kind, or has a lag policy, that only vorqid's own schema has."""
    return any(
        consumer.WhichOneof("target") in ("zmq_push", "zmq_pub", "kafka")
        or consumer.lag_policy != vorqid_pipeline_pb2.LAG_POLICY_DEFAULT
        for stream in pipeline.streams
        for consumer in stream.consumers
    )


def _parse_pipeline(pipeline: Pipeline) -> vorqid_pipeline_pb2.ExtendedPipelineConfig:
    """A pipeline read with the wider schema, which takes every PipelineConfig unchanged."""
    if isinstance(pipeline, (daq_pb2.PipelineConfig, vorqid_pipeline_pb2.ExtendedPipelineConfig)):
        return vorqid_pipeline_pb2.ExtendedPipelineConfig.FromString(pipeline.SerializeToString())
    if isinstance(pipeline, Mapping):
        source, text = "the pipeline", json.dumps(pipeline)
    else:
        source = os.fspath(pipeline)
        with open(pipeline, encoding="utf-8") as file:
            text = file.read()
    try:
        return json_format.Parse(text, vorqid_pipeline_pb2.ExtendedPipelineConfig())
    except json_format.ParseError as error:
        raise ValueError(f"{source}: {error}") from None


class Client:
    """A connection to vorqid: a unix socket (the default, guarded by its mode and group) or
    HOST:PORT, with TLS when ``tls_ca`` names the certificates to trust (PEM).

    The token, where the daemon has one, is ``token``, else read from ``token_file`` (which only
    its owner may read), else from the environment variable VORQI_TOKEN; it is sent with every
    call, and never in the clear beyond this host. Every refusal of the daemon is raised as a
    VorqiError carrying its text. A Client is a context manager; close() ends the connection.
    """

    def __init__(
        self,
        address: str = DEFAULT_ADDRESS,
        *,
        token: str | None = None,
        token_file: Path | None = None,
        tls_ca: Path | None = None,
    ) -> None:
        secret = _load_token(token, token_file)
        unix = address.startswith("unix:")
        if secret and tls_ca is None and not unix and not _is_loopback(address):
            raise ValueError(f"a token is sent to {address} only with TLS (tls_ca)")
        if tls_ca is None:
            self._channel = grpc.insecure_channel(address)
        else:
            with open(tls_ca, "rb") as file:
                roots = file.read()
            self._channel = grpc.secure_channel(address, grpc.ssl_channel_credentials(root_certificates=roots))
        self._metadata = (("authorization", f"Bearer {secret}"),) if secret else ()
        self._daq = daq_pb2_grpc.DaqStub(self._channel)
        self._pipeline = vorqid_pipeline_pb2_grpc.PipelineStub(self._channel)
        self._status = vorqid_status_pb2_grpc.StatusStub(self._channel)

    def __enter__(self) -> Client:
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def close(self) -> None:
        """Ends the connection; a status iteration still going on raises VorqiError (CANCELLED)."""
        self._channel.close()

    def _call(self, name: str, method: Any, request: Any, timeout: float | None = CALL_TIMEOUT) -> Any:
        try:
            return method(request, timeout=timeout, metadata=self._metadata)
        except grpc.RpcError as error:
            raise VorqiError.from_rpc(name, error) from None

    def version(self) -> str:
        """The daemon's product and version, "vorqid 1.0.0"."""
        v = self._call("GetVersion", self._daq.GetVersion, common_pb2.Empty())
        return f"{v.product} {v.majr}.{v.minr}.{v.patch}"

    def configure(self, pipeline: Pipeline) -> None:
        """Configures the pipeline of the next runs.

        ``pipeline`` is a dict in the form of the pipeline file (protobuf's JSON form of a
        PipelineConfig, or of vorqid's ExtendedPipelineConfig for ZeroMQ and Kafka consumers and lag
        policies; field names in camelCase or snake_case), the path of such a file, or either
        message. One that does not fit the schema raises ValueError before anything is sent; one
        that the daemon refuses, a VorqiError that names the field.
        """
        extended = _parse_pipeline(pipeline)
        if _is_extended(extended):
            self._call("ConfigExtendedPipeline", self._pipeline.ConfigExtendedPipeline, extended)
        else:
            daq = daq_pb2.PipelineConfig.FromString(extended.SerializeToString())
            self._call("ConfigPipeline", self._daq.ConfigPipeline, daq)

    def start(self, run: int, seconds: int = 0) -> int:
        """Starts run number ``run``, for ``seconds`` (0: until stop()); the run's number."""
        started = self._call("Start", self._daq.Start, daq_pb2.RunProperties(run_no=run, daq_secs=seconds))
        return int(started.run_no)

    def is_running(self) -> bool:
        """Whether a run is going on or still draining."""
        return bool(self._call("IsRunning", self._daq.IsRunning, common_pb2.Empty()).value)

    def status(self) -> Status:
        """The status now: of the run going on or draining, else the last run's final status."""
        with closing(self._follow(follow=False, timeout=CALL_TIMEOUT)) as replies:
            for status in replies:
                return status
        raise VorqiError("GetRunStatus", grpc.StatusCode.UNKNOWN, "the status stream ended without a status")

    def statuses(self, until_end: bool = True) -> Iterator[Status]:
        """The status every second, as the daemon sends it.

        With ``until_end`` the iteration ends with the run's final status (the one that carries
        its verdict), which is the first one when no run is going on; without, it goes on until
        the caller leaves the loop. At the daemon's shutdown it raises VorqiError (UNAVAILABLE),
        after the final status.
        """
        with closing(self._follow(follow=True, timeout=None)) as replies:
            for status in replies:
                yield status
                if until_end and (status.ended or status.state == "none"):
                    return

    def _follow(self, follow: bool, timeout: float | None) -> Iterator[Status]:
        request = vorqid_status_pb2.RunStatusRequest(follow=follow)
        call = self._status.GetRunStatus(request, timeout=timeout, metadata=self._metadata)
        try:
            for reply in call:
                yield status_from_reply(reply)
        except grpc.RpcError as error:
            raise VorqiError.from_rpc("GetRunStatus", error) from None
        finally:
            call.cancel()

    def wait(self, timeout: float | None = None) -> Verdict:
        """Waits until the run ends (by its seconds, a full ring, a failure, another client's stop
        or the daemon's shutdown) and returns its verdict; at once when no run is going on (the
        last run's verdict). TimeoutError after ``timeout`` seconds, the run going on."""
        try:
            with closing(self._follow(follow=True, timeout=timeout)) as replies:
                for status in replies:
                    if status.state == "none":
                        break
                    if status.ended:
                        return verdict_of(status)
        except VorqiError as error:
            if error.code == grpc.StatusCode.DEADLINE_EXCEEDED:
                raise TimeoutError(f"the run did not end within {timeout} s") from None
            raise
        raise VorqiError("GetRunStatus", grpc.StatusCode.FAILED_PRECONDITION, "no run has been started")

    def insert_user_data(
        self, data: Any = None, *, status: int | None = None, stream: int = 0, content_id: int = 0
    ) -> bool:
        """Inserts a user-data frame into a stream's recording, at the stream's current offset.

        ``data`` is bytes (kept as they are) or anything json.dumps takes (a dict, a list, a
        number, a string); ``status`` sends a status number instead. True when the daemon took the
        frame; False when no run is going on or the stream's user-data file failed.
        """
        frame = daq_pb2.UserDataFrame(stream_idx=stream, content_id=content_id)
        if (data is None) == (status is None):
            raise ValueError("insert_user_data takes either data or a status")
        if status is not None:
            frame.status = status
        elif isinstance(data, (bytes, bytearray, memoryview)):
            frame.binary = bytes(data)
        else:
            frame.json = json.dumps(data)
        return bool(self._call("InsertUserData", self._daq.InsertUserData, frame).value)

    def stop(self) -> Verdict:
        """Stops the run, waits as long as its drain takes and returns its verdict; after a run
        that ended by itself, the verdict of that run."""
        self._call("Stop", self._daq.Stop, common_pb2.Empty(), timeout=None)
        final = self.status()
        if not final.ended:
            raise VorqiError(
                "GetRunStatus", grpc.StatusCode.ABORTED, f"run {final.run} began before the stopped run's verdict was read"
            )
        return verdict_of(final)


def connect(
    address: str = DEFAULT_ADDRESS,
    *,
    token: str | None = None,
    token_file: Path | None = None,
    tls_ca: Path | None = None,
) -> Client:
    """A Client of the vorqid at ``address`` (see Client)."""
    return Client(address, token=token, token_file=token_file, tls_ca=tls_ca)
