"""export_csv: files of 1000 requested indices, pedestal correction, and strict arguments."""
import gzip
import os
import pathlib
import pickle

import pytest

import acq_writer
import quillstore

HEADER = "acq_num,evt_num,windnum_ch5,data_ch5,time_ch5\n"


def halvern_acquisition(directory, count, **extra):
    params = dict(acq_writer.HALVERN_PARAMS, **extra)
    path = acq_writer.write_acquisition(directory, [[acq_writer.halvern_event(k) for k in range(count)]], **params)
    return quillstore.Acquisition(path)


def block(evt_num, k, pedestal=(0, 0, 0, 0)):
    """The rows of halvern_event(k) as the evt_num-th event of a file."""
    return "".join(f"0,{evt_num},{k % 256},{(k + i) - pedestal[i]:g},{i}\n" for i in range(4))


def store_pedestals(acq_dir, value):
    with open(os.path.join(acq_dir, "pedestals_calibration"), "wb") as f:
        f.write(gzip.compress(pickle.dumps(value)))


def export_error(call):
    with pytest.raises(Exception) as info:
        call()
    assert type(info.value).__name__ == "ExportError"
    return str(info.value)


def test_files_and_their_events(tmp_path, halvern_parses):
    acq = halvern_acquisition(tmp_path / "run7", 2500)
    out = tmp_path / "out"
    out.mkdir()
    assert quillstore.export_csv(acq, range(2500), out, False) is None
    assert sorted(os.listdir(out)) == ["run7 (chunk 0).csv", "run7 (chunk 1).csv", "run7 (chunk 2).csv"]
    for chunk, first, count in [(0, 0, 1000), (1, 1000, 1000), (2, 2000, 500)]:
        text = (out / f"run7 (chunk {chunk}).csv").read_text()
        assert text == HEADER + "".join(block(n, first + n) for n in range(count))


def test_indices_in_order_with_duplicates_and_past_the_end(tmp_path, halvern_parses):
    acq = halvern_acquisition(tmp_path / "run", 3)
    out = tmp_path / "out"
    out.mkdir()
    quillstore.export_csv(acq, [2, 99, 0, 2], str(out), False)
    assert (out / "run (chunk 0).csv").read_text() == HEADER + block(0, 2) + block(1, 0) + block(2, 2)
    quillstore.export_csv(acq, (99, 100), out, False)
    assert (out / "run (chunk 0).csv").read_text() == "acq_num,evt_num\n"


def test_empty_indices_make_no_file(tmp_path):
    acq = halvern_acquisition(tmp_path / "run", 1, model="no such model")
    out = tmp_path / "out"
    out.mkdir()
    assert quillstore.export_csv(acq, [], out, True) is None
    assert quillstore.export_csv(acq, (), tmp_path / "missing", False) is None
    assert os.listdir(out) == []
    assert not (tmp_path / "missing").exists()


def test_failures_make_no_file(tmp_path):
    acq = halvern_acquisition(tmp_path / "run", 2)
    odd = halvern_acquisition(tmp_path / "odd", 2, model="Halvern_brevan")
    out = tmp_path / "out"
    out.mkdir()
    missing = tmp_path / "missing"
    assert export_error(lambda: quillstore.export_csv(acq, [0, 1], missing, False)) == \
        "Could not export: invalid path"
    assert not missing.exists()
    assert export_error(lambda: quillstore.export_csv(odd, [0, 1], out, False)) == \
        "Could not export: error occurred while parsing"
    assert export_error(lambda: quillstore.export_csv(odd, [0], missing, False)) == \
        "Could not export: error occurred while parsing"
    assert os.listdir(out) == []


def test_metadata_read_afresh(tmp_path):
    acq = halvern_acquisition(tmp_path / "run", 1)
    (tmp_path / "run" / "metadata.yml").write_text("params: [")
    out = tmp_path / "out"
    out.mkdir()
    with pytest.raises(Exception) as info:
        quillstore.export_csv(acq, [0], out, False)
    assert type(info.value).__name__ == "MetadataError"
    assert str(info.value).startswith("Could not process metadata: ")
    assert os.listdir(out) == []


def test_pedestals_on_and_off(tmp_path, halvern_parses):
    acq = halvern_acquisition(tmp_path / "run", 2)
    acq_dir = tmp_path / "run"
    out = tmp_path / "out"
    out.mkdir()

    def exported(correction):
        quillstore.export_csv(acq, [0, 1], out, correction)
        return (out / "run (chunk 0).csv").read_text()

    plain = HEADER + block(0, 0) + block(1, 1)
    assert exported(False) == plain
    assert exported(True) == plain  # no table stored

    rows = [[0.0, 0.0, 0.0, 0.0] for _ in range(2)]
    rows[1] = [1, 0.5, -2, 0]
    table = [[] for _ in range(8)]
    table[5] = rows
    store_pedestals(acq_dir, {"data": table})
    assert exported(True) == HEADER + block(0, 0) + block(1, 1, (1, 0.5, -2, 0))
    assert exported(False) == plain

    # A table that does not cover label 1 leaves that event out.
    table[5] = rows[:1]
    store_pedestals(acq_dir, [table])
    assert exported(True) == HEADER + block(0, 0)

    # Tables that do not decode count as none.
    for broken in (None, {"data": table, "x": 2**70}):
        store_pedestals(acq_dir, broken)
        assert exported(True) == plain
    (acq_dir / "pedestals_calibration").write_bytes(b"not gzip")
    assert exported(True) == plain


def test_a_longer_old_file_is_replaced(tmp_path, halvern_parses):
    acq = halvern_acquisition(tmp_path / "run", 3)
    out = tmp_path / "out"
    out.mkdir()
    (out / "run (chunk 0).csv").write_text("x" * 100_000)
    quillstore.export_csv(acq, [1], out, False)
    assert (out / "run (chunk 0).csv").read_text() == HEADER + block(0, 1)


def test_arguments_by_keyword_and_path_types(tmp_path, halvern_parses):
    acq = halvern_acquisition(tmp_path / "run", 1)
    out = tmp_path / "out"
    out.mkdir()
    quillstore.export_csv(pedestals_correction=False, out_dir=str(out), indices=[0], acq=acq)
    quillstore.export_csv(acq, [True], pathlib.Path(out), False)  # bool is an int
    assert os.listdir(out) == ["run (chunk 0).csv"]


def generator():
    yield 0


@pytest.mark.parametrize("args, argument", [
    (("run", [0], "OUT", False), "acq"),
    ((None, [0], "OUT", False), "acq"),
    (("ACQ", "01", "OUT", False), "indices"),
    (("ACQ", {0}, "OUT", False), "indices"),
    (("ACQ", generator(), "OUT", False), "indices"),
    (("ACQ", 5, "OUT", False), "indices"),
    (("ACQ", [0.0], "OUT", False), "indices"),
    (("ACQ", [-1], "OUT", False), "indices"),
    (("ACQ", [2**64], "OUT", False), "indices"),
    (("ACQ", [0], 5, False), "out_dir"),
    (("ACQ", [0], None, False), "out_dir"),
    (("ACQ", [0], "OUT", 1), "pedestals_correction"),
    (("ACQ", [0], "OUT", 0), "pedestals_correction"),
    (("ACQ", [0], "OUT", None), "pedestals_correction"),
    (("ACQ", "bad", 5, 1), "indices"),  # the first bad argument is the one reported
])
def test_strict_argument_types(tmp_path, args, argument):
    acq = halvern_acquisition(tmp_path / "run", 1)
    out = tmp_path / "out"
    out.mkdir()
    args = tuple(acq if a == "ACQ" else str(out) if a == "OUT" else a for a in args)
    with pytest.raises(TypeError) as info:
        quillstore.export_csv(*args)
    assert f"'{argument}'" in str(info.value)
    assert os.listdir(out) == []


def test_missing_arguments(tmp_path):
    acq = halvern_acquisition(tmp_path / "run", 1)
    with pytest.raises(TypeError):
        quillstore.export_csv(acq, [0], str(tmp_path))
