"""Small hostile or damaged files cost an error at once, not memory or a wait: metadata whose
aliases would expand it without bound, FIFOs and devices in place of metadata and misc data,
index entries that claim more than their chunk holds; and a removed acquisition's space is
freed while handles of it live.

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
import time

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


def test_metadata_whose_aliases_expand_past_the_bound_is_a_metadata_error(tmp_path):
    """Past the outright bound (10^10 values), or past what the text's own size allows (4.3 KB
    standing for 16 MB, under the outright bound): a metadata error, at little memory."""
    root = tmp_path / "root"
    write_acquisition(root / "laughs", metadata=nested_aliases(9, 10))
    write_acquisition(root / "sixteen-megabytes", metadata=aliased_text(4000, [10, 10, 10, 3]))
    write_acquisition(root / "few", metadata=nested_aliases(2, 10))
    write_acquisition(root / "under-the-floor", metadata=aliased_text(3000, [10, 10, 2]))
    result, peak = run_bounded(OUTCOME, """
        def registers(name):
            return quillstore.Acquisition(root + "/" + name).metadata["registers"]

        result = {
            "laughs": outcome(lambda: quillstore.Acquisition(root + "/laughs").path),
            "sixteen-megabytes": outcome(lambda: quillstore.Acquisition(root + "/sixteen-megabytes").path),
            "few": outcome(lambda: len(registers("few")["a2"])),
            "under-the-floor": outcome(lambda: [len(registers("under-the-floor")["l3"][1][9]),
                                                registers("under-the-floor")["l1"][0] == "x" * 3000]),
            "listed": sorted(a.name for a in quillstore.list_acquisitions(root)),
        }
    """, root=str(root))
    refused = ["MetadataError", "Could not process metadata: failed to serialized"]
    assert result == {
        "laughs": refused,
        "sixteen-megabytes": refused,
        "few": 10,
        "under-the-floor": [10, True],
        "listed": ["few", "under-the-floor"],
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


@pytest.mark.parametrize("kind", ["fifo", "zero"])
def test_metadata_and_misc_data_that_are_not_regular_files_are_unreadable_at_once(two_runs, tmp_path, kind):
    out = tmp_path / "out"
    result, peak = run_bounded(OUTCOME, REPLACE, """
        run = quillstore.Acquisition(root + "/run")
        other = quillstore.Acquisition(root + "/other")

        def export(correction):
            quillstore.export_csv(run, [0, 1], out, correction)
            with open(out + "/run (chunk 0).csv") as f:
                return f.read()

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


@pytest.mark.parametrize("reads, call", [
    (3, None),  # watched: the watch tells the handle, no call needed
    (3, "raw_event"),
    (1, "is_valid"),
    (2, "len"),
    (1, "chunk_count"),
    (2, "readout_metadata"),
])
def test_a_removed_acquisition_frees_its_space_while_a_handle_of_it_lives(tmp_path, reads, call):
    path = write_acquisition(tmp_path / "a", [[bytes([n]) * (1 << 20)] * 2 for n in range(3)])
    directory = os.path.realpath(path)
    acq = quillstore.Acquisition(path)
    for i in range(reads):
        assert len(acq.raw_event(i)["rawdata"]) == 1 << 20
    shutil.rmtree(path)
    if call is None:
        deadline = time.monotonic() + 20
        while removed_files_held(directory) and time.monotonic() < deadline:
            time.sleep(0.001)
    else:
        try:
            getattr(acq, call)(0) if call == "raw_event" else len(acq) if call == "len" else getattr(acq, call)
        except (IndexError, OSError):
            pass
    assert removed_files_held(directory) == []
    assert len(acq) == 0 and not acq.is_valid
