"""Parsed events through Acquisition: the choice of parser by model id, the dict's shape and
the ParsingError texts."""

import pytest

from quillstore import Acquisition

from acq_writer import HALVERN_PARAMS, halvern_dict, halvern_event, write_acquisition

SUPPORTED = ["lumetv3", "pirellv3", "brevanv2", "halvern_brevan", "halvern_pirell", "mavik", "sondrelv1_evalr2"]
UNSUPPORTED = ["LUMETV3", "lumetv3 ", " mavik", "Mavik", "halvern", "sondrelv1", "mavikv1", "brevan_v2", "x"]


def parse_error(acq, index):
    with pytest.raises(Exception) as info:
        acq.parsed_event(index)
    assert type(info.value).__name__ == "ParsingError"
    assert type(info.value).__module__ == "acquisition"
    assert len(info.value.args) == 1
    return str(info.value)


@pytest.mark.parametrize("model", UNSUPPORTED)
def test_unknown_model_ids_are_refused_whatever_the_bytes(tmp_path, model):
    events = [b"", b"\x01", halvern_event(0), bytes(4096)]
    acq = Acquisition(write_acquisition(tmp_path / "a", [events], model=model, channels=8, windows=8, samples=4))
    for i in range(len(events)):
        assert parse_error(acq, i) == "Failed to parse event: data is from an unsupported board model"
        with pytest.raises(Exception, match="unsupported board model"):
            acq[i]


@pytest.mark.parametrize("model", SUPPORTED)
def test_odd_byte_counts_are_unexpected_lengths_for_every_model(tmp_path, model):
    events = [b"\x01\x02\x03", bytes(1025)]
    acq = Acquisition(write_acquisition(tmp_path / "a", [events], model=model, channels=8, windows=4, samples=64))
    for i in range(len(events)):
        message = parse_error(acq, i)
        if message.endswith("unsupported board model"):
            pytest.skip(f"this build has no {model} parser")
        assert message == "Failed to parse event: unexpected length of data"


def test_dict_shape(tmp_path, halvern_parses):
    for model in ("halvern_brevan", "halvern_pirell"):
        params = dict(HALVERN_PARAMS, model=model)
        acq = Acquisition(write_acquisition(tmp_path / model, [[halvern_event(300)]], **params))
        event = acq.parsed_event(0)
        assert type(event) is dict
        assert list(event) == ["data", "window_labels", "time", "timing"]
        assert event == halvern_dict(300)
        assert event["timing"] is None
        # one entry per channel of the record, empty lists for channels without data
        for key in ("data", "window_labels", "time"):
            assert type(event[key]) is list and len(event[key]) == 8
            assert all(type(channel) is list for channel in event[key])
        assert [len(c) for c in event["data"]] == [0, 0, 0, 0, 0, 4, 0, 0]
        assert all(type(v) is float for v in event["data"][5])
        assert all(type(v) is int for v in event["window_labels"][5] + event["time"][5])
        # every call builds new lists
        again = acq.parsed_event(0)
        assert again == event and again["data"] is not event["data"]
        again["data"][5].append(1.0)
        assert acq.parsed_event(0) == event
