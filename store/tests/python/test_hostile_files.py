"""Small hostile or damaged files cost an error at once, not memory or a wait: metadata of
aliases that would stand for billions of values written out (opened with them shared),
metadata past its bound of nodes, FIFOs and devices in place of metadata and misc data,
files larger than their bounds (sparse ones of no blocks on disk), index entries that claim
more than their chunk holds; and a removed acquisition's space is freed while handles of it
live.

Whatever could take memory or wait for good runs in a child interpreter with a bounded
address space and a time limit, so that a fault fails the test rather than the machine."""

import json
import os
import resource
import shutil
import struct
import subprocess
import sys
import textwrap

import pytest

import quillstore
from acq_writer import HALVERN_PARAMS, halvern_event, write_acquisition
from alias_metadata import aliased_text, nested_aliases

MEMORY_LIMIT = 1 << 30


def run_bounded(*parts, **values):
    """Runs the code `parts` in a child interpreter limited to MEMORY_LIMIT bytes of address
    space, with `values` bound as globals; returns the value of its `result` and the child's
    peak resident memory in bytes."""
    def limit():
        resource.setrlimit(resource.RLIMIT_AS, (MEMORY_LIMIT, MEMORY_LIMIT))

    script = "".join(f"{name} = {value!r}\n" for name, value in values.items())
    script += "".join(textwrap.dedent(part) for part in parts)
    script += "import resource\nprint(json.dumps([result, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024]))\n"
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60,
                          preexec_fn=limit)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.splitlines()[-1])


# What a call raised, or what it returned.
OUTCOME = """
import json
import quillstore

def outcome(call):
    try:
        value = call()
    except BaseException as e:
        return [type(e).__name__, str(e)]
    return value
"""


def test_metadata_whose_aliases_stand_for_far_more_opens_with_them_shared(tmp_path):
    """An alias is its anchored node, as yaml.safe_load reads it: 682 bytes of nested anchors
    (10^10 values were each alias written out) and 4.3 KB of aliases of a 4,000-byte text open
    at once, in little memory, with the aliased values shared."""
    root = tmp_path / "root"
    write_acquisition(root / "laughs", metadata=nested_aliases(9, 10))
    write_acquisition(root / "sixteen-megabytes", metadata=aliased_text(4000, [10, 10, 10, 3]))
    result, peak = run_bounded(OUTCOME, """
        def registers(name):
            return quillstore.Acquisition(root + "/" + name).metadata["registers"]

        laughs = registers("laughs")
        text = registers("sixteen-megabytes")
        result = {
            "laughs": [len(laughs["a9"]), all(item is laughs["a8"] for item in laughs["a9"])],
            "sixteen-megabytes": [len(text["l4"]), text["l4"][0] is text["l3"], text["l1"][0] == "x" * 4000],
            "listed": sorted(a.name for a in quillstore.list_acquisitions(root)),
        }
    """, root=str(root))
    assert result == {
        "laughs": [10, True],
        "sixteen-megabytes": [3, True, True],
        "listed": ["laughs", "sixteen-megabytes"],
    }
    assert peak < 128 << 20


def test_metadata_of_more_nodes_than_the_bound_is_a_metadata_error(tmp_path):
    """A metadata.yml of more than 1,000,000 values (7 MB of small numbers in a flow list, which
    yaml.safe_load would take a minute and more than the memory limit to read) is refused from a
    pass over its text, before yaml.safe_load sees it; one of a list within the bound opens."""
    root = tmp_path / "root"
    head = "params: {model: mavik, channels: 8, windows: 4, samples: 64}\nregisters: {numbers: ["
    write_acquisition(root / "millions", metadata=head + "1, " * 1_000_000 + "1]}\n")
    write_acquisition(root / "thousands", metadata=head + "1, " * 9_999 + "1]}\n")
    result, peak = run_bounded(OUTCOME, """
        result = {
            "millions": outcome(lambda: quillstore.Acquisition(root + "/millions").path),
            "thousands": outcome(lambda: len(quillstore.Acquisition(root + "/thousands").metadata["registers"]["numbers"])),
            "listed": sorted(a.name for a in quillstore.list_acquisitions(root)),
        }
    """, root=str(root))
    assert result == {
        "millions": ["MetadataError", "Could not process metadata: failed to serialized"],
        "thousands": 10_000,
        "listed": ["thousands"],
    }
    assert peak < 256 << 20


@pytest.fixture
def two_runs(tmp_path, halvern_parses):
    root = tmp_path / "root"
    for name in ("run", "other"):
        write_acquisition(root / name, [[halvern_event(k) for k in range(2)]], **HALVERN_PARAMS)
    (tmp_path / "out").mkdir()
    return root


# Makes `path` a FIFO without a writer, or a link to /dev/zero.
REPLACE = """
import os

def replace(path, kind):
    if os.path.lexists(path):
        os.remove(path)
    if kind == "fifo":
        os.mkfifo(path)
    else:
        os.symlink("/dev/zero", path)
"""


# Handles of the two runs, and their export to `out` with or without pedestal correction.
TWO_RUNS = """
run = quillstore.Acquisition(root + "/run")
other = quillstore.Acquisition(root + "/other")

def export(correction):
    quillstore.export_csv(run, [0, 1], out, correction)
    with open(out + "/run (chunk 0).csv") as f:
        return f.read()
"""


@pytest.mark.parametrize("kind", ["fifo", "zero"])
def test_metadata_and_misc_data_that_are_not_regular_files_are_unreadable_at_once(two_runs, tmp_path, kind):
    out = tmp_path / "out"
    result, peak = run_bounded(OUTCOME, REPLACE, TWO_RUNS, """
        plain = export(False)
        replace(root + "/run/pedestals_calibration", kind)
        replace(root + "/run/readout_metadata", kind)
        replace(root + "/other/metadata.yml", kind)
        result = {
            "pedestals": outcome(lambda: run.pedestals_calibration),
            "readout": outcome(lambda: run.readout_metadata),
            "corrected export is plain": outcome(lambda: export(True) == plain),
            "open": outcome(lambda: quillstore.Acquisition(root + "/other").path),
            "export of an acquisition without metadata": outcome(lambda: quillstore.export_csv(other, [0], out, False)),
            "listed": sorted(a.name for a in quillstore.list_acquisitions(root)),
        }
    """, root=str(two_runs), out=str(out), kind=kind)
    assert result == {
        "pedestals": ["OSError", "Could not read acquisition: Not a regular file"],
        "readout": ["OSError", "Could not read acquisition: Not a regular file"],
        "corrected export is plain": True,
        "open": ["OSError", "Could not read acquisition: failed to read metadata"],
        "export of an acquisition without metadata": ["MetadataError",
                                                      "Could not process metadata: invalid metadata format"],
        "listed": ["run"],
    }
    assert peak < 256 << 20


def test_damaged_index_entries_are_out_of_bounds_without_the_memory(tmp_path):
    """Entries claiming 4 GiB of a 32-byte .bin, or no bytes past its end, for a handle's first
    calls and for a kept (watched) handle."""
    path = write_acquisition(tmp_path / "a")
    entries = [(0, 0xFFFFFFFF), (16, 0xFFFFFFF0), (33, 0), (0xFFFFFFFF, 0), (32, 0), (0, 32), (31, 2)]
    with open(os.path.join(path, "0.bin"), "wb") as f:
        f.write(bytes(range(32)))
    with open(os.path.join(path, "0.idx"), "wb") as f:
        f.write(b"".join(struct.pack("<II", offset, length) for offset, length in entries))
    result, peak = run_bounded(OUTCOME, """
        acq = quillstore.Acquisition(path)
        result = [[outcome(lambda: acq.raw_event(i)["rawdata"].hex()) for i in range(count)] for _ in range(3)]
    """, path=path, count=len(entries))
    out = ["IndexError", "Index out of bounds"]
    assert result == [[out, out, out, out, "", bytes(range(32)).hex(), out]] * 3
    assert peak < 256 << 20


def removed_files_held(directory):
    """The removed files under `directory` this process holds open (their space is not free)."""
    held = []
    for fd in os.listdir("/proc/self/fd"):
        try:
            target = os.readlink(f"/proc/self/fd/{fd}")
        except OSError:
            continue
        if target.startswith(directory + "/") and target.endswith(" (deleted)"):
            held.append(target)
    return held


# What a Python program may do with a handle after its acquisition was removed.
CALLS = {
    "raw_event": lambda acq: acq.raw_event(0),
    "len": len,
    "iter": iter,
    "export": lambda acq: quillstore.export_csv(acq, [0], os.path.dirname(acq.path), False),
    **{name: (lambda name: lambda acq: getattr(acq, name))(name)
       for name in ("is_valid", "path", "name", "chunk_count", "metadata", "params", "readout_metadata")},
}


@pytest.mark.parametrize("reads, call", [
    *((3, call) for call in CALLS),  # watched: what the watch queued is read at the call
    (1, "is_valid"),
    (2, "len"),
    (1, "chunk_count"),
    (2, "readout_metadata"),
    (1, "path"),
])
def test_a_removed_acquisition_frees_its_space_at_the_next_call_of_a_handle_of_it(tmp_path, reads, call):
    path = write_acquisition(tmp_path / "a", [[bytes([n]) * (1 << 20)] * 2 for n in range(3)])
    directory = os.path.realpath(path)
    acq = quillstore.Acquisition(path)
    for i in range(reads):
        assert len(acq.raw_event(i)["rawdata"]) == 1 << 20
    shutil.rmtree(path)
    try:
        CALLS[call](acq)
    except Exception:  # noqa: BLE001  (what it answers of a removed acquisition is not the point)
        pass
    assert removed_files_held(directory) == []
    assert len(acq) == 0 and not acq.is_valid


MiB = 1 << 20
GiB = 1 << 30
# The reading library's bounds: "metadata.yml", a misc data file, and the pedestals file an
# export reads (the decoder's 256 MiB cap on the pickle, with room for gzip's framing).
METADATA_BOUND = 64 * MiB
MISC_DATA_BOUND = GiB
PEDESTALS_BOUND = 256 * MiB + 256 * 1024


def test_files_past_their_bounds_are_unreadable_at_once(two_runs, tmp_path):
    """Sparse files one byte past each bound, or of 3 GiB, answer as unreadable files do,
    before anything is allocated for them: the pedestals file of an export by the decoder's own
    bound (the export goes on uncorrected), and list_acquisitions leaves an acquisition whose
    metadata is such a file out."""
    out = tmp_path / "out"
    write_acquisition(two_runs / "huge", [[halvern_event(0)]], **HALVERN_PARAMS)
    result, peak = run_bounded(OUTCOME, TWO_RUNS, """
        def sparse(path, size):
            with open(path, "wb") as f:
                f.truncate(size)

        plain = export(False)
        sparse(root + "/run/pedestals_calibration", pedestals + 1)
        sparse(root + "/run/readout_metadata", misc + 1)
        sparse(root + "/run/timing_calibration", 3 * gib)
        sparse(root + "/other/metadata.yml", metadata + 1)
        sparse(root + "/huge/metadata.yml", 3 * gib)
        result = {
            "readout": outcome(lambda: run.readout_metadata),
            "timing": outcome(lambda: run.timing_calibration),
            "corrected export is plain": outcome(lambda: export(True) == plain),
            "open other": outcome(lambda: quillstore.Acquisition(root + "/other").path),
            "open huge": outcome(lambda: quillstore.Acquisition(root + "/huge").path),
            "export of other": outcome(lambda: quillstore.export_csv(other, [0], out, False)),
            "listed": outcome(lambda: sorted(a.name for a in quillstore.list_acquisitions(root))),
        }
    """, root=str(two_runs), out=str(out), pedestals=PEDESTALS_BOUND, misc=MISC_DATA_BOUND, metadata=METADATA_BOUND,
        gib=GiB)
    too_large = ["OSError", "Could not read acquisition: File too large (os error 27)"]
    unreadable = ["OSError", "Could not read acquisition: failed to read metadata"]
    assert result == {
        "readout": too_large,
        "timing": too_large,
        "corrected export is plain": True,
        "open other": unreadable,
        "open huge": unreadable,
        "export of other": ["MetadataError", "Could not process metadata: invalid metadata format"],
        "listed": ["run"],
    }
    assert peak < 256 << 20


def test_an_entry_that_runs_out_of_memory_is_left_out_of_the_listing(tmp_path):
    """Memory short for one acquisition's metadata (within its bound) costs that entry alone."""
    root = tmp_path / "root"
    write_acquisition(root / "small")
    write_acquisition(root / "large")
    os.truncate(root / "large" / "metadata.yml", 48 * MiB)  # no blocks on disk past its text
    result, _ = run_bounded(OUTCOME, """
        import resource

        quillstore.Acquisition(root + "/small")  # yaml imported and kept
        with open("/proc/self/status") as f:
            size = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize:"))
        _, hard = resource.getrlimit(resource.RLIMIT_AS)
        resource.setrlimit(resource.RLIMIT_AS, (size + headroom, hard))
        result = {
            "large": outcome(lambda: quillstore.Acquisition(root + "/large").path),
            "listed": outcome(lambda: sorted(a.name for a in quillstore.list_acquisitions(root))),
        }
        resource.setrlimit(resource.RLIMIT_AS, (hard, hard))
    """, root=str(root), headroom=32 * MiB)
    assert result == {"large": ["MemoryError", ""], "listed": ["small"]}
