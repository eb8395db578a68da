"""Metadata as users write it, with PyYAML's yaml.safe_dump (channels that share one dict of
registers are written once under an anchor, &id001, and as aliases, *id001, after it), and texts
of a kilobyte or so whose aliases stand for megabytes: all read, and stored with their anchors
and aliases, in a text about as long as the one sent. Also metadata of the Python values
yaml.safe_dump writes with tags or in forms of their own (bytes as !!binary, sets as !!set,
dates and times as plain scalars, texts with escapes), in block, flow and allow_unicode styles.

As a script, `pyyaml_metadata.py OUT_DIR` writes each text to OUT_DIR/<name>.yml and lists them
in OUT_DIR/cases.txt (channel cases) and OUT_DIR/values.txt (value cases), a file name a line."""
import datetime
import os
import sys

import yaml

from alias_metadata import aliased_list, aliased_text, nested_aliases


def params(channels):
    return {"model": "sondrelv1_evalr2", "channels": channels, "windows": 4, "samples": 64}


def registers(count, offset=0):
    """A board's register block: addresses from 0x10 on, with values that differ per block."""
    return {0x10 + 4 * k: (37 * k + offset) % 4096 for k in range(count)}


def named_registers(count):
    return {f"reg_{k:03}": (37 * k) % 4096 for k in range(count)}


def shared_by_channels(channels, block):
    return yaml.safe_dump({"params": params(channels), "registers": {f"ch{c}": block for c in range(channels)}})


def block_aliased_by_channels(channels, count):
    block = registers(count)
    values = {"block": block}
    values.update({f"ch{c}": block for c in range(channels)})
    return yaml.safe_dump({"params": params(channels), "registers": values})


def written_out(channels, count):
    values = {f"ch{c}": registers(count, c) for c in range(channels)}
    return yaml.safe_dump({"params": params(channels), "registers": values})


# (name, text): each is stored in at most twice its text and 4 KiB.
CASES = [
    ("128-channels-sharing-40-registers", shared_by_channels(128, registers(40))),
    ("512-channels-sharing-100-registers", shared_by_channels(512, registers(100))),
    ("2048-channels-sharing-200-named-registers", shared_by_channels(2048, named_registers(200))),
    ("block-of-50-registers-aliased-by-128-channels", block_aliased_by_channels(128, 50)),
    ("256-channels-of-40-registers-written-out", written_out(256, 40)),
    # 717 bytes whose last anchor stands for 10^8 scalars once its aliases are written out.
    ("nested-anchors-8-of-10", nested_aliases(8, 10)),
    # A 1.4 KB text: 32 x 32 aliases of a scalar of 1,000 bytes, which stand for 1 MB.
    ("32x32-aliases-of-1000-bytes", aliased_text(1000, [32, 32])),
    # A 4.4 KB text: 3,000 aliases of a scalar of 4,000 bytes, which stand for 13.6 MB.
    ("3000-aliases-of-4000-bytes", aliased_text(4000, [10, 10, 10, 3])),
    # 150 KB: a list of 50,000 numbers and 16 aliases of it, which stand for 800,000 more.
    ("50000-numbers-aliased-16-times", aliased_list(50_000, 16)),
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
        "separators": "a\u2028b\u2029c\x85d",
        "padded": ["a\n\n", "\n", " lead", "trail "],
    })
    regs = {f"ch{c}": registers(8, c) for c in range(channels)}
    regs[bytes([0x10, 0x20])] = "a bytes key"
    regs["lut"] = b"\x00\x01\xfe\xff"
    regs["masks"] = {0x10, 0x14}
    regs[f"{0:02}"] = "zero-padded channel names"
    regs.update({f"{c:02}": c for c in range(1, 16)})
    return yaml.safe_dump({"params": settings, "registers": regs}, **dump_options)


def dated_run(channels):
    """Dates and times, which yaml.safe_dump writes as plain scalars, as keys and as values."""
    start = datetime.datetime(2024, 5, 1, 12, 30, 0, 123456, tzinfo=datetime.timezone(datetime.timedelta(hours=2)))
    settings = dict(params(channels), day=datetime.date(2024, 5, 1), start=start,
                    stop=datetime.datetime(2024, 5, 1, 13, 0), huge=2**64 + 1, low=-2**63 - 1)
    return yaml.safe_dump({"params": settings,
                           "registers": {datetime.date(2024, 4, 30): registers(4), "calibrated": start}})


# (name, text): each is stored as text that yaml.safe_load reads as the same values.
VALUE_CASES = [
    ("board-settings", board_settings(16)),
    ("board-settings-unicode-unsorted", board_settings(16, allow_unicode=True, sort_keys=False)),
    ("board-settings-flow", board_settings(4, default_flow_style=True)),
    ("dated-run", dated_run(4)),
]


def main(out_dir):
    for listing, cases in (("cases.txt", CASES), ("values.txt", VALUE_CASES)):
        lines = []
        for name, text in cases:
            with open(os.path.join(out_dir, name + ".yml"), "w", encoding="utf-8") as f:
                f.write(text)
            lines.append(f"{name}.yml\n")
        with open(os.path.join(out_dir, listing), "w") as f:
            f.writelines(lines)


if __name__ == "__main__":
    main(sys.argv[1])
