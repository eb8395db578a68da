"""CSV export throughput: quillstore.export_csv against numpy.savetxt of the same table.

An acquisition of lumetv3 events (8 channels, 4 windows of 64 samples each) is written into
a temporary directory; export_csv writes it in files of 1000 events, and numpy.savetxt writes
the same rows (acq_num, evt_num, then window label, sample and time per channel, as floats
with "%g") into files of the same events. Each side is run --repeat times; the median MB/s of
CSV written is printed, with the ratio.

Usage: export_csv_bench [--events N] [--repeat R]
"""
import os
import statistics
import struct
import tempfile
import time

import numpy

import bench_cli
import quillstore

CHANNELS, WINDOWS, SAMPLES = 8, 4, 64
FIRST_LABEL = 100


def event_words(rng):
    """One event's 16-bit words and its sample values [window, channel, sample]."""
    values = rng.integers(0, 4096, size=(WINDOWS, CHANNELS, SAMPLES), dtype=numpy.uint16)
    words = [0, 0, 0]
    for w in range(WINDOWS):
        for c in range(CHANNELS):
            words.append(c << 10 | (FIRST_LABEL + w) << 1)
            words.extend((values[w, c] << 1).tolist())
        words.append(0)
    words.append(0)
    return struct.pack(f">{len(words)}H", *words), values


def write_acquisition(root, count):
    os.mkdir(root)
    with open(os.path.join(root, "metadata.yml"), "w") as f:
        f.write("params:\n  model: lumetv3\n  channels: 8\n  windows: 512\n  samples: 64\n"
                "  chanmask: 7168\nregisters: {}\n")
    rng = numpy.random.default_rng(7)
    all_values = []
    meta = b"bench"
    with open(os.path.join(root, "0.bin"), "wb") as b, open(os.path.join(root, "0.idx"), "wb") as idx:
        b.write(struct.pack("<II", 1, len(meta)) + meta)
        offset = 8 + len(meta)
        for _ in range(count):
            raw, values = event_words(rng)
            b.write(raw)
            idx.write(struct.pack("<II", offset, len(raw)))
            offset += len(raw)
            all_values.append(values)
    return all_values


def table_of(values, first_event):
    """The rows of events as the CSV export lays them out."""
    rows = []
    labels = numpy.repeat(numpy.arange(FIRST_LABEL, FIRST_LABEL + WINDOWS), SAMPLES)
    times = numpy.arange(WINDOWS * SAMPLES)
    for n, v in enumerate(values):
        block = numpy.empty((WINDOWS * SAMPLES, 2 + 3 * CHANNELS))
        block[:, 0] = 0
        block[:, 1] = n
        for c in range(CHANNELS):
            block[:, 2 + 3 * c] = labels
            block[:, 3 + 3 * c] = v[:, c, :].reshape(-1)
            block[:, 4 + 3 * c] = times
        rows.append(block)
    return numpy.concatenate(rows)


def folder_bytes(path):
    return sum(os.path.getsize(os.path.join(path, n)) for n in os.listdir(path))


def main():
    cli = bench_cli.parser(__doc__.split("\n\nUsage")[0])
    cli.add_argument("--events", type=bench_cli.positive_int, default=10000, metavar="N",
                     help="events exported (default: %(default)s)")
    cli.add_argument("--repeat", type=bench_cli.positive_int, default=3, metavar="R",
                     help="runs of each side (default: %(default)s)")
    args = bench_cli.parse(cli)

    with tempfile.TemporaryDirectory(prefix="export-csv-bench-") as tmp:
        acq_dir = os.path.join(tmp, "bench_acq")
        values = write_acquisition(acq_dir, args.events)
        acq = quillstore.Acquisition(acq_dir)
        header = ",".join(["acq_num", "evt_num"] + [f"{k}_ch{c}" for c in range(CHANNELS)
                                                    for k in ("windnum", "data", "time")])
        ours, theirs = [], []
        for r in range(args.repeat):
            out = os.path.join(tmp, f"ours{r}")
            os.mkdir(out)
            start = time.perf_counter()
            quillstore.export_csv(acq, range(args.events), out, False)
            seconds = time.perf_counter() - start
            size = folder_bytes(out)
            ours.append(size / seconds / 1e6)
            for name in os.listdir(out):
                os.remove(os.path.join(out, name))

            out = os.path.join(tmp, f"numpy{r}")
            os.mkdir(out)
            start = time.perf_counter()
            for chunk in range(0, args.events, 1000):
                table = table_of(values[chunk:chunk + 1000], chunk)
                numpy.savetxt(os.path.join(out, f"bench_acq (chunk {chunk // 1000}).csv"), table, fmt="%g",
                              delimiter=",", header=header, comments="")
            seconds = time.perf_counter() - start
            theirs.append(folder_bytes(out) / seconds / 1e6)
            for name in os.listdir(out):
                os.remove(os.path.join(out, name))
            print(f"run {r + 1}: export_csv {ours[-1]:.1f} MB/s ({size / 1e6:.1f} MB), "
                  f"numpy.savetxt {theirs[-1]:.1f} MB/s", flush=True)
        a, b = statistics.median(ours), statistics.median(theirs)
        print(f"export_csv of {args.events} events ({CHANNELS} channels x {WINDOWS} windows x {SAMPLES} samples): "
              f"median {a:.1f} MB/s; numpy.savetxt of the same table: median {b:.1f} MB/s; ratio {a / b:.1f}x")


main()
