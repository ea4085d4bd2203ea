"""Reading a user-data file back: each kind of frame decoded, and lines that are no frame refused
with the file and the line."""

from __future__ import annotations

import pytest

import vorqi

GOOD = (
    '{"offset":0,"frame":{"stream_idx":1,"content_id":2,"json":"{\\"a\\": [1, \\"\\\\u003cb\\\\u003e\\"]}"}}\n'
    '{"offset":10,"frame":{"stream_idx":1,"content_id":3,"binary":"AAE="}}\n'
    '{"offset":20,"frame":{"stream_idx":1,"content_id":4,"status":0}}\n'
)


def test_each_kind_of_frame_is_read_back_as_inserted(tmp_path):
    path = tmp_path / "rec_s1.userdata.jsonl"
    path.write_text(GOOD, encoding="utf-8")
    assert vorqi.read_user_data(path) == [
        vorqi.UserData(0, 1, 2, {"a": [1, "<b>"]}),
        vorqi.UserData(10, 1, 3, b"\x00\x01"),
        vorqi.UserData(20, 1, 4, None, status=0),
    ]


@pytest.mark.parametrize(
    "line",
    [
        "earlier run",
        '{"offset":0}',
        '{"offset":0,"frame":{"stream_idx":0,"content_id":0,"json":"{open"}}',
        '{"offset":0,"frame":{"stream_idx":0,"content_id":0,"binary":"not base64!"}}',
        '{"offset":0,"frame":{"stream_idx":0,"content_id":0}}',
    ],
)
def test_a_line_that_is_no_frame_is_refused_with_its_place(tmp_path, line):
    path = tmp_path / "bad.userdata.jsonl"
    path.write_text(GOOD + line + "\n", encoding="utf-8")
    with pytest.raises(ValueError, match=rf"bad\.userdata\.jsonl:4: not a user-data frame"):
        vorqi.read_user_data(path)
