"""raw_event over every event of a 3-chunk acquisition, and len(), with quillstore against a
plain Python reader of the same files in the same run; a handle opened, read 3 times and
dropped against the same read twice; and one kept handle's raw_event on acquisitions of 300
and 2,000 chunks against the same on the 3-chunk one.

    quillstore_read [--events N] [--size B] [--rounds N] [--chunk-events N]

The plain reader keeps the library's contract: nothing is kept between calls, so every call
sees events a writer has appended meanwhile. For one event it walks the chunk pairs from 0,
opens each, sizes its index and, in the chunk that holds the event, reads the index entry and
slices the event out of the mapped .bin. Its len() sums the index sizes of the pairs that
open. A reader that loads each chunk once and slices all of its events (no such guarantee)
is timed as well, for scale.

A long run fills hundreds of chunks, and an analysis reads them through one handle. The time
per raw_event of a kept handle (one already used) is shown for the 3-chunk acquisition and for
acquisitions of 300 and 2,000 small chunks: every event in order, every third event in order,
2,000 consecutive events from a random start, and events at random; the ratios are to the
3-chunk acquisition's figure.

A script that reads a few events from each of many acquisitions drops each handle after a
few calls. A handle is watched from its third call on: opening a handle, reading 3 events and
dropping it is timed against the same with 2 events (a handle never watched), with no other
handle alive, and shown as a ratio.
"""

import gc
import mmap
import os
import random
import statistics
import struct
import tempfile
import time

import bench_cli
import quillstore


def write_acquisition(directory, chunks, per_chunk, size):
    os.makedirs(directory)
    with open(os.path.join(directory, "metadata.yml"), "w") as out:
        out.write("params:\n  model: mavik\n  channels: 8\n  windows: 4\n  samples: 64\nregisters: {}\n")
    for n in range(chunks):
        header = struct.pack("<II", 1, 0)
        index = bytearray()
        body = bytearray(header)
        for i in range(per_chunk):
            index += struct.pack("<II", len(body), size)
            body += bytes([(n * per_chunk + i) % 256]) * size
        with open(os.path.join(directory, f"{n}.bin"), "wb") as out:
            out.write(body)
        with open(os.path.join(directory, f"{n}.idx"), "wb") as out:
            out.write(index)


def plain_len(directory):
    total = 0
    n = 0
    while True:
        try:
            with open(os.path.join(directory, f"{n}.bin"), "rb"), open(os.path.join(directory, f"{n}.idx"), "rb") as idx:
                total += os.fstat(idx.fileno()).st_size // 8
        except OSError:
            return total
        n += 1


def plain_raw_event(directory, index):
    remaining = index
    n = 0
    while True:
        try:
            binf = open(os.path.join(directory, f"{n}.bin"), "rb")
            idx = open(os.path.join(directory, f"{n}.idx"), "rb")
        except OSError:
            raise IndexError("Index out of bounds")
        with binf, idx:
            count = os.fstat(idx.fileno()).st_size // 8
            if remaining < count:
                idx.seek(remaining * 8)
                offset, length = struct.unpack("<II", idx.read(8))
                with mmap.mmap(binf.fileno(), 0, access=mmap.ACCESS_READ) as data:
                    if offset + length > len(data):
                        raise IndexError("Index out of bounds")
                    event = data[offset:offset + length]
                return {"rawdata": event, "pkg_num": index, "event_num": index}
            remaining -= count
        n += 1


def bulk_read(directory):
    """Every event, each chunk read once."""
    events = []
    n = 0
    while os.path.exists(os.path.join(directory, f"{n}.idx")):
        with open(os.path.join(directory, f"{n}.idx"), "rb") as f:
            index = f.read()
        with open(os.path.join(directory, f"{n}.bin"), "rb") as f:
            data = f.read()
        for offset, length in struct.iter_unpack("<II", index):
            events.append(data[offset:offset + length])
        n += 1
    return events


MANY_CHUNKS = (300, 2000)


def kept_handle_times(path, rounds, rng):
    """Microseconds per raw_event of one kept handle, per way of walking the events, and per
    len()."""
    acq = quillstore.Acquisition(path)
    total = len(acq)
    for i in range(min(total, 3)):
        acq.raw_event(i)  # kept from here on
    start = rng.randrange(max(total - 2000, 1))
    walks = {
        "in order": range(total),
        "every third": range(0, total, 3),
        "2,000 from a random start": range(start, min(start + 2000, total)),
        "random": [rng.randrange(total) for _ in range(min(total, 20_000))],
    }

    def per_call(calls, indices):
        def run():
            for i in indices:
                acq.raw_event(i)
        return statistics.median(timed(run)[0] for _ in range(rounds)) / calls * 1e6

    times = {name: per_call(len(indices), indices) for name, indices in walks.items()}
    len_calls = 2000
    times["len()"] = statistics.median(
        timed(lambda: [len(acq) for _ in range(len_calls)])[0] for _ in range(rounds)) / len_calls * 1e6
    return total, times


def open_read_drop_times(path, rounds, cycles=200):
    """Microseconds per handle opened, read for its first 2 or 3 events and dropped, with no
    other handle alive; the two interleaved round by round."""
    def run(reads):
        for _ in range(cycles):
            acq = quillstore.Acquisition(path)
            for i in range(reads):
                acq.raw_event(i)
            del acq

    gc.collect()
    run(3)  # the first watch of the process sets up what later ones share
    times = {2: [], 3: []}
    for _ in range(rounds):
        for reads in times:
            times[reads].append(timed(lambda: run(reads))[0] / cycles * 1e6)
    return {reads: statistics.median(t) for reads, t in times.items()}


def timed(function):
    start = time.perf_counter()
    result = function()
    return time.perf_counter() - start, result


def main():
    cli = bench_cli.parser(__doc__.split("\n\n")[0])
    cli.add_argument("--events", type=bench_cli.positive_int, default=10_000, metavar="N",
                     help="events per chunk (default: %(default)s)")
    cli.add_argument("--size", type=bench_cli.positive_int, default=1024, metavar="B",
                     help="event size in bytes (default: %(default)s)")
    cli.add_argument("--rounds", type=bench_cli.positive_int, default=5, metavar="N",
                     help="rounds per reader (default: %(default)s)")
    cli.add_argument("--chunk-events", type=bench_cli.positive_int, default=25, metavar="N",
                     help="events per chunk of the 300- and 2,000-chunk acquisitions (default: %(default)s)")
    args = bench_cli.parse(cli)
    per_chunk, size, rounds = args.events, args.size, args.rounds
    with tempfile.TemporaryDirectory(prefix="quillstore-read-bench-") as root:
        path = os.path.join(root, "acq")
        write_acquisition(path, 3, per_chunk, size)
        acq = quillstore.Acquisition(path)
        total = len(acq)
        assert total == plain_len(path) == 3 * per_chunk
        for i in (0, per_chunk, total - 1):
            assert acq.raw_event(i) == plain_raw_event(path, i)
        print(f"quillstore_read: 3 chunks, {total} events of {size} B, {rounds} rounds (median)")

        def library():
            n = len(acq)
            for i in range(n):
                acq.raw_event(i)

        def plain():
            n = plain_len(path)
            for i in range(n):
                plain_raw_event(path, i)

        library_s = statistics.median(timed(library)[0] for _ in range(rounds))
        plain_s = statistics.median(timed(plain)[0] for _ in range(rounds))
        bulk_s = statistics.median(timed(lambda: bulk_read(path))[0] for _ in range(rounds))
        print(f"  quillstore raw_event + len():   {total / library_s:12,.0f} events/s")
        print(f"  plain Python reader (per call): {total / plain_s:12,.0f} events/s")
        print(f"  ratio:                          {plain_s / library_s:12.1f}x")
        print(f"  (for scale: each chunk read once, no per-call freshness: {total / bulk_s:,.0f} events/s)")

        len_rounds = 2000
        len_s = statistics.median(timed(lambda: [len(acq) for _ in range(len_rounds)])[0] for _ in range(rounds))
        plain_len_s = statistics.median(
            timed(lambda: [plain_len(path) for _ in range(len_rounds)])[0] for _ in range(rounds))
        print(f"  len(): quillstore {len_rounds / len_s:,.0f} calls/s, plain {len_rounds / plain_len_s:,.0f} calls/s, "
              f"ratio {plain_len_s / len_s:.1f}x")
        del acq

        drop = open_read_drop_times(path, rounds)
        print(f"  open, read, drop (no other handle alive): 2 events {drop[2]:,.0f} us, "
              f"3 events (watched) {drop[3]:,.0f} us, ratio {drop[3] / drop[2]:.2f}")

        rng = random.Random(1)
        rows = [(3, *kept_handle_times(path, rounds, rng))]
        for chunks in MANY_CHUNKS:
            many = os.path.join(root, f"acq-{chunks}")
            write_acquisition(many, chunks, args.chunk_events, size)
            rows.append((chunks, *kept_handle_times(many, rounds, rng)))
        base = rows[0][2]
        print(f"kept handle: microseconds per call (ratio to 3 chunks), {rounds} rounds (median)")
        names = list(base)
        print("  " + f"{'chunks':>6} {'events':>7}" + "".join(f"  {name:>26}" for name in names))
        for chunks, total, times in rows:
            cells = "".join(f"  {f'{times[n]:.2f} ({times[n] / base[n]:.2f})':>26}" for n in names)
            print("  " + f"{chunks:>6} {total:>7}" + cells)


if __name__ == "__main__":
    main()
