"""A recording's user data, read back as it was inserted."""

from __future__ import annotations

import base64
import json
import os
from dataclasses import dataclass
from typing import Any, Union

Path = Union[str, os.PathLike]


@dataclass(frozen=True)
class UserData:
    """One frame of a recording's user-data file.

    ``offset`` is the stream's byte offset at which the frame arrived. ``data`` is what was
    inserted: the JSON value, decoded (what ``insert_user_data`` was given, or what ``vorqi-ctl
    userdata`` read), bytes for a binary frame, None for a status frame, whose number is
    ``status``.
    """

    offset: int
    stream: int
    content_id: int
    data: Any
    status: int | None = None


def read_user_data(path: Path) -> list[UserData]:
    """The frames of a user-data file (``<prefix>_s0.userdata.jsonl``), in their order.

    Each line holds ``{"offset": N, "frame": {...}}``, the frame in protobuf's JSON form, where the
    inserted JSON is the string of its ``json`` field and binary data is base64: both are decoded
    here. A line that is not such a frame raises ValueError naming the file and the line.
    """
    frames = []
    with open(path, encoding="utf-8") as file:
        for number, line in enumerate(file, 1):
            try:
                record = json.loads(line)
                frame = record["frame"]
                status = None
                if "json" in frame:
                    data = json.loads(frame["json"])
                elif "binary" in frame:
                    data = base64.b64decode(frame["binary"], validate=True)
                else:
                    data, status = None, int(frame["status"])
                frames.append(
                    UserData(int(record["offset"]), int(frame["stream_idx"]), int(frame["content_id"]), data, status)
                )
            except (ValueError, KeyError, TypeError) as error:
                raise ValueError(f"{os.fspath(path)}:{number}: not a user-data frame ({error})") from None
    return frames
