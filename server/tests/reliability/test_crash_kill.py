"""The server killed with SIGKILL at many points while it streams from the board simulator into
an acquisition through the HTTP endpoints: after each kill the acquisition opens, every indexed
event is the simulator's event of its position byte for byte, and a new server reads it too.
Also chunks cut short by hand: a .bin shorter than its index says, and an .idx with a partial
last entry, read as fewer events or an error, never as other bytes."""
import json
import os
import pathlib
import socket
import struct
import time

import pytest

import quillstore

from conftest import METADATA, free_udp_port

CHUNK_CAPACITY = 256 * 1024  # about 250 events a chunk: many roll-overs per run
STREAM_EVENTS = 6000
RATE = 200e6  # bits per second on the wire


def index_entries(path):
    """Whole .idx entries of every chunk of the acquisition directory."""
    total, n = 0, 0
    while (path / f"{n}.idx").exists():
        total += (path / f"{n}.idx").stat().st_size // 8
        n += 1
    return total


def chunk_count(path):
    n = 0
    while (path / f"{n}.bin").exists():
        n += 1
    return n


def check_events(path, pattern):
    """Opens the acquisition; every event must be the simulator's event of its position."""
    acq = quillstore.Acquisition(str(path))
    n = len(acq)
    for i in range(n):
        raw = acq.raw_event(i)["rawdata"]
        assert raw == pattern.event(i), f"{path.name}: event {i} differs from what was sent there"
    return n


def send_and_kill(server, request):
    """Sends one raw request and kills the server without waiting for its answer."""
    with socket.create_connection(("127.0.0.1", server.port)) as s:
        s.sendall(request)
        server.kill()


def post_request(name):
    body = json.dumps({"metadata": METADATA}).encode()
    return (f"POST /acq?name={name} HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
            f"Content-Length: {len(body)}\r\n\r\n").encode() + body


def wait_until(condition, server):
    """Polls the files until `condition()` holds; stops early when the server has died (the
    limit only ends a broken run)."""
    deadline = time.monotonic() + 120
    while not condition():
        assert server.proc.poll() is None, "the server ended by itself"
        assert time.monotonic() < deadline, "the stream never got there"


# Kill points: what the test waits for before the SIGKILL.
KILL_POINTS = (
    [("create", None), ("output", None), ("stream-start", None)]
    + [("events", n) for n in (1, 5, 20, 60, 150, 400, 800, 1500, 2500, 4000)]
    + [("rollover", n) for n in (1, 2, 3, 5, 8, 13, 17, 21)]
    + [("after-stream", None)]
)


def test_sigkill_at_many_points_keeps_every_indexed_event(tmp_path, peers, pattern):
    root = tmp_path / "root"
    root.mkdir()
    survived, checked = 0, 0
    previous = None
    for k, (kind, n) in enumerate(KILL_POINTS):
        name = f"kill-{k:02d}-{kind}"
        path = root / name
        server = peers.server(root, chunk_capacity=CHUNK_CAPACITY)
        if previous:
            # The acquisition of the last kill opens in a new server as well.
            prev_name, prev_len = previous
            r = server.get("/acq/show", params={"name": prev_name, "len": 1})
            assert r.status_code == 200, r.text
            assert r.json()["len"] == prev_len
        if kind == "create":
            send_and_kill(server, post_request(name))
        else:
            board_port = free_udp_port()
            receiver = server.link(board_port)
            server.create(name)
            if kind == "output":
                send_and_kill(server, f"PUT /acq/output?name={name} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
            else:
                assert server.put("/acq/output", params={"name": name}).status_code == 200
                sim = peers.sim(board_port, peer=receiver, events=STREAM_EVENTS, rate=RATE)
                if kind == "events":
                    wait_until(lambda: index_entries(path) >= n, server)
                elif kind == "rollover":
                    wait_until(lambda: chunk_count(path) > n, server)
                elif kind == "after-stream":
                    sim.wait_streamed()
                    wait_until(lambda: index_entries(path) >= STREAM_EVENTS, server)
                server.kill()
                sim.close()
        survived += 1
        if (path / "metadata.yml").exists():
            count = check_events(path, pattern)
            checked += count
            previous = (name, count)
            if kind == "events":
                assert count >= n
            if kind == "after-stream":
                assert count == STREAM_EVENTS
        else:
            # Killed before the acquisition was made: nothing of it, or its directory holding at
            # most the unfinished file that was to become its metadata.yml.
            left = sorted(p.name for p in path.iterdir()) if path.exists() else []
            assert all(n.startswith(".metadata.yml.") and n.endswith(".tmp") for n in left), left
            assert len(left) <= 1, left
            previous = None
    print(f"kill points survived: {survived}, events checked: {checked}")
    assert survived >= 20


def write_chunk(path, events):
    path.mkdir(parents=True, exist_ok=True)
    (path / "metadata.yml").write_text(METADATA)
    data, index = bytearray(), bytearray()
    for e in events:
        index += struct.pack("<II", len(data), len(e))
        data += e
    (path / "0.bin").write_bytes(bytes(data))
    (path / "0.idx").write_bytes(bytes(index))


@pytest.mark.parametrize("cut, expect", [
    ("bin-inside-last", "last-error"),      # .bin ends inside the last event
    ("bin-before-last", "last-error"),      # .bin ends where the last event starts
    ("bin-inside-first", "all-error"),      # .bin ends inside the first event
    ("idx-partial-entry", "fewer"),         # .idx ends with 5 bytes of an entry
    ("idx-one-byte", "fewer"),
    ("idx-empty", "none"),
])
def test_chunks_cut_short(tmp_path, pattern, cut, expect):
    events = [pattern.event(i) for i in range(4)]
    path = tmp_path / "acq"
    write_chunk(path, events)
    size = 4 * len(events[0])
    if cut == "bin-inside-last":
        os.truncate(path / "0.bin", size - 10)
    elif cut == "bin-before-last":
        os.truncate(path / "0.bin", 3 * len(events[0]))
    elif cut == "bin-inside-first":
        os.truncate(path / "0.bin", 7)
    elif cut == "idx-partial-entry":
        os.truncate(path / "0.idx", 3 * 8 + 5)
    elif cut == "idx-one-byte":
        os.truncate(path / "0.idx", 1)
    elif cut == "idx-empty":
        os.truncate(path / "0.idx", 0)
    acq = quillstore.Acquisition(str(path))
    n = len(acq)
    expected_len = {"fewer": 3 if cut == "idx-partial-entry" else 0, "none": 0}.get(expect, 4)
    assert n == expected_len
    for i in range(n):
        should_fail = expect == "all-error" or (expect == "last-error" and i == 3)
        if should_fail:
            with pytest.raises(Exception) as info:
                acq.raw_event(i)
            assert not isinstance(info.value, (SystemError, MemoryError))
        else:
            assert acq.raw_event(i)["rawdata"] == events[i]
