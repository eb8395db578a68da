"""Parsed events of every board model through Acquisition.parsed_event: the dict's shape and
values for a small event of each layout, and the parser's failures as ParsingError texts."""

import pytest

import quillstore
from acq_writer import write_acquisition


def words(*values):
    return b"".join(v.to_bytes(2, "big") for v in values)


STOP_S = 0xFA5A


def sondrel_package(channel, t_high, t_low, label, samples, length=37):
    body = [channel, t_high, t_low, label, *samples]
    return body + [0] * (length - 1 - len(body)) + [STOP_S]


# Each row: model, params, the event's words, and its dict.
PIRELL_WORDS = [
    0x1111, 0x2222, 0x3333,
    # rows of 1 + 2 words: header (channel << 9 | label << 1), samples << 1
    (1 << 9) | (4 << 1), 1 << 1, 2 << 1,
    (0 << 9) | (4 << 1), 11 << 1, 12 << 1,
    (1 << 9) | (5 << 1), 21 << 1, 22 << 1,
    (0 << 9) | (5 << 1), 31 << 1, 32 << 1,
    0x4444,
]
# The channel list of the first rows is [0, 1]: channel 0 takes rows 0 and 2, channel 1 rows
# 1 and 3, whatever their headers say.
PIRELL_DICT = {
    "data": [[1.0, 2.0, 21.0, 22.0], [11.0, 12.0, 31.0, 32.0], []],
    "window_labels": [[4, 5], [4, 5], []],
    "time": [[0, 1, 2, 3], [0, 1, 2, 3], []],
    "timing": None,
}
HALVERN_WORDS = [0x1000, 0, 0, 0x0209, 0xF001, 0x0002, 0xFFFF]  # chip 1, field 2 -> channel 6
HALVERN_DICT = {
    "data": [[], [], [], [], [], [], [1.0, 2.0], []],
    "window_labels": [[], [], [], [], [], [], [9], []],
    "time": [[], [], [], [], [], [], [0, 1], []],
    "timing": None,
}
CASES = [
    (
        "lumetv3",
        {"channels": 2, "windows": 8, "samples": 2},
        # 3 words, one window of 2 blocks (channel << 10 | label << 1, samples << 1) and its
        # window word, 1 trailing word: 22 bytes resolve to 2 channels, 1 window.
        [0, 0, 0, (0 << 10) | (3 << 1), 5 << 1, 6 << 1, (1 << 10) | (3 << 1), 0x1FFF, 0x2001, 0x0ABC, 0xFFFF],
        {"data": [[5.0, 6.0], [4095.0, 0.0]], "window_labels": [[3], [3]], "time": [[0, 1], [0, 1]], "timing": None},
    ),
    ("pirellv3", {"channels": 3, "windows": 256, "samples": 2}, PIRELL_WORDS, PIRELL_DICT),
    ("brevanv2", {"channels": 3, "windows": 256, "samples": 2}, PIRELL_WORDS, PIRELL_DICT),
    ("halvern_brevan", {"channels": 8, "windows": 256, "samples": 2}, HALVERN_WORDS, HALVERN_DICT),
    ("halvern_pirell", {"channels": 8, "windows": 256, "samples": 2}, HALVERN_WORDS, HALVERN_DICT),
    (
        "mavik",
        {"channels": 4, "windows": 8, "samples": 1},
        # 7 header words (packet 0), 4 blocks (label, channel, sample), 2 trailing words.
        [0, 1, 2, 3, 4, 5, 6, 2, 3, 100, 2, 1, 101, 7, 0, 102, 2, 2, 0xFFFF, 9, 9],
        {
            "data": [[102.0], [101.0], [65535.0], [100.0]],
            "window_labels": [[7], [2], [2], [2]],
            "time": [[0], [0], [0], [0]],
            "timing": None,
        },
    ),
    (
        "sondrelv1_evalr2",
        {"channels": 2, "windows": 8, "samples": 2},
        sondrel_package(1, 0xF001, 0x0002, 6, [300, 301]) + sondrel_package(0, 0, 3, 5, [7, 8]),
        # One reference label (5) for both channels; timing = high 12 bits << 12 | low 12 bits.
        {
            "data": [[7.0, 8.0], [300.0, 301.0]],
            "window_labels": [[5], [6]],
            "time": [[0, 1], [2, 3]],
            "timing": [[3], [4098]],
        },
    ),
]


def parsing_error_text(excinfo):
    assert f"{excinfo.type.__module__}.{excinfo.type.__name__}" == "acquisition.ParsingError"
    return excinfo.value.args[0]


@pytest.mark.parametrize("model,params,event,expected", CASES, ids=[c[0] for c in CASES])
def test_parsed_event_of_each_model(tmp_path, model, params, event, expected):
    good = words(*event)
    path = write_acquisition(tmp_path / "acq", chunks=[[good, good + b"\x00", good]], model=model, **params)
    acq = quillstore.Acquisition(path)
    parsed = acq.parsed_event(0)
    assert list(parsed) == ["data", "window_labels", "time", "timing"]
    assert parsed == expected
    assert all(type(v) is float for channel in parsed["data"] for v in channel)
    assert all(type(v) is int for key in ("window_labels", "time") for channel in parsed[key] for v in channel)
    assert acq.parsed_event(2) == expected
    with pytest.raises(Exception) as excinfo:
        acq.parsed_event(1)
    assert parsing_error_text(excinfo) == "Failed to parse event: unexpected length of data"


@pytest.mark.parametrize(
    "model,params,event,text",
    [
        ("lumetv3", {"channels": 1, "windows": 8, "samples": 2},
         [0, 0, 0, (1 << 10) | (3 << 1), 5, 6, 0, 0xFFFF], "invalid channel number"),
        ("pirellv3", {"channels": 2, "windows": 8, "samples": 1}, [0, 0, 0, 0x0600, 1, 0], "invalid channel number"),
        ("halvern_pirell", {"channels": 8, "windows": 8, "samples": 1},
         [0x2000, 0, 0, 0x0001, 1, 0xFFFF], "invalid channel number"),
        ("mavik", {"channels": 4, "windows": 8, "samples": 1},
         [1, 0, 0, 0, 0, 0, 0] + [0, 0, 1] * 4 + [0, 0], "invalid channel number"),
        ("sondrelv1_evalr2", {"channels": 2, "windows": 8, "samples": 2},
         sondrel_package(2, 0, 0, 1, [1, 2]), "invalid channel number"),
        ("sondrelv1_evalr2", {"channels": 2, "windows": 8, "samples": 2}, [], "required data missing when parsing"),
        ("halvern_brevan", {"channels": 8, "windows": 8, "samples": 1, "num_chips": 0},
         [0x1000, 0, 0, 0x0001, 1, 0xFFFF], "provided parameters are invalid"),
        ("mavik", {"channels": 4, "windows": 8, "samples": 0, "n_window_headers": 0},
         [0] * 30, "provided parameters are invalid"),
    ],
)
def test_parser_failures_raise_parsing_error(tmp_path, model, params, event, text):
    path = write_acquisition(tmp_path / "acq", chunks=[[words(*event)]], model=model, **params)
    with pytest.raises(Exception) as excinfo:
        quillstore.Acquisition(path).parsed_event(0)
    assert parsing_error_text(excinfo) == "Failed to parse event: " + text
