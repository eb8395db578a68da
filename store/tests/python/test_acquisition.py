"""The Acquisition class: opening, properties, misc data, raw events, length, indexing and
iteration, on directories written in the store's chunk format."""

import gzip
import os
import pathlib
import pickle
import shutil
import subprocess
import sys
import textwrap
import time

import pytest

import quillstore
from quillstore import Acquisition

from acq_writer import (BAD_EVENT, HALVERN_PARAMS, append_events, halvern_dict, halvern_event,
                        write_acquisition, write_chunk)


def raises(exc_type, message, call):
    with pytest.raises(exc_type) as info:
        call()
    assert type(info.value) is exc_type
    assert info.value.args == (message,)


# ---------------------------------------------------------------------------------------------
# Opening


def test_opening_refusals(tmp_path):
    os.mkdir(tmp_path / "empty")
    (tmp_path / "file").write_text("x")
    raises(FileNotFoundError, "Invalid path", lambda: Acquisition(str(tmp_path / "missing")))
    raises(FileNotFoundError, "Invalid path", lambda: Acquisition(str(tmp_path / "empty")))
    raises(FileNotFoundError, "Invalid path", lambda: Acquisition(str(tmp_path / "file")))

    # "metadata.yml" that cannot be read as text
    os.makedirs(tmp_path / "dir_meta" / "metadata.yml")
    raises(OSError, "Could not read acquisition: failed to read metadata", lambda: Acquisition(str(tmp_path / "dir_meta")))
    write_acquisition(tmp_path / "latin1", metadata="")
    (tmp_path / "latin1" / "metadata.yml").write_bytes(b"params: {model: caf\xe9}\n")
    raises(OSError, "Could not read acquisition: failed to read metadata", lambda: Acquisition(str(tmp_path / "latin1")))


def test_metadata_that_is_not_yaml_raises_the_yaml_readers_exception(tmp_path):
    import yaml

    path = write_acquisition(tmp_path / "a", metadata="params: [unclosed\n")
    with pytest.raises(yaml.YAMLError):
        Acquisition(path)


@pytest.mark.parametrize("text", [
    "registers: {}\n",
    "params: {model: x, channels: 1, windows: 1}\nregisters: {}\n",
    "params: {model: x, channels: -1, windows: 1, samples: 1}\nregisters: {}\n",
    "params: {model: x, channels: 1, windows: 1, samples: 1}\n",
    "- a list\n",
])
def test_yaml_that_is_not_metadata_raises_metadata_error(tmp_path, text):
    path = write_acquisition(tmp_path / "a", metadata=text)
    with pytest.raises(Exception) as info:
        Acquisition(path)
    assert type(info.value).__name__ == "MetadataError"
    assert str(info.value) == "Could not process metadata: failed to serialized"


def test_path_arguments(tmp_path, monkeypatch):
    path = write_acquisition(tmp_path / "run1", [[b"a"]])
    assert Acquisition(pathlib.Path(path)).path == path
    assert Acquisition(root=path).name == "run1"
    monkeypatch.chdir(tmp_path)
    assert Acquisition("run1/").path == "run1/"  # kept as given
    assert Acquisition("run1/").name == "run1"
    assert Acquisition("./run1/.").name == "run1"
    with pytest.raises(TypeError, match="root"):
        Acquisition(5)
    with pytest.raises(TypeError):
        Acquisition()
    with pytest.raises(TypeError):
        Acquisition(path, path)
    with pytest.raises(ValueError, match="null"):
        Acquisition("run1\0/ignored")


def test_properties(tmp_path, monkeypatch):
    path = write_acquisition(tmp_path / "run7", [[b"a", b"bc"], [b"d"], []], model="mavik", channels=4,
                             windows=2, samples=8, extra_key={"x": [1, 2]})
    acq = Acquisition(path)
    assert acq.is_valid is True
    assert acq.path == path and acq.name == "run7"
    assert acq.chunk_count == 3
    assert len(acq) == 3 and bool(acq)
    assert acq.metadata == {"params": {"model": "mavik", "channels": 4, "windows": 2, "samples": 8,
                                       "extra_key": {"x": [1, 2]}}, "registers": {}}
    assert acq.metadata is acq.metadata
    assert acq.params is acq.metadata["params"]

    # The metadata object is shared: edits are seen by later reads, never by parsing.
    del acq.metadata["params"]
    with pytest.raises(KeyError) as info:
        acq.params
    assert info.value.args == ("params",)
    with pytest.raises(Exception) as info:
        acq.parsed_event(0)
    assert str(info.value) != ""  # parsed with the captured params (model mavik), not a KeyError
    assert not isinstance(info.value, KeyError)

    # Moving the directory away is seen at once; what the object holds still answers.
    shutil.move(path, tmp_path / "elsewhere")
    assert acq.is_valid is False
    assert len(acq) == 0 and acq.chunk_count == 0 and not acq
    assert acq.pedestals_calibration is None
    raises(IndexError, "Index out of bounds", lambda: acq.raw_event(0))
    assert acq.name == "run7" and acq.path == path


def test_name_of_a_path_without_one(tmp_path, monkeypatch):
    write_acquisition(tmp_path / "a")
    os.mkdir(tmp_path / "a" / "sub")
    monkeypatch.chdir(tmp_path / "a")
    for path in (".", "sub/..", "./sub/.."):
        acq = Acquisition(path)
        assert acq.path == path
        with pytest.raises(ValueError):
            acq.name
    assert Acquisition("../a").name == "a"


def test_no_chunks(tmp_path):
    acq = Acquisition(write_acquisition(tmp_path / "a"))
    assert len(acq) == 0 and acq.chunk_count == 0 and not acq
    assert list(acq) == [] and acq[:] == []


def test_counting_stops_at_the_first_missing_chunk(tmp_path):
    path = write_acquisition(tmp_path / "a", [[b"a"], [b"b", b"c"], [b"d"]])
    os.remove(os.path.join(path, "1.idx"))
    acq = Acquisition(path)
    assert len(acq) == 1 and acq.chunk_count == 1
    raises(IndexError, "Index out of bounds", lambda: acq.raw_event(1))


@pytest.mark.parametrize("ext", ["idx", "bin"])
def test_a_chunk_file_that_is_not_a_regular_file_is_an_invalid_path(tmp_path, ext):
    path = write_acquisition(tmp_path / "a", [[b"a"], [b"b", b"c"], [b"d"]])
    kept = Acquisition(path)
    for _ in range(2):  # watched from its third call
        assert [kept.raw_event(i)["rawdata"] for i in range(4)] == [b"a", b"b", b"c", b"d"]
    os.rename(os.path.join(path, f"1.{ext}"), tmp_path / "moved")
    os.mkdir(os.path.join(path, f"1.{ext}"))
    for acq in (kept, Acquisition(path)):
        assert acq.chunk_count == 3
        assert acq.raw_event(0)["rawdata"] == b"a"
        raises(FileNotFoundError, "Invalid path", lambda: acq.raw_event(1))
        if ext == "idx":  # no event count for chunk 1, so none for the acquisition
            raises(FileNotFoundError, "Invalid path", lambda: len(acq))
            raises(FileNotFoundError, "Invalid path", lambda: acq.raw_event(3))
        else:
            assert len(acq) == 4
            assert acq.raw_event(3)["rawdata"] == b"d"


# ---------------------------------------------------------------------------------------------
# Misc data


@pytest.mark.parametrize("prop,file_name", [
    ("readout_metadata", "readout_metadata"),
    ("pedestals_calibration", "pedestals_calibration"),
    ("adc_to_mv_calibration", "adc2mv_calibration"),
    ("timing_calibration", "timing_calibration"),
])
def test_misc_data_properties(tmp_path, prop, file_name):
    path = write_acquisition(tmp_path / "a")
    acq = Acquisition(path)
    target = os.path.join(path, file_name)
    assert getattr(acq, prop) is None  # missing

    value = {"data": [[1.5, 2.5], [3.0]], "name": "cal", "n": 3}
    with open(target, "wb") as out:
        out.write(gzip.compress(pickle.dumps(value, protocol=4)))
    assert getattr(acq, prop) == value
    assert getattr(acq, prop) is not getattr(acq, prop)  # read afresh every time

    open(target, "wb").close()  # empty: nothing to unpickle
    with pytest.raises(EOFError):
        getattr(acq, prop)

    with open(target, "wb") as out:
        out.write(pickle.dumps(value))  # not gzip
    with pytest.raises(gzip.BadGzipFile):
        getattr(acq, prop)

    os.remove(target)
    os.mkdir(target)  # unreadable as a file
    with pytest.raises(OSError) as info:
        getattr(acq, prop)
    assert type(info.value) is OSError
    assert str(info.value).startswith("Could not read acquisition: ")


# ---------------------------------------------------------------------------------------------
# Raw events


def test_raw_events_across_chunks(tmp_path):
    chunks = [[b"e0", b""], [b"e2-longer"], [], [bytes(range(256))]]
    acq = Acquisition(write_acquisition(tmp_path / "a", chunks))
    events = [e for chunk in chunks for e in chunk]
    assert len(acq) == len(events)
    for i, expected in enumerate(events):
        got = acq.raw_event(i)
        assert list(got) == ["rawdata", "pkg_num", "event_num"]
        assert got == {"rawdata": expected, "pkg_num": i, "event_num": i}
        assert type(got["rawdata"]) is bytes
    assert acq.raw_event(index=2)["rawdata"] == b"e2-longer"
    assert acq.raw_event(True)["pkg_num"] == 1


@pytest.mark.parametrize("index,exc_type", [
    (-1, OverflowError),
    (-(2 ** 70), OverflowError),
    (2 ** 64, OverflowError),
    (1.0, TypeError),
    ("0", TypeError),
    (None, TypeError),
])
def test_raw_event_refuses_indices_that_are_not_unsigned(tmp_path, index, exc_type):
    acq = Acquisition(write_acquisition(tmp_path / "a", [[b"x"]]))
    for method in (acq.raw_event, acq.parsed_event):
        with pytest.raises(exc_type) as info:
            method(index)
        if exc_type is TypeError:
            assert "index" in str(info.value)


def test_raw_event_past_the_end(tmp_path):
    acq = Acquisition(write_acquisition(tmp_path / "a", [[b"x"] * 3]))
    for index in (3, 2 ** 32, 2 ** 63, 2 ** 64 - 1):
        raises(IndexError, "Index out of bounds", lambda: acq.raw_event(index))
    with pytest.raises(TypeError):
        acq.raw_event()
    with pytest.raises(TypeError):
        acq.raw_event(0, 1)
    with pytest.raises(TypeError):
        acq.raw_event(position=0)


def test_an_index_entry_past_the_bin_is_out_of_bounds(tmp_path):
    path = write_acquisition(tmp_path / "a", [[b"abcd", b"efgh"]])
    with open(os.path.join(path, "0.bin"), "r+b") as f:
        f.truncate(6)  # the second event now ends past the file
    acq = Acquisition(path)
    assert acq.raw_event(0)["rawdata"] == b"abcd"
    raises(IndexError, "Index out of bounds", lambda: acq.raw_event(1))


# ---------------------------------------------------------------------------------------------
# Files changed between calls

# Linux's clock that stamps file changes (the time module names no constant for it).
CLOCK_REALTIME_COARSE = 5


def wait_until_settled(path):
    """Waits until a handle relies on the chunk files it keeps open in `path`: once the
    directory's change time lies 10 ms back (2 s for whole-second stamps)."""
    ctime = os.stat(path).st_ctime_ns
    grain = 2_000_000_000 if ctime % 1_000_000_000 == 0 else 10_000_000
    while time.clock_gettime_ns(CLOCK_REALTIME_COARSE) - ctime <= grain:
        time.sleep(0.001)


def replace_chunk_by_rename(path, n, events, scratch):
    os.makedirs(scratch)
    write_chunk(scratch, 0, events)
    for ext in ("bin", "idx"):
        os.replace(os.path.join(scratch, f"0.{ext}"), os.path.join(path, f"{n}.{ext}"))


def other_acquisition_in_its_place(path, tmp_path):
    os.rename(path, tmp_path / "moved")
    write_acquisition(path, [[halvern_event(k) for k in (30, 31)]], **HALVERN_PARAMS)


# (change made to an acquisition of chunks [events 0-2] and [events 3-4], event count after)
CHANGES = {
    "chunk 0 rewritten in place with 1 event": (lambda p, t: write_chunk(p, 0, [halvern_event(10)]), 3),
    "chunk 0 rewritten in place with 4 events":
        (lambda p, t: write_chunk(p, 0, [halvern_event(k) for k in range(10, 14)]), 6),
    "chunk 0 replaced by rename": (lambda p, t: replace_chunk_by_rename(p, 0, [halvern_event(10)], t / "s"), 3),
    "chunk 0's index cut to 1 entry": (lambda p, t: os.truncate(os.path.join(p, "0.idx"), 8), 3),
    "chunk 0 grown": (lambda p, t: append_events(p, 0, [halvern_event(10)]), 6),
    "last chunk grown": (lambda p, t: append_events(p, 1, [halvern_event(10), halvern_event(11)]), 7),
    "last chunk deleted": (lambda p, t: [os.remove(os.path.join(p, f"1.{e}")) for e in ("bin", "idx")], 3),
    "chunk added": (lambda p, t: write_chunk(p, 2, [halvern_event(20)]), 6),
    "directory renamed": (lambda p, t: os.rename(p, t / "moved"), 0),
    "directory replaced by another acquisition": (other_acquisition_in_its_place, 2),
}


def test_reading_a_growing_acquisition_starts_no_thread(tmp_path):
    """The library runs in the calling thread alone, also for a handle that follows a live run
    (watched from its third read): the threads of a fresh interpreter, counted in
    /proc/self/task, stay one."""
    path = write_acquisition(tmp_path / "a", [[bytes([0])]])
    script = textwrap.dedent("""
        import os
        import sys

        sys.path.insert(0, here)
        from acq_writer import append_events, write_chunk

        def threads():
            return len(os.listdir("/proc/self/task"))

        counts = [threads()]
        import quillstore

        acq = quillstore.Acquisition(path)
        for k in range(1, 2001):
            if k == 1000:
                write_chunk(path, 1, [])
            append_events(path, 0 if k < 1000 else 1, [bytes([k % 256])])
            assert len(acq) == k + 1
            assert acq.raw_event(k)["rawdata"] == bytes([k % 256])
        counts.append(threads())
        print(counts)
    """)
    done = subprocess.run([sys.executable, "-c", f"here = {os.path.dirname(__file__)!r}\npath = {path!r}\n" + script],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "[1, 1]"


@pytest.mark.parametrize("change", CHANGES)
def test_a_handle_answers_as_a_new_one_after_the_files_change(tmp_path, halvern_parses, change):
    path = write_acquisition(tmp_path / "a", [[halvern_event(k) for k in range(3)],
                                              [halvern_event(k) for k in range(3, 5)]], **HALVERN_PARAMS)
    wait_until_settled(path)
    old = Acquisition(path)
    assert [old.raw_event(i)["rawdata"] for i in range(5)] == [halvern_event(k) for k in range(5)]
    assert old[0:5] == [halvern_dict(k) for k in range(5)]

    make_change, count = CHANGES[change]
    make_change(path, tmp_path)

    def answers(acq):
        out = []
        for i in range(max(5, count) + 1):
            try:
                out.append((acq.raw_event(i)["rawdata"], acq[i]))
            except IndexError as e:
                out.append(str(e))
        return len(acq), acq.chunk_count, out

    assert len(old) == count
    if os.path.isdir(path):
        assert answers(old) == answers(Acquisition(path))
    else:  # no directory for a new handle to open: no events
        assert answers(old) == (0, 0, ["Index out of bounds"] * 6)


# ---------------------------------------------------------------------------------------------
# Subscripts


@pytest.fixture
def five(tmp_path):
    """An acquisition of 5 halvern events over 2 chunks."""
    events = [halvern_event(k) for k in range(5)]
    return Acquisition(write_acquisition(tmp_path / "five", [events[:3], events[3:]], **HALVERN_PARAMS))


# (key, Python exception type, message): refused whatever the parsers do
SUBSCRIPT_ERRORS = [
    (5, IndexError, "Index out of bounds"),
    (2 ** 63 - 1, IndexError, "Index out of bounds"),
    (-1, IndexError, "index out of bounds"),
    (-5, IndexError, "index out of bounds"),
    (-(2 ** 63), IndexError, "index out of bounds"),
    (2 ** 63, TypeError, "index must be an int or a slice"),
    (2 ** 70, TypeError, "index must be an int or a slice"),
    (-(2 ** 63) - 1, TypeError, "index must be an int or a slice"),
    ("0", TypeError, "index must be an int or a slice"),
    (1.0, TypeError, "index must be an int or a slice"),
    (None, TypeError, "index must be an int or a slice"),
    ((0, 1), TypeError, "index must be an int or a slice"),
    (slice(None, None, -1), IndexError, "index out of bounds"),
    (slice(4, 0, -1), IndexError, "index out of bounds"),
    (slice(None, None, -(2 ** 70)), IndexError, "index out of bounds"),
]


@pytest.mark.parametrize("key,exc_type,message", SUBSCRIPT_ERRORS)
def test_subscript_refusals(five, key, exc_type, message):
    raises(exc_type, message, lambda: five[key])


def test_slice_unpacking_errors_are_the_interpreters(five):
    with pytest.raises(ValueError):
        five[::0]
    with pytest.raises(TypeError):
        five["a":]
    with pytest.raises(TypeError):
        five[:1.5]


@pytest.mark.parametrize("key,expected", [
    (0, 0), (4, 4), (True, 1), (False, 0),
])
def test_integer_subscripts(five, halvern_parses, key, expected):
    assert five[key] == halvern_dict(expected)
    assert list(five[key]) == ["data", "window_labels", "time", "timing"]


# (slice, the event numbers it selects out of 5)
SLICES = [
    (slice(1, 3), [1, 2]),
    (slice(-2, None), [3, 4]),
    (slice(None, None), [0, 1, 2, 3, 4]),
    (slice(3, 1), []),
    (slice(10, None), []),
    (slice(5, 5), []),
    (slice(None, None, 2), [0, 2, 4]),
    (slice(1, None, 3), [1, 4]),
    (slice(None, None, 5), [0]),
    (slice(None, None, 2 ** 63 - 1), [0]),
    (slice(None, None, 2 ** 70), [0]),
    (slice(-100, 2), [0, 1]),
    # bounds far beyond 32 bits are clipped in 64 bits
    (slice(2 ** 31, None), []),
    (slice(2 ** 32, 2 ** 32 + 2), []),
    (slice(-(2 ** 32), 2), [0, 1]),
    (slice(None, 2 ** 32 + 1), [0, 1, 2, 3, 4]),
    (slice(None, 2 ** 70), [0, 1, 2, 3, 4]),
    (slice(-(2 ** 70), -(2 ** 31)), []),
    (slice(3, 2 ** 64 + 4), [3, 4]),
]


@pytest.mark.parametrize("key,numbers", SLICES)
def test_slices(five, halvern_parses, key, numbers):
    assert five[key] == [halvern_dict(k) for k in numbers]


def test_empty_slices_need_no_parser(five):
    for key in (slice(3, 1), slice(10, None), slice(2 ** 32, None), slice(0, 0)):
        assert five[key] == []


def test_a_slice_fails_at_its_first_bad_event(tmp_path, halvern_parses):
    events = [halvern_event(0), halvern_event(1), BAD_EVENT, halvern_event(3), halvern_event(4)]
    acq = Acquisition(write_acquisition(tmp_path / "a", [events], **HALVERN_PARAMS))
    with pytest.raises(Exception) as info:
        acq[0:5]
    assert type(info.value).__name__ == "ParsingError"
    assert str(info.value) == "Failed to parse event: unexpected length of data"
    assert acq[3:5] == [halvern_dict(3), halvern_dict(4)]
    assert list(acq) == [halvern_dict(0), halvern_dict(1)]


def test_parsed_event_and_subscript_agree(five, halvern_parses):
    for i in range(5):
        assert five.parsed_event(i) == five[i] == halvern_dict(i)
    raises(IndexError, "Index out of bounds", lambda: five.parsed_event(5))


# ---------------------------------------------------------------------------------------------
# Iteration


def test_iterators(tmp_path, halvern_parses):
    path = write_acquisition(tmp_path / "a", [[halvern_event(k) for k in range(3)]], **HALVERN_PARAMS)
    acq = Acquisition(path)
    first, second = iter(acq), iter(acq)
    assert first is not second and iter(first) is first
    assert type(first).__name__ == "IterEvents"
    assert next(first) == halvern_dict(0)
    assert next(first) == halvern_dict(1)
    assert next(second) == halvern_dict(0)  # independent
    assert list(first) == [halvern_dict(2)]
    with pytest.raises(StopIteration):
        next(first)

    # The writer goes on: the stopped iterator yields the new events, in a new chunk too.
    append_events(path, 0, [halvern_event(3)])
    write_chunk(path, 1, [halvern_event(4)])
    assert list(first) == [halvern_dict(3), halvern_dict(4)]
    assert list(second) == [halvern_dict(k) for k in range(1, 5)]
    assert [e["window_labels"][5] for e in acq] == [[k] for k in range(5)]

    # A bad event ends iteration and is tried again on the next call.
    third = iter(acq)
    append_events(path, 1, [BAD_EVENT])
    assert len(list(third)) == 5
    assert list(third) == []


def test_iterator_type_can_be_built_on_an_acquisition_only(tmp_path, halvern_parses):
    acq = Acquisition(write_acquisition(tmp_path / "a", [[halvern_event(7)]], **HALVERN_PARAMS))
    IterEvents = type(iter(acq))
    assert list(IterEvents(acq)) == [halvern_dict(7)]
    assert list(IterEvents(acq=acq)) == [halvern_dict(7)]
    with pytest.raises(TypeError, match="acq"):
        IterEvents("not an acquisition")


def test_iteration_ends_quietly_when_nothing_parses(tmp_path):
    acq = Acquisition(write_acquisition(tmp_path / "a", [[b"\x00\x01"]], model="unknown"))
    assert list(acq) == []
    it = iter(acq)
    with pytest.raises(StopIteration):
        next(it)


def test_iteration_outlives_the_acquisition_object(tmp_path, halvern_parses):
    path = write_acquisition(tmp_path / "a", [[halvern_event(1), halvern_event(2)]], **HALVERN_PARAMS)
    it = iter(Acquisition(path))
    assert list(it) == [halvern_dict(1), halvern_dict(2)]


def test_reference_cycles_through_the_metadata_are_collected(tmp_path):
    import gc
    import weakref

    acq = Acquisition(write_acquisition(tmp_path / "a", [[b"x"]]))
    marker = type("Marker", (), {})()
    acq.metadata["self"] = acq
    acq.metadata["marker"] = marker
    it = iter(acq)
    acq.metadata["it"] = it
    alive = weakref.ref(marker)
    del acq, it, marker
    gc.collect()
    assert alive() is None


# ---------------------------------------------------------------------------------------------
# Beyond 2^31 events


@pytest.fixture
def huge(tmp_path):
    """An acquisition of 2^31 + 3 events: a sparse index whose first entries are all (0, 0)
    (empty events) and whose last three point at halvern events 0, 1 and 2."""
    import struct

    path = write_acquisition(tmp_path / "huge", **HALVERN_PARAMS)
    events = [halvern_event(k) for k in range(3)]
    with open(os.path.join(path, "0.bin"), "wb") as out:
        out.write(b"".join(events))
    count = 2 ** 31 + 3
    with open(os.path.join(path, "0.idx"), "wb") as out:
        out.truncate((count - 3) * 8)
        out.seek((count - 3) * 8)
        offset = 0
        for event in events:
            out.write(struct.pack("<II", offset, len(event)))
            offset += len(event)
    return Acquisition(path)


def test_counts_and_bounds_beyond_32_bits(huge):
    n = 2 ** 31 + 3
    assert len(huge) == n
    assert huge.raw_event(n - 1)["rawdata"] == halvern_event(2)
    assert huge.raw_event(n - 4)["rawdata"] == b""
    raises(IndexError, "Index out of bounds", lambda: huge.raw_event(n))
    for key in (slice(n, None), slice(2 ** 32, None), slice(n - 1, n - 1), slice(-1, -2)):
        assert huge[key] == []


def test_slices_beyond_32_bits(huge, halvern_parses):
    n = 2 ** 31 + 3
    assert huge[-2:] == [halvern_dict(1), halvern_dict(2)]
    assert huge[n - 3:n + 10] == [halvern_dict(k) for k in range(3)]
    assert huge[-3::2] == [halvern_dict(0), halvern_dict(2)]
    assert huge[2 ** 31:2 ** 31 + 2] == [halvern_dict(0), halvern_dict(1)]
    assert huge[n - 1] == halvern_dict(2)


def test_parameters_too_large_to_hold_are_parsing_errors(tmp_path, halvern_parses):
    params = dict(HALVERN_PARAMS, channels=10 ** 12)
    acq = Acquisition(write_acquisition(tmp_path / "a", [[halvern_event(0)]], **params))
    with pytest.raises(Exception) as info:
        acq.parsed_event(0)
    assert type(info.value).__name__ == "ParsingError"
    assert str(info.value) == "Failed to parse event: provided parameters are invalid"
    assert list(acq) == []
