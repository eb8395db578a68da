"""Metadata texts of every kind of value Python's yaml.safe_load builds, for the tests that compare
what the store keeps of a text with what yaml.safe_load reads from it (metadata_meaning.py).

`corpus()` is a fixed list of (name, style, text), the same at every run (seeded):
  - structures of ints (small, past 64 bits, negative), floats (inf, nan, -0.0, 1e-07, 1e+17),
    bools, None, texts of every awkward character (line breaks, trailing newlines, U+2028, NEL,
    tabs, quotes, colons, #, blanks at either end, texts that read as numbers, bools, dates or
    nulls in YAML 1.1 or 1.2), bytes, dates, naive and aware datetimes, sets, lists, dicts and
    sub-objects shared by several places (anchors and aliases), written by yaml.safe_dump in
    block, flow, allow_unicode, default, narrow (width=20: long scalars folded over lines) and
    canonical styles;
  - json.dumps texts;
  - YAML 1.1 forms written by hand: yes, Off, 017, 0o17, 1_000, 1:20, 0b101, .5, +12, ~, merge
    keys (<<: *b, <<: [*a, *b]), !!pairs, !!omap, !!set, !!binary, !!timestamp, explicit
    !!int / !!str / !!float / !!bool / !!null tags, "!", quoted and block scalars of every
    chomping, each as a value, in a list and as a key;
  - texts yaml.safe_load refuses, or the store's rules do: bad tags and values, keys Python
    cannot hash or that are given twice, recursive aliases, tabs, fields of params missing;
  - texts of each of the above with one character inserted or removed, at random.

As a script, `metadata_corpus.py OUT_DIR` writes case N to OUT_DIR/N.in.yml and lists the cases
in OUT_DIR/cases.txt ("N style name" per line)."""
import base64
import datetime
import json
import os
import random
import sys

import yaml

SEED = 20240501

AWKWARD_TEXTS = [
    "", " ", "a", "lead ", " trail", "two  spaces", "tab\there", "\t", "line\nbreak", "trailing\n", "trailing\n\n",
    "\n", "\n\n", "\nlead", "a\n\nb\n", "  indented\nx", "x\n  deeper\n", "cr\rlf", "crlf\r\n", "nel\x85x", "ls\u2028x",
    "ps\u2029x", "nbsp\u00a0x", "bom\ufeffx", "\x80\x9f", "\ufffe\uffff", "ctl\x01\x7f", "nul\x00", "quote'single",
    'quote"double', "back\\slash", "colon: space", "colon:nospace", "hash #comment", "#start", "- dash", "? q", ": c",
    "[x]", "{y}", "a, b", "&anchor", "*alias", "!tag", "|pipe", ">fold", "%pct", "@at", "`tick", "=", "<<", "~",
    "null", "Null", "NULL", "yes", "Yes", "no", "NO", "on", "Off", "y", "n", "true", "False", "12", "012", "017",
    "08", "09", "0o17", "0x1F", "0b101", "1_000", "1:20", "1:20:30", "+12", "-0", ".5", "1.", "1e3", "1e-07",
    "1.0e+17", ".inf", "-.Inf", ".nan", "NaN", "2024-05-01", "2024-5-1", "2024-05-01 12:30:00", "2024-05-01T12:30:00Z",
    "\u00b5s", "\u00fcmlaut", "\u4e2d\u6587", "\U0001f600", "x" * 120, "long words " * 12,
]
CHANNELS = [f"{n:02}" for n in range(16)]
MODELS = ["mavik", "sondrelv1_evalr2", "lumetv3", "12", "", "true", "0x10", "m o d e l", "line\nbreak"]


def _text(rng):
    if rng.random() < 0.7:
        return rng.choice(AWKWARD_TEXTS)
    return "".join(rng.choice(AWKWARD_TEXTS[:60]) for _ in range(rng.randint(2, 4)))


def _datetime(rng):
    t = datetime.datetime(rng.randint(1, 9999), rng.randint(1, 12), rng.randint(1, 28), rng.randint(0, 23),
                          rng.randint(0, 59), rng.randint(0, 59), rng.choice([0, 0, 1, 123456, 999999]))
    zone = rng.choice([None, None, datetime.timezone.utc, datetime.timezone(datetime.timedelta(hours=2)),
                       datetime.timezone(datetime.timedelta(hours=-5, minutes=-30)),
                       datetime.timezone(datetime.timedelta(hours=14)),
                       datetime.timezone(datetime.timedelta(hours=-23, minutes=-59))])
    return t.replace(tzinfo=zone)


def _scalar(rng, hashable=False):
    kind = rng.randrange(10)
    if kind == 0:
        return rng.choice([rng.randint(-1000, 1000), 0, 2**63 - 1, -2**63, 2**64 - 1, 2**64, 2**64 + 1, -2**63 - 1,
                           rng.getrandbits(200), -rng.getrandbits(130), 10**50])
    if kind == 1:
        floats = [rng.uniform(-1e6, 1e6), 1e-07, 1e17, 1e300, 5e-324, float("inf"), float("-inf"), -0.0, 0.1, 1 / 3,
                  2.5, 1e16, 123456789.0]
        if not hashable:
            floats.append(float("nan"))
        return rng.choice(floats)
    if kind == 2:
        return rng.choice([True, False, None])
    if kind == 3:
        return bytes(rng.getrandbits(8) for _ in range(rng.randint(0, 40)))
    if kind == 4:
        return datetime.date(rng.randint(1, 9999), rng.randint(1, 12), rng.randint(1, 28))
    if kind == 5:
        return _datetime(rng)
    return _text(rng)


def _value(rng, depth, shared):
    if depth <= 0 or rng.random() < 0.45:
        return _scalar(rng)
    if shared and rng.random() < 0.15:
        return rng.choice(shared)  # the same object again: yaml.safe_dump writes an anchor and aliases
    kind = rng.randrange(4)
    if kind == 0:
        out = [_value(rng, depth - 1, shared) for _ in range(rng.randint(0, 5))]
    elif kind == 1:
        out = {}
        for _ in range(rng.randint(0, 5)):
            out[_scalar(rng, hashable=True) if rng.random() < 0.4 else _text(rng)] = _value(rng, depth - 1, shared)
    elif kind == 2:
        out = {_scalar(rng, hashable=True) for _ in range(rng.randint(0, 4))}
    else:
        out = {rng.choice(CHANNELS): _value(rng, depth - 1, shared) for _ in range(rng.randint(1, 4))}
    shared.append(out)
    return out


def _board(rng):
    shared = []
    params = {"model": rng.choice(MODELS) if rng.random() < 0.9 else rng.randint(0, 99),
              "channels": rng.choice([8, 16, 2**64 - 1, 0]), "windows": rng.randint(0, 64), "samples": 64}
    for _ in range(rng.randint(0, 6)):
        params[_text(rng) if rng.random() < 0.8 else rng.randint(0, 9)] = _value(rng, 3, shared)
    block = {0x10 + 4 * k: rng.randint(0, 4095) for k in range(rng.randint(1, 12))}
    registers = {}
    for channel in rng.sample(CHANNELS, rng.randint(1, 16)):
        registers[channel] = block if rng.random() < 0.5 else {0x10: rng.randint(0, 9)}
    for _ in range(rng.randint(0, 8)):
        registers[_scalar(rng, hashable=True)] = _value(rng, 4, shared)
    doc = {"params": params, "registers": registers}
    if rng.random() < 0.2:
        doc["notes"] = _value(rng, 2, shared)  # another top-level key: not kept
    return doc


class _Dumper(yaml.SafeDumper):
    """yaml.safe_dump's dumper, writing a set's items in an order of their own: the order a set
    iterates in changes from run to run with Python's hashes of texts."""


_Dumper.add_representer(
    set, lambda dumper, data: dumper.represent_set(sorted(data, key=lambda v: (type(v).__name__, repr(v)))))


def _dump(doc, style):
    options = {
        "block": {"default_flow_style": False, "sort_keys": False},
        "flow": {"default_flow_style": True, "sort_keys": False},
        "unicode": {"allow_unicode": True, "sort_keys": False},
        "default": {},
        "narrow": {"width": 20, "sort_keys": False},
        "canonical": {"canonical": True, "sort_keys": False},
    }[style]
    try:
        return yaml.dump(doc, Dumper=_Dumper, **options)
    except TypeError:  # keys of several types cannot be sorted
        return yaml.dump(doc, Dumper=_Dumper, **dict(options, sort_keys=False))


def _json_value(rng, depth):
    if depth <= 0 or rng.random() < 0.5:
        return rng.choice([rng.randint(-10**6, 10**6), 2**64 + 1, -(2**70), 1e-07, 1e+100, 1.5e300, 0.5, -0.0, True,
                           False, None, _text(rng), float("nan"), float("inf")])
    if rng.random() < 0.5:
        return [_json_value(rng, depth - 1) for _ in range(rng.randint(0, 4))]
    return {_text(rng): _json_value(rng, depth - 1) for _ in range(rng.randint(0, 4))}


def _json(rng, i):
    params = {"model": rng.choice(MODELS), "channels": 8, "windows": 4, "samples": 64}
    for _ in range(rng.randint(0, 3)):
        params[_text(rng)] = _json_value(rng, 2)
    doc = {"params": params, "registers": {rng.choice(CHANNELS): _json_value(rng, 3) for _ in range(rng.randint(0, 6))}}
    options = [{}, {"indent": 2}, {"separators": (",", ":")}, {"ensure_ascii": False}][i % 4]
    return json.dumps(doc, **options)


PARAMS = "params: {model: m, channels: 1, windows: 1, samples: 1}\n"

# Scalars as written by hand, each tried as a value, in a list, and as a key.
HAND_SCALARS = [
    "yes", "Yes", "YES", "no", "No", "Off", "on", "ON", "y", "n", "true", "False", "TRUE", "~", "null", "Null", "NULL",
    "''", '""', "017", "0o17", "08", "09", "0x1F", "0x_", "0b101", "0b", "+12", "-0", "+0", "1_000", "1__0", "0_",
    "1:20", "1:20:30", "-1:20", "0:20", "60:00", "1:60", "1:20.5", "-1:30.25", ".5", "5.", "+.5", "-.5", "1e5", "1e-07",
    "1.0e+5", "1.5E-3", "1.e+3", "1_0.5", ".inf", "-.Inf", "+.INF", ".nan", ".NaN", ".NAN", "+.nan", "nan", "inf",
    "2001-12-14", "2001-12-14t21:59:43.10-05:00", "2001-12-14 21:59:43.10 -5", "2001-12-14 21:59:43",
    "2001-12-14T21:59:43Z", "2001-1-1", "2001-02-29", "2000-02-29", "2001-12-14 24:00:00", "<<", "=",
    "18446744073709551616", "-9223372036854775809", "0x" + "f" * 40, "1" + "0" * 4300, "1" + "0" * 4301,
    "!!int 12", "!!int '0o17'", "!!int ' 12 '", "!!int '1:-2'", "!!int '0x0x1f'", "!!int x", "!!int ''",
    "!!str 12", "!!str yes", "!!str ~", "!!float 1", "!!float 1e5", "!!float '1:30'", "!!float nan", "!!float -.nan",
    "!!float 'INF'", "!!float x", "!!bool Yes", "!!bool OFF", "!!bool y", "!!null x", "!!null ''",
    "!!binary aGk=", "!!binary aGk", "!!binary 'aG Vs\nbG8='", "!!binary ''", "!!binary 'aGk=ignored'",
    "!!timestamp 2001-12-14", "!!timestamp '2001-1-1 1:02:03'", "!!timestamp 2001-13-01", "!!timestamp yesterday",
    "! 12", "! '12'", "! yes", "!thing 1", "!!python/tuple [1]", "!<tag:example.com,2000:x> 1",
    "'1e3'", "\"a\\tb\"", "\"\\x85\"", "\"\\u2028\"", "\"\\N\\_\\L\\P\"", "'it''s'", "\"\\x00\"", "'tab\there'",
    "\"\\e\\a\\b\\v\\f\\/\"", "!!str", "!!null",
]

# Values as written by hand that need lines of their own: block scalars of every chomping,
# and scalars folded over lines.
HAND_BLOCKS = [
    "|\n    a\n    b\n", "|-\n    a\n    b\n", "|+\n    a\n    b\n\n\n", ">\n    a\n    b\n\n    c\n",
    ">-\n    a\n    b\n", ">+\n    a\n\n", "|2\n     lead\n    x\n", ">1-\n     x\n", "|\n\n    after blank\n",
    "'first\n    second\n\n    third'\n", "\"a\\\n    b\"\n", "plain\n    folded\n\n    twice\n",
    "|\n    tab\there\n", "|\n    \u2028inside\n",
]

# Whole registers sections as written by hand: merges, sets, ordered maps, anchors.
HAND_REGISTERS = [
    "  base: &b {a: 1, b: 2}\n  m: {<<: *b, c: 3}\n",
    "  base: &b {a: 1, b: 2}\n  m: {<<: *b, a: 9}\n",
    "  a: &a {x: 1, y: 1}\n  b: &b {y: 2, z: 2}\n  m: {<<: [*a, *b]}\n  n: {<<: [*b, *a], w: 0}\n",
    "  a: &a {x: 1}\n  b: &b {<<: *a, y: 2}\n  c: {<<: *b, z: 3}\n",
    "  m:\n    ? !!merge x\n    : {a: 1}\n    b: 2\n",
    "  m:\n    <<: !thing {a: 1}\n    <<: !!set {b}\n",
    "  s: !!set {a, b, 1, 1.5}\n  e: !!set {}\n",
    "  o: !!omap [{a: 1}, {b: 2}, {a: 3}]\n  p: !!pairs [{a: 1}, {a: 2}]\n  e: [!!omap [], !!pairs []]\n",
    "  o: !!omap [!thing {a: 1}, {[1]: 2}, {{b: 3}: [4]}]\n",
    "  long: &t \"a text long enough to be worth an anchor\"\n  again: *t\n  list: [*t, *t]\n",
    "  k: &k key\n  m: {*k : 1}\n",
    "  ? &k long key of some length\n  : 1\n  m: {*k : 2}\n",
    "  l: &l [1, [2, 3]]\n  m: {x: *l, y: *l}\n",
    "  ? !!value v\n  : 1\n  ? =\n  : 2\n",
    "  n: &n .nan\n  m: [*n, *n]\n",
    "  d: &d {a: [1, 2]}\n  s: !!set {? *d : null}\n",
    "  a: 1 # a comment\n  # a line of comment\n  b: 2\n",
    "  a: !!map {b: !!seq [1, 2], c: !!str 1}\n  d: ! [1]\n  e: ! {f: 1}\n",
    "  '00': a\n  '08': b\n  08: c\n",
    "  1: int\n  '1': text\n  1.5: float\n  ~: none\n  true: bool\n  2001-12-14: date\n",
]

# Whole texts as written by hand.
HAND_TEXTS = [
    "%YAML 1.1\n---\n" + PARAMS + "registers: {a: 1}\n...\n",
    "---\n" + PARAMS + "registers:\n",
    "# comment\n" + PARAMS + "other: {[1]: !thing x}\nregisters: {a: 1}\n",
    "defaults: &d {model: m, channels: 8, windows: 4, samples: 64, gain: 2}\nparams:\n  <<: *d\n  gain: 3\n"
    "registers: {}\n",
    "params:\n  <<: [{model: a, channels: 1}, {model: b, windows: 2, samples: 3}]\n  extra: 1\nregisters: {}\n",
    "<<: {params: {model: m, channels: 1, windows: 1, samples: 1}}\nregisters: {a: 1}\n",
    "params: &p {model: m, channels: 1, windows: 1, samples: 1, x: [1, 2]}\nregisters: {p: *p}\n",
    "params: {model: &m 0x10, channels: &c 0x10, windows: 0o17, samples: +0b101}\nregisters: {m: *m, c: *c}\n",
    "params: {samples: 3, model: m, windows: 2, x: y, channels: 1}\nregisters: {}\n",
    "params: {model: m, channels: 1, windows: 1, samples: 1, 1: one, 1.0: onef, ~: none}\nregisters: {}\n",
    "other: &o {a: [1, 2]}\n" + PARAMS + "registers: {x: *o, y: *o}\n",
    "\ufeff" + PARAMS + "registers: {}\n",
    PARAMS + "registers: {a: \"tab\there\", b: 'x\ty'}\n",
]

# Texts yaml.safe_load refuses, or the store's rules do.
REFUSED = [
    "", "# nothing\n", "just text\n", "- 1\n", "registers: {}\n", PARAMS,
    "params:\nregisters: {}\n", "params: ~\nregisters: {}\n", "params: [1]\nregisters: {}\n",
    PARAMS + "registers: ~\n", PARAMS + "registers: [1]\n", PARAMS + "registers: 5\n", PARAMS + "registers: !!set {a}\n",
    "params: {model: m, channels: '8', windows: 1, samples: 1}\nregisters: {}\n",
    "params: {model: m, channels: -1, windows: 1, samples: 1}\nregisters: {}\n",
    "params: {model: m, channels: 8.0, windows: 1, samples: 1}\nregisters: {}\n",
    "params: {model: m, channels: !!int 8, windows: 1, samples: 1}\nregisters: {}\n",
    "params: {model: m, channels: 18446744073709551616, windows: 1, samples: 1}\nregisters: {}\n",
    "params: {model: [m], channels: 1, windows: 1, samples: 1}\nregisters: {}\n",
    "params: {model: m, model: n, channels: 1, windows: 1, samples: 1}\nregisters: {}\n",
    "params: {model: m, channels: 1, windows: 1, samples: 1, x: 1, x: 2}\nregisters: {}\n",
    "params: {model: m, channels: 1, windows: 1, samples: 1, [x]: 1}\nregisters: {}\n",
    "params: {model: m, channels: 1, windows: 1, samples: 1, !thing x: 1}\nregisters: {}\n",
    PARAMS + "registers: {}\nparams: {model: m}\n",
    PARAMS + "registers: {a: 1, a: 2}\n", PARAMS + "registers: {1: a, 1.0: b}\n", PARAMS + "registers: {1: a, true: b}\n",
    PARAMS + "registers: {0: a, -0.0: b}\n", PARAMS + "registers: {.nan: a, .nan: b}\n",
    PARAMS + "registers: {a: {b: 1, b: 2}}\n", PARAMS + "registers: {s: !!set {a, a}}\n",
    PARAMS + "registers: {&k a: 1, *k : 2}\n", PARAMS + "registers: {2001-12-14 00:00:00Z: a, 2001-12-14 01:00:00+01:00: b}\n",
    PARAMS + "registers: {[1, 2]: 3}\n", PARAMS + "registers: {? {a: 1} : 1}\n", PARAMS + "registers: {? !!set {a} : 1}\n",
    PARAMS + "registers: {? !!omap [{a: 1}] : 1}\n", PARAMS + "registers: {a: !thing 1}\n",
    PARAMS + "registers: {a: !!python/tuple [1, 2]}\n", PARAMS + "registers: {a: !!merge x}\n",
    PARAMS + "registers: {a: !!value x}\n", PARAMS + "registers: {a: <<}\n", PARAMS + "registers: {a: =}\n",
    PARAMS + "registers: {a: !!str [1]}\n", PARAMS + "registers: {a: !!seq {b: 1}}\n", PARAMS + "registers: {a: !!map [1]}\n",
    PARAMS + "registers: {a: !!set [b]}\n", PARAMS + "registers: {a: !!omap {b: 1}}\n",
    PARAMS + "registers: {a: !!omap [{b: 1, c: 2}]}\n", PARAMS + "registers: {a: !!pairs [b]}\n",
    PARAMS + "registers: {a: !!omap [{<<: {b: 1}}]}\n", PARAMS + "registers: {a: !!omap [{=: 1}]}\n",
    PARAMS + "registers: {m: {<<: 1}}\n", PARAMS + "registers: {m: {<<: [{a: 1}, 2]}}\n",
    PARAMS + "registers: {m: {<<: {[1]: 2}}}\n", PARAMS + "registers: {? !!value [1] : 1}\n",
    PARAMS + "registers: &r {a: [1, *r]}\n", PARAMS + "registers: {a: &x [*x]}\n", PARAMS + "registers: {a: *x}\n",
    PARAMS + "registers: {a: &x 1, b: &x 2}\n", PARAMS + "registers: {a: &m {<<: *m}}\n",
    "params: &p {model: m, channels: 1, windows: 1, samples: 1, self: *p}\nregisters: {}\n",
    PARAMS + "registers:\n  a:\t1\n", PARAMS + "registers: {a: 1}\t\n", "params:\t{model: m}\n",
    PARAMS + "registers: {a: [unclosed\n", PARAMS + "registers: {a: 1}\n---\nother: 1\n",
    PARAMS + "registers: {a: 1}\n---\n", "%YAML 2.0\n---\n" + PARAMS + "registers: {}\n",
    PARAMS + "registers: {a: !!int 1" + "0" * 4300 + "}\n",
]


def _hand_written():
    out = []
    for k, s in enumerate(HAND_SCALARS):
        out.append((f"hand-value-{k}", PARAMS + "registers:\n  k: " + s + "\n"))
        out.append((f"hand-flow-{k}", PARAMS + "registers: {k: " + s + ", l: [" + s + ", " + s + "]}\n"))
        key = s if "\n" not in s else repr(s)
        out.append((f"hand-key-{k}", PARAMS + "registers:\n  ? " + key + "\n  : v\n  " + key + "x: w\n"))
        out.append((f"hand-params-{k}", "params:\n  model: " + s + "\n  channels: 1\n  windows: 1\n  samples: 1\n  x: " + s
                    + "\nregisters: {}\n"))
    for k, s in enumerate(HAND_BLOCKS):
        out.append((f"hand-block-{k}", PARAMS + "registers:\n  k: " + s + "  after: 1\n"))
    for k, r in enumerate(HAND_REGISTERS):
        out.append((f"hand-registers-{k}", PARAMS + "registers:\n" + r))
    for k, t in enumerate(HAND_TEXTS):
        out.append((f"hand-text-{k}", t))
    return out


def _mutated(rng, texts, count):
    """Each of `count` texts with one character inserted or removed at random."""
    pieces = list(" \t\n:-?,[]{}#&*!|>'\"%@`~=<.0aZ") + ["\u2028", "\x85", ": ", "- ", "  "]
    out = []
    for k in range(count):
        text = rng.choice(texts)
        at = rng.randrange(len(text) + 1)
        if text and rng.random() < 0.4:
            text = text[:at] + text[at + 1:]
        else:
            text = text[:at] + rng.choice(pieces) + text[at:]
        out.append((f"mutated-{k}", text))
    return out


def corpus(generated=300, jsons=60, mutations=400):
    rng = random.Random(SEED)
    cases = []
    styles = ["block", "flow", "unicode", "default", "narrow"]
    for k in range(generated):
        style = styles[k % len(styles)]
        cases.append((f"generated-{k}", style, _dump(_board(rng), style)))
    for k in range(10):
        cases.append((f"canonical-{k}", "canonical", _dump(_board(rng), "canonical")))
    for k in range(jsons):
        cases.append((f"json-{k}", "json", _json(rng, k)))
    cases += [(name, "hand", text) for name, text in _hand_written()]
    cases += [(f"refused-{k}", "refused", text) for k, text in enumerate(REFUSED)]
    cases += [(name, "mutated", text) for name, text in _mutated(rng, [c[2] for c in cases if len(c[2]) < 4000], mutations)]
    return cases


def main(out_dir):
    lines = []
    for n, (name, style, text) in enumerate(corpus()):
        with open(os.path.join(out_dir, f"{n}.in.yml"), "w", encoding="utf-8", newline="") as f:
            f.write(text)
        lines.append(f"{n} {style} {name}\n")
    with open(os.path.join(out_dir, "cases.txt"), "w") as f:
        f.writelines(lines)


if __name__ == "__main__":
    main(sys.argv[1])
