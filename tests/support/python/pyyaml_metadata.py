"""Metadata as users write it, with PyYAML's yaml.safe_dump (channels that share one dict of
registers are written once under an anchor, &id001, and as aliases, *id001, after it), and texts
of a kilobyte or so whose aliases stand for a megabyte or more: what the store must accept and
what it must refuse, for the tests of reading metadata and of creating an acquisition over HTTP.
Also metadata of the Python values yaml.safe_dump writes with tags or in forms of their own
(bytes as !!binary, sets as !!set, dates as plain scalars, texts with escapes): all accepted.

As a script, `pyyaml_metadata.py OUT_DIR` writes each text to OUT_DIR/<name>.yml and lists them
in OUT_DIR/cases.txt, one line each: "accepted" or "refused", then the file name; the texts of
Python values go to OUT_DIR/values.txt, one line each: "same" or "changed" (what the store
writes loads as other values: a date is kept as text), then the file name."""
import datetime
import os
import sys

import yaml

from alias_metadata import aliased_text


def params(channels):
    return {"model": "sondrelv1_evalr2", "channels": channels, "windows": 4, "samples": 64}


def registers(count, offset=0):
    """A board's register block: addresses from 0x10 on, with values that differ per block."""
    return {0x10 + 4 * k: (37 * k + offset) % 4096 for k in range(count)}


def shared_by_channels(channels, count):
    block = registers(count)
    return yaml.safe_dump({"params": params(channels), "registers": {f"ch{c}": block for c in range(channels)}})


def block_aliased_by_channels(channels, count):
    block = registers(count)
    values = {"block": block}
    values.update({f"ch{c}": block for c in range(channels)})
    return yaml.safe_dump({"params": params(channels), "registers": values})


def written_out(channels, count):
    values = {f"ch{c}": registers(count, c) for c in range(channels)}
    return yaml.safe_dump({"params": params(channels), "registers": values})


# (name, text, accepted)
CASES = [
    ("128-channels-sharing-40-registers", shared_by_channels(128, 40), True),
    ("256-channels-sharing-40-registers", shared_by_channels(256, 40), True),
    ("block-of-50-registers-aliased-by-128-channels", block_aliased_by_channels(128, 50), True),
    ("512-channels-sharing-100-registers", shared_by_channels(512, 100), True),
    ("256-channels-of-40-registers-written-out", written_out(256, 40), True),
    # A 1.4 KB text: 32 x 32 aliases of a scalar of 1,000 bytes, which read as 1 MB.
    ("32x32-aliases-of-1000-bytes", aliased_text(1000, [32, 32]), False),
    # A 4.4 KB text: 3,000 aliases of a scalar of 4,000 bytes, which read as 13.6 MB.
    ("3000-aliases-of-4000-bytes", aliased_text(4000, [10, 10, 10, 3]), False),
]


def board_settings(channels, **dump_options):
    """A board's settings as a script keeps them: calibration bytes, sets of channels, texts
    with a unit or a note, numbers of every kind, and registers with bytes and set values."""
    settings = dict(params(channels))
    settings.update({
        "baseline": bytes(range(0, 256, 3)),
        "disabled_channels": {3, 5},
        "labels": {"top", "bottom"},
        "gain": 1.5,
        "threshold_mv": -12.25,
        "full_scale": float("inf"),
        "trigger": {"source": "ext", "delay_ns": 120, "enabled": True, "window": [0, 64]},
        "note": "bench run\nsecond line\n",
        "unit": "\u00b5s",
        "range": "0\u00a0to\u00a01\u00a0V",
        "operator": None,
        "controls": "\x80\x9f\ufeff\ufffe\uffff",
    })
    if not dump_options.get("allow_unicode"):
        # Written as escapes. With allow_unicode they are written as they are, and PyYAML reads
        # its own text back as other values (line breaks, folded), where the store reads the
        # characters.
        settings["separators"] = "a\u2028b\u2029c\x85d"
    regs = {f"ch{c}": registers(8, c) for c in range(channels)}
    if dump_options.get("default_flow_style"):
        # In block style a bytes key is written "? !!binary |" and a literal block, which the
        # store's YAML library cannot read as a key; in flow style it is a quoted text.
        regs[bytes([0x10, 0x20])] = "a bytes key"
    regs["lut"] = b"\x00\x01\xfe\xff"
    regs["masks"] = {0x10, 0x14}
    return yaml.safe_dump({"params": settings, "registers": regs}, **dump_options)


def dated_run(channels):
    """Dates and times, which yaml.safe_dump writes as plain scalars, as keys and as values."""
    start = datetime.datetime(2024, 5, 1, 12, 30, 0, 123456, tzinfo=datetime.timezone(datetime.timedelta(hours=2)))
    settings = dict(params(channels), day=datetime.date(2024, 5, 1), start=start,
                    stop=datetime.datetime(2024, 5, 1, 13, 0))
    return yaml.safe_dump({"params": settings,
                           "registers": {datetime.date(2024, 4, 30): registers(4), "calibrated": start}})


# (name, text, same)
VALUE_CASES = [
    ("board-settings", board_settings(16), True),
    ("board-settings-unicode-unsorted", board_settings(16, allow_unicode=True, sort_keys=False), True),
    ("board-settings-flow", board_settings(4, default_flow_style=True), True),
    ("dated-run", dated_run(4), False),
]


def main(out_dir):
    lines = []
    for name, text, accepted in CASES:
        with open(os.path.join(out_dir, name + ".yml"), "w") as f:
            f.write(text)
        lines.append(f"{'accepted' if accepted else 'refused'} {name}.yml\n")
    with open(os.path.join(out_dir, "cases.txt"), "w") as f:
        f.writelines(lines)
    lines = []
    for name, text, same in VALUE_CASES:
        with open(os.path.join(out_dir, name + ".yml"), "w", encoding="utf-8") as f:
            f.write(text)
        lines.append(f"{'same' if same else 'changed'} {name}.yml\n")
    with open(os.path.join(out_dir, "values.txt"), "w") as f:
        f.writelines(lines)


if __name__ == "__main__":
    main(sys.argv[1])
