"""Every benchmark as a new user meets it: --help prints its usage and exits with status 0, a bad
command line is refused with the usage and what is wrong (status 2), and neither runs anything
nor leaves a file behind. Cut short by Ctrl+C, a benchmark removes its temporary files."""
import os
import re
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

BENCH = Path(os.environ["QUILL_BUILD_DIR"]) / "bench"

# Every benchmark program of the build, with its options that take a number and whether it
# takes --dir (an existing directory).
BENCHMARKS = {
    "acquisition_refusal/acquisition_refusal": (["--rounds", "--clients"], True),
    "acquisition_roots/acquisition_roots": (["--largest"], False),
    "board_read/board_read": (["--reads"], False),
    "board_read_many/board_read_many": (["--commands", "--side-by-side"], False),
    "event_visibility/event_visibility": (["--seconds"], True),
    "http/bench_http_decoding": ([], False),
    "http/bench_http_requests": ([], False),
    "http_board_read/http_board_read": (["--reads"], False),
    "http_event/http_event": (["--events", "--rounds"], True),
    "logging/logging_bench": (["--events"], False),
    "packager/bench_packager": (["--seconds"], False),
    "runtime/bench_runtime": (["--messages"], False),
    "storage_pipeline/bench_storage_pipeline": (["--megabytes"], True),
    "store/store_read": (["--events"], True),
    "store/store_write": (["--megabytes"], True),
    "store/metadata_keys": (["--keys", "--rounds"], False),
    "metadata_sizes/metadata_sizes": (["--numbers", "--rounds"], False),
    "udp_ingest/udp_ingest": (["--seconds", "--gbps", "--busy"], True),
    "output_change/output_change": (["--rounds"], True),
    "quillstore_read/quillstore_read": (["--events", "--size", "--rounds", "--chunk-events"], False),
    "parse/parse": (["--rounds"], False),
    "export_csv/export_csv_bench": (["--events", "--repeat"], False),
}


MISSING = "<a directory that does not exist>"


def bad_command_lines(numbers, takes_dir):
    yield ["--no-such-option"]
    yield ["surplus"]
    for option in numbers:
        for value in ("0", "-3", "x", "1e400", "1,"):
            yield [option, value]
        yield [option]  # no value
    if takes_dir:
        yield ["--dir", MISSING]


CASES = [(bench, ["--help"]) for bench in BENCHMARKS] + [
    (bench, args) for bench, (numbers, takes_dir) in BENCHMARKS.items()
    for args in bad_command_lines(numbers, takes_dir)]


def test_the_table_names_every_benchmark():
    built = {str(p.relative_to(BENCH)) for p in BENCH.glob("*/*") if p.is_file() and os.access(p, os.X_OK)}
    assert built == set(BENCHMARKS)


@pytest.fixture
def places(tmp_path):
    """The directories a run could leave files in: temporary, data (logs) and working."""
    dirs = {name: tmp_path / name for name in ("tmp", "data", "home", "cwd")}
    for d in dirs.values():
        d.mkdir()
    env = dict(os.environ, TMPDIR=str(dirs["tmp"]), XDG_DATA_HOME=str(dirs["data"]), HOME=str(dirs["home"]))
    return env, dirs


def left_behind(dirs):
    return {name: sorted(os.listdir(d)) for name, d in dirs.items() if os.listdir(d)}


@pytest.mark.parametrize("bench, args", CASES, ids=[f"{b.split('/')[1]} {' '.join(a)}" for b, a in CASES])
def test_help_and_bad_arguments_answer_with_the_usage(places, bench, args):
    env, dirs = places
    program = BENCH / bench
    args = [str(dirs["tmp"] / "missing") if a == MISSING else a for a in args]
    # The limit only keeps a benchmark that runs after all from holding up the suite.
    result = subprocess.run([str(program), *args], env=env, cwd=dirs["cwd"], capture_output=True, text=True,
                            timeout=120)
    usage = f"usage: {program.name} "
    if args == ["--help"]:
        assert (result.returncode, result.stderr) == (0, "")
        assert result.stdout.startswith(usage)
        for option in BENCHMARKS[bench][0]:
            assert option in result.stdout
    else:
        assert result.returncode == 2, result.stdout + result.stderr
        assert result.stdout == ""  # no figures: nothing ran
        assert result.stderr.startswith(usage)
        assert f"{program.name}: error: " in result.stderr
        assert args[0] in result.stderr
    assert left_behind(dirs) == {}


@pytest.mark.parametrize("bench", ["quillstore_read/quillstore_read", "parse/parse", "export_csv/export_csv_bench"])
@pytest.mark.parametrize("python", sorted({sys.executable, shutil.which("python3") or sys.executable}))
def test_python_benchmarks_are_python_scripts(bench, python):
    """`python3 build/bench/parse/parse` runs as `build/bench/parse/parse` does, whichever
    interpreter comes first on PATH."""
    result = subprocess.run([python, str(BENCH / bench), "--help"], capture_output=True, text=True, timeout=120)
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout.startswith(f"usage: {Path(bench).name} ")


# Runs long enough to be cut short once their first files are there.
INTERRUPTED = [
    ("http/bench_http_requests", []),
    ("http_board_read/http_board_read", ["--reads", "1000000"]),
    ("board_read_many/board_read_many", ["--commands", "1000000"]),
    ("event_visibility/event_visibility", ["--seconds", "600"]),
    ("http_event/http_event", []),
    ("logging/logging_bench", ["--events", "100000000"]),
    ("store/store_read", []),
    ("store/store_write", ["--megabytes", "64"]),
    ("storage_pipeline/bench_storage_pipeline", ["--megabytes", "64"]),
    ("udp_ingest/udp_ingest", ["--seconds", "600", "--gbps", "0.05"]),
    ("quillstore_read/quillstore_read", ["--rounds", "1000"]),
    ("parse/parse", ["--rounds", "1000"]),
    ("export_csv/export_csv_bench", ["--repeat", "1000"]),
]


# SIGKILL: no handler runs; the C++ benchmarks' directories go all the same.
KILLED = [(bench, args, signal.SIGINT) for bench, args in INTERRUPTED] + [
    ("http_event/http_event", [], signal.SIGKILL),
    ("storage_pipeline/bench_storage_pipeline", ["--megabytes", "64"], signal.SIGKILL),
]


@pytest.mark.parametrize("bench, args, sig", KILLED, ids=[f"{b.split('/')[1]} {s.name}" for b, _, s in KILLED])
def test_ctrl_c_leaves_nothing_behind(places, bench, args, sig):
    env, dirs = places
    run = subprocess.Popen([str(BENCH / bench), *args], env=env, cwd=dirs["cwd"], stdout=subprocess.DEVNULL,
                           stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        # Its temporary directory holds something: the run is under way.
        deadline = time.monotonic() + 120  # only against a hang
        while not any(d.is_dir() and any(d.iterdir()) for d in dirs["tmp"].iterdir()):
            assert run.poll() is None, run.stderr.read()
            assert time.monotonic() < deadline
            time.sleep(0.01)
        os.killpg(run.pid, sig)  # SIGINT: what Ctrl+C in a terminal does
        assert run.wait(timeout=120) == -sig
    finally:
        if run.poll() is None:
            os.killpg(run.pid, signal.SIGKILL)
            run.wait()
    # A C++ benchmark's directory is removed by its watcher process once the benchmark is gone.
    deadline = time.monotonic() + 60
    while left_behind(dirs) and time.monotonic() < deadline:
        time.sleep(0.01)
    assert left_behind(dirs) == {}


# A log line of the server: "2024-05-01T12:00:00.000000Z  INFO ...".
LOG_LINE = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z\s+(TRACE|DEBUG|INFO|WARN|ERROR)\b")

# Short runs of the benchmarks that start a server (or the workers with the server's logging) in
# their own process.
WITH_A_SERVER = [
    ("event_visibility/event_visibility", ["--seconds", "0.5"]),
    ("http_event/http_event", ["--events", "200", "--rounds", "1"]),
    ("udp_ingest/udp_ingest", ["--seconds", "0.5", "--gbps", "0.05"]),
    ("http_board_read/http_board_read", ["--reads", "50"]),
    ("board_read_many/board_read_many", ["--commands", "100"]),
    ("acquisition_refusal/acquisition_refusal", ["--rounds", "2", "--clients", "2"]),
    ("acquisition_roots/acquisition_roots", ["--largest", "200"]),
    ("output_change/output_change", ["--rounds", "2"]),
    ("metadata_sizes/metadata_sizes", ["--numbers", "1000", "--rounds", "1"]),
]

# Short runs of the other benchmarks. bench_http_requests has no option that shortens it (it
# runs for about 40 s); it serves through the same LocalServer as http_event and
# event_visibility.
SHORT_RUNS = {
    "store/store_write": ["--megabytes", "1"],
    "store/store_read": ["--events", "500"],
    "store/metadata_keys": ["--keys", "1000", "--rounds", "1"],
    "packager/bench_packager": ["--seconds", "0.01"],
    "storage_pipeline/bench_storage_pipeline": ["--megabytes", "2"],
    "board_read/board_read": ["--reads", "50"],
    "runtime/bench_runtime": ["--messages", "10000"],
    "logging/logging_bench": ["--events", "1000"],
    "http/bench_http_decoding": [],
    "quillstore_read/quillstore_read": ["--events", "100", "--rounds", "1", "--chunk-events", "2"],
    "parse/parse": ["--rounds", "1", "--models", "mavik"],
    "export_csv/export_csv_bench": ["--events", "100", "--repeat", "1"],
}

N = r"\d+(\.\d+)?"
# Per benchmark, its figure lines (a pattern for each, matching at least one line) with the
# lines that must follow each of them: the figures of a baseline measured in the same run, and
# a ratio to it (some lines hold both).
BASELINES = {
    "store/store_write": [(rf" *(64|1024|65536)( +{N}){{7}}$", [])],
    "store/store_read": [
        ("get over every event: ", [rf"    baseline: pread\(2\) .*; ratio {N}$"]),
        (r"len\(\): ", [rf"    baseline: stat\(2\) .*; ratio {N}$"]),
    ],
    "store/metadata_keys": [(r"(integer keys|keys of a 200-byte prefix|list keys of one hash, refused): ",
                             [rf"    baseline: text keys .*; ratio {N}$"])],
    "packager/bench_packager": [(r"(1 KiB|16 B|64 KiB) events ", [rf"    baseline: memchr \+ copy .* ratio {N}$"])],
    "storage_pipeline/bench_storage_pipeline": [
        (rf" *(1024|65536) B events: plain 1 MiB writes .*, ratio {N}; against plain 8 KiB writes .* {N}$", []),
    ],
    "board_read/board_read": [
        ("  read_all: ", ["  bare UDP socket: ", rf"  ratio read_all / bare: median {N}x, p99 {N}x$"]),
    ],
    "runtime/bench_runtime": [
        (rf"(un)?bounded.* x{N} of baseline$", []),
        (rf"AsyncMutex .* x{N} of std::mutex$", []),
    ],
    "logging/logging_bench": [
        (r"filtered-out event, 1 thread: ", [rf"    baseline: .*; ratio {N}$"]),
        (r"written event, \d+ threads?: ", [rf"    baseline: .*; ratio {N}$"]),
    ],
    "http/bench_http_decoding": [
        (rf"JSON body of .*nlohmann::json::parse .*, ratio {N}$", []),
        (r"query decoding: \d+ ns per query string$", [rf"    baseline: .* ns per query string; ratio {N}$"]),
    ],
    "quillstore_read/quillstore_read": [
        (r"  quillstore raw_event \+ len\(\): ", ["  plain Python reader ", rf"  ratio: +{N}x$"]),
        (rf"  len\(\): quillstore .*, ratio {N}x$", []),
        (rf"  open, read, drop .*, ratio {N}$", []),
    ],
    "parse/parse": [(rf"mavik +\d+ .* {N}$", [])],
    "export_csv/export_csv_bench": [(rf"export_csv of .*numpy\.savetxt .*; ratio {N}x$", [])],
    "event_visibility/event_visibility": [
        (r"(20 KB/s|1 Gb/s) ", ["    baseline: ", rf"    ratio server / baseline: median {N}x, p99 {N}x$"]),
    ],
    "http_event/http_event": [
        ("GET /acq/event over HTTP: ",
         [rf"ratio GET /acq/event over HTTP / Acquisition::get directly: {N} \(/ open \+ get per event: {N}\)$"]),
    ],
    "udp_ingest/udp_ingest": [(r"offered ", [rf"    baseline: plain 1 MiB write\(2\) .*; sustained / plain = {N}$"])],
    "board_read_many/board_read_many": [
        (r"  \d+ commands: status (200|408), CPU ",
         [r"    baseline: \d+ commands: status (200|408), CPU ", rf"  ratio \d+ / \d+ commands: CPU {N}x, peak memory {N}x"]),
        (r"  \d+ at once: CPU ",
         [r"    baseline, one alone: CPU ", rf"  ratio \d+ at once / one alone: CPU {N}x .*, wall {N}x"]),
    ],
    "acquisition_refusal/acquisition_refusal": [
        (rf"choice that succeeds \(the baseline\) +median +{N} ms +ratio +{N}$",
         [rf"choice refused: .* median +{N} ms +ratio +{N}$",
          rf"own choice while \d+ clients .* median +{N} ms +ratio +{N}$",
          rf"own clear while \d+ clients .* median +{N} ms +ratio +{N}$"]),
    ],
    "metadata_sizes/metadata_sizes": [
        (r"(2,048 channels|nested anchors|a list of 50,000|1,000 numbers).* opened in ",
         [rf"    baseline: yaml.safe_load of the text sent .*; ratio {N}$"]),
    ],
    "acquisition_roots/acquisition_roots": [
        (r"GET /acq/(show-all|list), \d+ acquisitions: CPU ", [rf"    baseline: plain Python listing .*; ratio {N}$"]),
    ],
    "output_change/output_change": [
        (rf"no data format \(the baseline\) +switch median +{N} ms, clear median +{N} ms$",
         [rf"default packager, idle board +switch median +{N} ms ratio +{N}, clear median +{N} ms ratio +{N}$",
          rf"SONDREL packager, idle board +switch median +{N} ms ratio +{N}, clear median +{N} ms ratio +{N}$",
          rf"SONDREL packager, right after a burst +switch median +{N} ms ratio +{N}$"]),
    ],
    "http_board_read/http_board_read": [
        (r"  GET /board/raw \(1 read\): ", ["  read_all on the link: "]),
        (r"  PUT /board/raw \(1 write\): ", ["  send_write_commands: "]),
        ("  HTTP adds to the median: ",
         [rf"  ratio HTTP / workers: read median {N}x, p99 {N}x; write median {N}x, p99 {N}x$"]),
    ],
}


def assert_baselines(bench, output):
    lines = output.splitlines()
    for figure, following in BASELINES[bench]:
        at = [i for i, line in enumerate(lines) if re.match(figure, line)]
        assert at, f"no line matches {figure!r}:\n{output}"
        for i in at:
            for k, pattern in enumerate(following, 1):
                assert i + k < len(lines) and re.match(pattern, lines[i + k]), \
                    f"line {i + k + 1} does not match {pattern!r}:\n{output}"


def test_the_baseline_table_names_every_benchmark_but_the_long_one():
    assert set(BASELINES) == set(BENCHMARKS) - {"http/bench_http_requests"}
    assert set(SHORT_RUNS) | {b for b, _ in WITH_A_SERVER} == set(BASELINES)


@pytest.mark.parametrize("bench", SHORT_RUNS, ids=[b.split("/")[1] for b in SHORT_RUNS])
def test_each_figure_has_a_baseline_from_the_same_run_beside_it(places, bench):
    env, dirs = places
    result = subprocess.run([str(BENCH / bench), *SHORT_RUNS[bench]], env=env, cwd=dirs["cwd"], capture_output=True,
                            text=True, timeout=300)
    assert (result.returncode, result.stderr) == (0, ""), result.stdout + result.stderr
    assert not [line for line in result.stdout.splitlines() if LOG_LINE.match(line)], result.stdout
    assert_baselines(bench, result.stdout)
    assert left_behind(dirs) == {}


@pytest.mark.parametrize("bench, args", WITH_A_SERVER, ids=[b.split("/")[1] for b, _ in WITH_A_SERVER])
def test_the_servers_log_lines_stay_out_of_the_figures(places, bench, args):
    env, dirs = places
    result = subprocess.run([str(BENCH / bench), *args], env=env, cwd=dirs["cwd"], capture_output=True, text=True,
                            timeout=300)
    assert result.returncode == 0, result.stdout + result.stderr
    lines = result.stdout.splitlines()
    assert lines and not [line for line in lines if LOG_LINE.match(line)], result.stdout
    if bench.startswith("event_visibility"):
        # Every stream's figures, each followed by its baseline's.
        streams = [i for i, line in enumerate(lines) if line.startswith(("20 KB/s", "1 Gb/s"))]
        assert len(streams) == 2, result.stdout
        assert all(lines[i + 1].lstrip().startswith("baseline:") for i in streams), result.stdout
    assert_baselines(bench, result.stdout)
    assert left_behind(dirs) == {}
