"""Metadata as users write it, with PyYAML's yaml.safe_dump (channels that share one dict of
registers are written once under an anchor, &id001, and as aliases, *id001, after it), and texts
of a kilobyte or so whose aliases stand for a megabyte or more: what the store must accept and
what it must refuse, for the tests of reading metadata and of creating an acquisition over HTTP.

As a script, `pyyaml_metadata.py OUT_DIR` writes each text to OUT_DIR/<name>.yml and lists them
in OUT_DIR/cases.txt, one line each: "accepted" or "refused", then the file name."""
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


def main(out_dir):
    lines = []
    for name, text, accepted in CASES:
        with open(os.path.join(out_dir, name + ".yml"), "w") as f:
            f.write(text)
        lines.append(f"{'accepted' if accepted else 'refused'} {name}.yml\n")
    with open(os.path.join(out_dir, "cases.txt"), "w") as f:
        f.writelines(lines)


if __name__ == "__main__":
    main(sys.argv[1])
