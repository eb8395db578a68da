"""Writes acquisition directories in the store's format for the Python tests.

An acquisition is a directory with "metadata.yml" and chunk pairs <n>.bin / <n>.idx: the
.bin holds the events back to back, the .idx one little-endian (u32 offset, u32 length)
entry per event.
"""

import os
import struct

import yaml


def metadata_text(model="lumetv3", channels=1, windows=8, samples=2, registers=None, **extra):
    params = {"model": model, "channels": channels, "windows": windows, "samples": samples}
    params.update(extra)
    return yaml.safe_dump({"params": params, "registers": registers or {}}, sort_keys=False)


def write_chunk(directory, n, events, header=b""):
    """Writes chunk n with `events` (a list of bytes) after `header`."""
    offset = len(header)
    index = bytearray()
    with open(os.path.join(directory, f"{n}.bin"), "wb") as out:
        out.write(header)
        for event in events:
            out.write(event)
            index += struct.pack("<II", offset, len(event))
            offset += len(event)
    with open(os.path.join(directory, f"{n}.idx"), "wb") as out:
        out.write(index)


def append_events(directory, n, events):
    """Appends events to an existing chunk n, as a writer does while an acquisition grows."""
    bin_path = os.path.join(directory, f"{n}.bin")
    offset = os.path.getsize(bin_path)
    with open(bin_path, "ab") as out, open(os.path.join(directory, f"{n}.idx"), "ab") as idx:
        for event in events:
            out.write(event)
            idx.write(struct.pack("<II", offset, len(event)))
            offset += len(event)


def write_acquisition(directory, chunks=(), metadata=None, **params):
    """Creates `directory` with its metadata (given text, or made from `params`) and one
    chunk per entry of `chunks` (each a list of event bytes)."""
    os.makedirs(directory)
    with open(os.path.join(directory, "metadata.yml"), "w", encoding="utf-8") as out:
        out.write(metadata if metadata is not None else metadata_text(**params))
    for n, events in enumerate(chunks):
        write_chunk(directory, n, events)
    return str(directory)


# Events of the model "halvern_brevan" with the default keys, for tests that need events that
# parse: channels 8 and samples 4 give 4 channels per chip and windows of 1 + 4 words.
HALVERN_PARAMS = {"model": "halvern_brevan", "channels": 8, "windows": 8, "samples": 4}


def halvern_event(k):
    """An event of chip 1 with one window on channel 5, label k % 256 and the samples
    k, k + 1, k + 2, k + 3 (12-bit)."""
    words = [0x1000, 0x0000, 0x0000, 0x0100 | (k % 256)]
    words += [(k + i) & 0x0FFF for i in range(4)]
    words.append(0xFFFF)
    return b"".join(w.to_bytes(2, "big") for w in words)


def halvern_dict(k):
    """The parsed dict of halvern_event(k)."""
    data = [[] for _ in range(8)]
    labels = [[] for _ in range(8)]
    time = [[] for _ in range(8)]
    data[5] = [float((k + i) & 0x0FFF) for i in range(4)]
    labels[5] = [k % 256]
    time[5] = [0, 1, 2, 3]
    return {"data": data, "window_labels": labels, "time": time, "timing": None}


# An event no parser accepts: an odd number of bytes.
BAD_EVENT = b"\x01\x02\x03"
