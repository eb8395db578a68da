#!/usr/bin/python3
"""Writes the seed corpus of every fuzz target into fuzz/corpus/<target>/ (run it again after
changing a seed here; the files are kept in the repository)."""
import gzip
import pathlib
import pickle
import struct

ROOT = pathlib.Path(__file__).resolve().parent / "corpus"
METADATA = (b"params:\n  model: lumetv3\n  channels: 2\n  windows: 4\n  samples: 8\n"
            b"  note: \"12\"\n  text: |\n    two\n    lines\nregisters:\n  0x10: 5\n  \"name\": [1, -2, 2.5, true, ~]\n")


def words(ws):
    return b"".join(struct.pack(">H", w & 0xFFFF) for w in ws)


def lumet_event(channels, windows, samples):
    out = [0x0001, 0x0002, 0x0003]
    for w in range(windows):
        for c in range(channels):
            out.append((c << 10) | (w << 1))
            out.extend((s * 7 + c) << 1 for s in range(samples))
        out.append(0xFFFF)
    out.append(0x0BAD)
    return words(out)


def chunk(events, header=b""):
    bin_ = bytearray()
    if header:
        bin_ += struct.pack("<II", 1, len(header)) + header
    idx = bytearray()
    for e in events:
        idx += struct.pack("<II", len(bin_), len(e))
        bin_ += e
    return struct.pack("<H", len(idx)) + bytes(idx) + bytes(bin_)


def request(method, target, headers=(), body=b""):
    head = f"{method} {target} HTTP/1.1\r\nHost: 127.0.0.1\r\n".encode()
    for h in headers:
        head += h.encode() + b"\r\n"
    if body:
        head += b"Content-Length: %d\r\n" % len(body)
    return head + b"\r\n" + body


JSON_META = b'{"metadata":"params:\\n  model: lumetv3\\n  channels: 2\\n  windows: 4\\n  samples: 8\\nregisters: {}\\n"}'

SEEDS = {
    "query": [b"\x00name=run1", b"\x02name=a%2Fb+c&path=1&len=0&metadata=1", b"\x04acquisition=a&index=18446744073709551615",
              b"\x06source_name=x&dest_name=y", b"\x09serial_number=A1&baud_rate=9600&rts_cts=1&timeouts=x",
              b"\x08port=%2Fdev%2FttyUSB0&baud_rate=115200&timeout_ms=100", b"\x0bmodel=lumetv3&events=x&answers=y",
              b"\x07board=127.0.0.1%3A5000&receiver=%5B%3A%3A1%5D%3A0&board=again"],
    "json": [b'\x00{"packages":["AD01","ff"]}', b"\x01" + JSON_META, b'\x02"x\\u00e9\\ud83d\\ude00"',
             b'\x03[["a"],[],["b","c"]]', b'\x00{"other":{"a":[1,-2.5e3,true,false,null]},"packages":[]}',
             b'\x00[["ad"]] trailing'],
    "address_hex": [b"127.0.0.1:8000", b"[::1]:80", b"[fe80::1%3]:65535", b"[::ffff:1.2.3.4]:1",
                    b"deadBEEF0001", b"0.0.0.0:0"],
    "http": [request("GET", "/acq/list"), request("GET", "/connection/info"), request("GET", "/server/debug-info"),
             request("GET", "/acq/show?name=a&metadata=1&len=1"), request("GET", "/acq/event?acquisition=a&index=0"),
             request("POST", "/acq?name=a", ["Content-Type: application/json"], JSON_META),
             request("PUT", "/acq/output?name=a") + request("GET", "/acq/output"),
             request("PUT", "/acq/misc-data?acquisition=a&type=pedestals_calibration", [], b"\x1f\x8b\x08\x00"),
             request("GET", "/acq/misc-data?acquisition=a&type=x"), request("DELETE", "/acq?name=a"),
             request("PUT", "/acq/move?source_name=a&dest_name=b"),
             request("PUT", "/board/raw", ["Content-Type: application/json"], b'{"packages":["0001"]}'),
             request("GET", "/board/raw?packages=1"), request("HEAD", "/openapi.json"),
             request("PUT", "/server/data-format?model=lumetv3&events=a&answers=b"),
             request("PUT", "/acq", ["Expect: 100-continue", "Content-Type: application/json"], b"{}"),
             b"GET /connection/list HTTP/1.0\r\n\r\n", request("GET", "/acq/show-all?len=1") + b"GARBAGE\r\n\r\n",
             # A declared length far beyond what is sent (and what memory holds).
             request("POST", "/acq?name=a", ["Content-Type: application/json", "Content-Length: 100111111111111"])
             + JSON_META],
    "chunk": [chunk([b"abc", b"", b"0123456789"]), chunk([b"\x00" * 16, b"x"], METADATA),
              chunk([]), struct.pack("<H", 12) + struct.pack("<III", 0, 4, 9) + b"zz"],
    "metadata": [METADATA, b"params:\n  model: mavik\n  channels: 8\n  windows: 4\n  samples: 64\nregisters: {}\n",
                 b"params: {model: x, channels: 1, windows: 1, samples: 1, b: !!binary aGk=, t: !local 3}\nregisters:\n  1: {a: .nan}\n",
                 # Anchors and aliases, nested (kept shared, written as anchors), and deep nesting.
                 b"params: &p {model: x, channels: 1, windows: 1, samples: 1}\nregisters:\n  a: &a [1, &s x]\n"
                 b"  b: &b [*a, *a, {k: *s}]\n  c: [*b, *b, *b]\n  *s : *p\n",
                 b"params: {model: x, channels: 1, windows: 1, samples: 1}\nregisters:\n  d: " + b"[{a: " * 20
                 + b"1" + b"}]" * 20 + b"\n",
                 # A long text aliased through nested lists (4.3 KB standing for 16 MB), and tag
                 # handles standing for a long prefix.
                 b"params: {model: x, channels: 1, windows: 1, samples: 1}\nregisters:\n  t: &t0 \"" + b"x" * 4000
                 + b"\"\n" + b"".join(b"  l%d: &t%d [" % (k + 1, k + 1) + b", ".join([b"*t%d" % k] * w) + b"]\n"
                                      for k, w in enumerate((10, 10, 10, 3))),
                 b"%TAG !e! tag:example.com,2000:" + b"p" * 2000 + b"\n---\nparams: {model: x, channels: 1, windows: 1,"
                 b" samples: 1}\nregisters:\n  t: [" + b", ".join([b"!e!a 1"] * 400) + b"]\n",
                 # YAML 1.1 as PyYAML reads it: merges, sets, ordered maps, times, escapes of
                 # surrogates, texts that read as other types.
                 b"params: {model: x, channels: 0x10, windows: 0o7, samples: +1, <<: {gain: 1:20}}\nregisters:\n"
                 b"  base: &b {a: yes, b: 017, c: 1_000, d: .5, e: 2001-12-14 21:59:43.10 -5}\n"
                 b"  m: {<<: [*b, {f: Off}], g: !!set {h, i}, o: !!omap [{j: 1}], p: !!pairs [{j: 2}]}\n"
                 b"  s: \"\\ud83d\\ude00 \\x85\\N\"\n  ? !!binary aGk=\n  : [!!float '1:30', !!int '0o17', ! '12']\n"],
    "pickle": [], "pedestals": [],
}

tables = [{"data": [[[1.0, 2.0, 3.5], [4, 5]], [[0.5] * 4]]}, ([[[1.0]]],), [[(1, 2)], [{1.5, 2.5}]]]
for proto in range(0, 6):
    for t in tables:
        SEEDS["pickle"].append(pickle.dumps(t, protocol=proto))
for proto in (2, 4, 5):
    for t in tables:
        SEEDS["pedestals"].append(gzip.compress(pickle.dumps(t, protocol=proto), mtime=0))
shared = [1.0, 2.0]
SEEDS["pickle"].append(pickle.dumps({"data": [[shared, shared]], b"other": None, "s": frozenset([1])}, protocol=4))

for model in ("lumetv3", "pirellv3", "brevanv2", "halvern_brevan", "mavik", "sondrelv1_evalr2"):
    SEEDS["parser_" + model] = [bytes([c, w, s, 0]) + lumet_event(c, w, s)
                                for c, w, s in ((1, 1, 4), (2, 3, 8), (4, 2, 16))] + [bytes([2, 4, 8, 0]) + words(range(64))]

for target, seeds in SEEDS.items():
    d = ROOT / target
    d.mkdir(parents=True, exist_ok=True)
    for i, seed in enumerate(seeds):
        (d / f"seed-{i:02d}").write_bytes(seed)
