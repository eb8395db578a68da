"""Parsing speed per board model: Acquisition.parsed_event against a plain numpy parser.

For each model, one acquisition of 10,000 synthetic events (2,048 samples each: 4 channels x
8 windows x 64 samples where the model's channel field has two bits, 8 x 4 x 64 otherwise) is
written to a temporary directory. Both sides read every event through the same Acquisition:
quillstore with parsed_event(i); the baseline with raw_event(i)["rawdata"], then numpy (decode the words,
split the channels, .tolist()). The baseline's dicts are checked equal to quillstore's first.
Figures are medians of a few rounds; the ratio is baseline time / quillstore time.
"""

import os
import statistics
import struct
import sys
import tempfile
import time

import numpy as np
import yaml

import bench_cli
import quillstore

EVENTS = 10_000
S = 64  # samples per window
RNG = np.random.default_rng(20261212)


def be_bytes(rows):
    """Big-endian bytes of a (events, words) array of word values."""
    return np.ascontiguousarray(rows, dtype=">u2")


def write_acquisition(directory, params, events):
    os.makedirs(directory)
    with open(os.path.join(directory, "metadata.yml"), "w") as out:
        yaml.safe_dump({"params": params, "registers": {}}, out, sort_keys=False)
    raw = be_bytes(events)
    size = raw.shape[1] * 2
    with open(os.path.join(directory, "0.bin"), "wb") as out:
        out.write(raw.tobytes())
    with open(os.path.join(directory, "0.idx"), "wb") as out:
        out.write(b"".join(struct.pack("<II", i * size, size) for i in range(len(raw))))


def samples12(shape):
    return RNG.integers(1, 4096, size=shape, dtype=np.uint32)


def start_labels(modulo):
    return RNG.integers(0, modulo, size=EVENTS, dtype=np.uint32)


# ---------------------------------------------------------------------------------------------
# Event generators: (events, words) arrays in each model's layout with its default keys.

def gen_lumetv3():
    c, w = 4, 8
    params = {"model": "lumetv3", "channels": c, "windows": 512, "samples": S}
    start = start_labels(512)
    rows = []
    sam = samples12((EVENTS, w, c, S)) << 1
    ev = np.zeros((EVENTS, 3 + w * (c * (S + 1) + 1) + 1), dtype=np.uint32)
    for k in range(w):
        label = (start + k) % 512
        base = 3 + k * (c * (S + 1) + 1)
        for ch in range(c):
            at = base + ch * (S + 1)
            ev[:, at] = (ch << 10) | (label << 1)
            ev[:, at + 1:at + 1 + S] = sam[:, k, ch]
    return params, ev


def gen_pirellv3(model="pirellv3"):
    c, w = 4, 8
    params = {"model": model, "channels": c, "windows": 256, "samples": S}
    start = start_labels(256)
    sam = samples12((EVENTS, w * c, S)) << 1
    ev = np.zeros((EVENTS, 3 + w * c * (S + 1) + 1), dtype=np.uint32)
    for r in range(w * c):
        at = 3 + r * (S + 1)
        ev[:, at] = ((r % c) << 9) | (((start + r // c) % 256) << 1)
        ev[:, at + 1:at + 1 + S] = sam[:, r]
    return params, ev


def gen_halvern(model):
    chans, w = 8, 4
    params = {"model": model, "channels": chans, "windows": 256, "samples": S}
    start = start_labels(256)
    sam = samples12((EVENTS, 2, w * 4, S))
    part = 3 + w * 4 * (S + 1)
    ev = np.zeros((EVENTS, 2 * part + 2), dtype=np.uint32)
    for chip in range(2):
        base = chip * (part + 1)
        ev[:, base] = chip << 12
        for r in range(w * 4):
            at = base + 3 + r * (S + 1)
            ev[:, at] = ((r % 4) << 8) | ((start + r // 4) % 256)
            ev[:, at + 1:at + 1 + S] = sam[:, chip, r]
        ev[:, base + part] = 0xFFFF
    return params, ev


def gen_mavik():
    chans, w = 8, 4
    params = {"model": "mavik", "channels": chans, "windows": 64, "samples": S}
    start = start_labels(64)
    pl = 4 * S + 17
    sam = samples12((EVENTS, 2 * w, 4, S))
    ev = np.zeros((EVENTS, 2 * w * pl), dtype=np.uint32)
    for p in range(2 * w):
        base = p * pl
        ev[:, base] = p % 2
        for b in range(4):
            at = base + 7 + b * (S + 2)
            ev[:, at] = (start + p // 2) % 64
            ev[:, at + 1] = b
            ev[:, at + 2:at + 2 + S] = sam[:, p, b]
    return params, ev


def gen_sondrelv1():
    chans, w = 8, 4
    plen = S + 5
    params = {"model": "sondrelv1_evalr2", "channels": chans, "windows": 64, "samples": S, "package_len": plen}
    start = start_labels(64)
    sam = samples12((EVENTS, w * chans, S))
    timing = RNG.integers(0, 4096, size=(EVENTS, w * chans, 2), dtype=np.uint32)
    ev = np.zeros((EVENTS, w * chans * plen), dtype=np.uint32)
    for k in range(w * chans):
        at = k * plen
        ev[:, at] = k % chans
        ev[:, at + 1] = timing[:, k, 0]
        ev[:, at + 2] = timing[:, k, 1]
        ev[:, at + 3] = (start + k // chans) % 64
        ev[:, at + 4:at + 4 + S] = sam[:, k]
        ev[:, at + plen - 1] = 0xFA5A
    return params, ev


# ---------------------------------------------------------------------------------------------
# The numpy baseline: decode words, cut into windows (a header and the samples of one channel),
# split by channel, .tolist().

def split_channels(nchan, chans, labels, samples, windows, s):
    """The dict lists from per-window channel numbers, labels and sample rows."""
    data, labs, times = [], [], []
    ramp = np.arange(s, dtype=np.int64)
    for ch in range(nchan):
        sel = chans == ch
        lab = labels[sel].astype(np.int64)
        data.append(samples[sel].astype(np.float32).ravel().tolist())
        labs.append(lab.tolist())
        if len(lab):
            rel = (lab - lab[0]) % 65536 + np.where(lab < lab[0], windows & 0xFFFF, 0)
            times.append(((rel[:, None] * s + ramp) % 65536).ravel().tolist())
        else:
            times.append([])
    return {"data": data, "window_labels": labs, "time": times, "timing": None}


def np_lumetv3(raw, p, table):
    words = np.frombuffer(raw, dtype=">u2")
    c, w = table[len(raw)]
    bl = S + 1
    wl = c * bl + 1
    blocks = words[3:3 + w * wl].reshape(w, wl)[:, :c * bl].reshape(w * c, bl)
    head = blocks[:, 0]
    return split_channels(c, (head & 0x0C00) >> 10, (head & 0x03FE) >> 1, (blocks[:, 1:] & 0x1FFF) >> 1,
                          p["windows"], S)


def lumetv3_table(p):
    table = {}
    for w in range(1, p["windows"]):
        for c in range(1, p["channels"] + 1):
            table.setdefault((c * (S + 1) + 1) * 2 * w + 8, (c, w))
    return table


def np_pirellv3(raw, p, _):
    words = np.frombuffer(raw, dtype=">u2")
    rows = words[3:len(words) - 1].reshape(-1, S + 1)
    first = np.unique((rows[:p["channels"], 0] & 0x0600) >> 9)
    index = np.arange(len(rows)) % len(first)
    chans = first[index]
    head = rows[:, 0]
    return split_channels(p["channels"], chans, (head & 0x01FE) >> 1, (rows[:, 1:] & 0x1FFF) >> 1,
                          p["windows"], S)


def np_halvern(raw, p, _):
    words = np.frombuffer(raw, dtype=">u2")[:-1]
    stops = np.flatnonzero(words == 0xFFFF)
    per_chip = p["channels"] // 2
    chans, labels, samples = [], [], []
    for piece in np.split(words, stops):
        piece = piece[1:] if len(piece) and piece[0] == 0xFFFF else piece
        wins = piece[3:].reshape(-1, S + 1)
        chans.append(per_chip * (piece[0] >> 12) + ((wins[:, 0] & 0x0300) >> 8))
        labels.append(wins[:, 0] & 0x00FF)
        samples.append(wins[:, 1:] & 0x0FFF)
    return split_channels(p["channels"], np.concatenate(chans), np.concatenate(labels), np.concatenate(samples),
                          p["windows"], S)


def np_mavik(raw, p, _):
    words = np.frombuffer(raw, dtype=">u2")[:-2]
    pl = 4 * S + 17
    starts = np.arange(0, len(words), pl)
    blocks = words[(starts + 7)[:, None] + np.arange(4 * (S + 2))].reshape(-1, S + 2)
    chans = np.repeat(4 * words[starts].astype(np.int64), 4) + blocks[:, 1]
    return split_channels(p["channels"], chans, blocks[:, 0], blocks[:, 2:], p["windows"], S)


def np_sondrelv1(raw, p, _):
    words = np.frombuffer(raw, dtype=">u2")
    plen = p["package_len"]
    stops = np.flatnonzero(words == 0xFA5A)
    starts = np.concatenate(([0], stops[:-1] + 1))
    starts = starts[stops - starts + 1 == plen]
    pk = words[starts[:, None] + np.arange(plen)]
    pk = pk[(pk[:, 4] != 0) | (pk[:, 5] != 0)]
    chans = pk[:, 0] & 0x3F
    labels = (pk[:, 3] & 0x3F).astype(np.int64)
    timing = ((pk[:, 1] & 0x0FFF).astype(np.uint32) << 12) | (pk[:, 2] & 0x0FFF)
    samples = pk[:, 4:4 + S]
    ref = min(labels[chans == ch][0] for ch in range(p["channels"]) if np.any(chans == ch))
    data, labs, times, timings = [], [], [], []
    ramp = np.arange(S, dtype=np.int64)
    for ch in range(p["channels"]):
        sel = chans == ch
        lab = labels[sel]
        data.append(samples[sel].astype(np.float32).ravel().tolist())
        labs.append(lab.tolist())
        timings.append(timing[sel].tolist())
        turns = np.concatenate(([0], np.cumsum(np.diff(lab) <= 0))) * p["windows"]
        times.append(((((lab - ref) + turns)[:, None] * S + ramp) % 65536).ravel().tolist())
    return {"data": data, "window_labels": labs, "time": times, "timing": timings}


MODELS = [
    ("lumetv3", gen_lumetv3, np_lumetv3, lumetv3_table),
    ("pirellv3", gen_pirellv3, np_pirellv3, None),
    ("brevanv2", lambda: gen_pirellv3("brevanv2"), np_pirellv3, None),
    ("halvern_brevan", lambda: gen_halvern("halvern_brevan"), np_halvern, None),
    ("halvern_pirell", lambda: gen_halvern("halvern_pirell"), np_halvern, None),
    ("mavik", gen_mavik, np_mavik, None),
    ("sondrelv1_evalr2", gen_sondrelv1, np_sondrelv1, None),
]


def timed(fn):
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


def main():
    cli = bench_cli.parser(__doc__)
    cli.add_argument("--rounds", type=bench_cli.positive_int, default=3, metavar="N",
                     help="rounds per model (default: %(default)s)")
    cli.add_argument("--models", nargs="+", choices=[m[0] for m in MODELS], metavar="MODEL",
                     help="only these model ids, of " + ", ".join(m[0] for m in MODELS) + " (default: all)")
    args = bench_cli.parse(cli)

    print(f"{EVENTS} events per model, {args.rounds} rounds, medians; ratio = numpy time / quillstore time")
    print(f"{'model':18} {'bytes/event':>11} {'quillstore ev/s':>16} {'MB/s':>8} {'numpy ev/s':>11} {'MB/s':>8} {'ratio':>6}")
    with tempfile.TemporaryDirectory(prefix="parse-bench-") as tmp:
        for model, gen, np_parse, prepare in MODELS:
            if args.models and model not in args.models:
                continue
            params, events = gen()
            path = os.path.join(tmp, model)
            write_acquisition(path, params, events)
            acq = quillstore.Acquisition(path)
            assert len(acq) == EVENTS
            extra = prepare(params) if prepare else None
            for i in (0, 1, EVENTS - 1):
                mine = acq.parsed_event(i)
                theirs = np_parse(acq.raw_event(i)["rawdata"], params, extra)
                if mine != theirs:
                    sys.exit(f"{model}: event {i} parses differently with numpy")

            def ours():
                for i in range(EVENTS):
                    acq.parsed_event(i)

            def baseline():
                for i in range(EVENTS):
                    np_parse(acq.raw_event(i)["rawdata"], params, extra)

            q = statistics.median(timed(ours) for _ in range(args.rounds))
            b = statistics.median(timed(baseline) for _ in range(args.rounds))
            size = events.shape[1] * 2
            mb = EVENTS * size / 1e6
            print(f"{model:18} {size:11} {EVENTS / q:16.0f} {mb / q:8.1f} {EVENTS / b:11.0f} {mb / b:8.1f} {b / q:6.1f}")


if __name__ == "__main__":
    main()
