"""The one exception that the client raises for what vorqid refused or could not do."""

from __future__ import annotations

import grpc


class VorqiError(Exception):
    """A call that vorqid refused, or that did not reach it.

    ``text`` is the daemon's own message, unchanged (``"no pipeline is configured"``,
    ``"streams[0].receiver.xgbeAddress.port: ..."``); ``code`` is the call's gRPC status code and
    ``call`` the name of the call that failed.
    """

    def __init__(self, call: str, code: grpc.StatusCode, text: str) -> None:
        super().__init__(f"{call}: {text} ({code.name})")
        self.call = call
        self.code = code
        self.text = text

    @classmethod
    def from_rpc(cls, call: str, error: grpc.RpcError) -> VorqiError:
        # Every error that a grpc call raises is also a grpc.Call, which carries the code and text.
        return cls(call, error.code(), error.details() or "")
