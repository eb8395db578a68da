"""The server under a mixed load, and hostile connections beside well-behaved clients.

Mixed load: 64 clients call the whole API (list, show, event, misc data, register reads,
debug info, connection info) while the simulator streams at 1 Gb/s into the output
acquisition: no unexpected answer, every stored event is the one sent at its position, and the
server's memory stays bounded. QUILL_LOAD_SECONDS sets the length (15 here; scripts/soak runs
60)."""
import os
import random
import shutil
import errno
import socket
import threading
import time

import pytest
import requests

from conftest import free_udp_port
from test_crash_kill import check_events, index_entries

LOAD_SECONDS = float(os.environ.get("QUILL_LOAD_SECONDS", "15"))
CLIENTS = 64
RSS_LIMIT_KB = 1024 * 1024  # 1 GiB


@pytest.fixture
def load_root(tmp_path):
    """The acquisition root of the mixed load: about 125 MB of events a second, removed at the
    end rather than kept with the test's other temporary files."""
    root = tmp_path / "root"
    yield root
    shutil.rmtree(root, ignore_errors=True)


def test_mixed_load(load_root, peers, pattern):
    root = load_root
    root.mkdir()
    server = peers.server(root)
    board_port = free_udp_port()
    receiver = server.link(board_port)
    server.create("still")
    assert server.put("/acq/misc-data", params={"acquisition": "still", "type": "pedestals_calibration"},
                      data=b"\x1f\x8b" + bytes(200)).status_code == 200
    server.create("live")
    assert server.put("/acq/output", params={"name": "live"}).status_code == 200
    sim = peers.sim(board_port, peer=receiver, seconds=LOAD_SECONDS, rate=1e9)

    calls = [
        ("GET", "/acq/list", {}, (200,)),
        ("GET", "/acq/show", {"name": "live", "len": 1, "metadata": 1, "chunk_count": 1, "total_size": 1}, (200,)),
        ("GET", "/acq/show-all", {"len": 1}, (200,)),
        ("GET", "/acq/event", {"acquisition": "live", "index": 0}, (200, 400, 404)),  # refused before the first event
        ("GET", "/acq/misc-data", {"acquisition": "still", "type": "pedestals_calibration"}, (200,)),
        # The board has 50 ms to answer a read: with the stream in front of its answers on a
        # loaded machine some answers come late, which the server reports as a time-out (408).
        ("GET", "/board/raw", {"json": {"packages": ["ad010000"]}}, (200, 408)),
        ("GET", "/server/debug-info", {}, (200,)),
        ("GET", "/connection/info", {}, (200,)),
        ("GET", "/acq/output", {}, (200,)),
    ]
    served, errors, peak, late = [0], [], [0], [0]
    lock = threading.Lock()
    stop = threading.Event()

    def client(seed):
        rng = random.Random(seed)
        http = requests.Session()
        while not stop.is_set():
            method, path, params, ok = rng.choice(calls)
            kwargs = dict(params) if "json" in params else {"params": params}
            try:
                r = http.request(method, server.url + path, timeout=120, **kwargs)
                status, text = r.status_code, r.text[:200]
            except requests.RequestException as e:
                status, text = None, str(e)
            with lock:
                served[0] += 1
                if status not in ok:
                    errors.append((path, status, text))
                elif path == "/board/raw" and status == 200:
                    answer = r.json()["packages"][0]
                    if not (answer.startswith("ad01") and answer.endswith("eb0b")):
                        errors.append((path, status, text))
                elif status == 408:
                    late[0] += 1
        http.close()

    def watch_memory():
        while not stop.is_set():
            peak[0] = max(peak[0], server.status("VmRSS"))
            stop.wait(0.2)

    threads = [threading.Thread(target=client, args=(i,)) for i in range(CLIENTS)]
    threads.append(threading.Thread(target=watch_memory))
    for t in threads:
        t.start()
    stats = sim.wait_streamed()
    stop.set()
    for t in threads:
        t.join()
    sent = int(stats["events"])
    path = root / "live"
    # A register read answered after the stream has passed the link behind every event; then
    # the storage worker catches up (the limit only ends a broken run).
    assert server.get("/board/raw", json={"packages": ["ad010000"]}).status_code == 200
    deadline = time.monotonic() + 120
    while index_entries(path) < sent and time.monotonic() < deadline:
        assert server.proc.poll() is None
        time.sleep(0.05)
    stored = check_events(path, pattern)
    high_water = server.status("VmHWM")
    print(f"mixed load: {served[0]} requests in {LOAD_SECONDS:.0f} s, {len(errors)} errors, "
          f"{late[0]} register reads answered late (408), "
          f"{sent} events sent, {stored} stored, peak RSS {max(high_water, peak[0]) // 1024} MiB")
    assert not errors, errors[:10]
    assert stored == sent
    assert high_water < RSS_LIMIT_KB


def raw_exchange(port, data, read=True):
    """Sends `data` and reads until the server closes. A server that refuses the request may
    close while the client still sends: then the answer may be lost to the reset, and what
    arrived before it is returned."""
    with socket.create_connection(("127.0.0.1", port)) as s:
        out = b""
        try:
            s.sendall(data)
            s.shutdown(socket.SHUT_WR)
            if not read:
                return b""
            while chunk := s.recv(65536):
                out += chunk
        except (BrokenPipeError, ConnectionResetError):
            pass
        except OSError as e:
            if e.errno != errno.ENOTCONN:
                raise
        return out


def answers(server):
    r = server.get("/connection/info")
    return r.status_code == 200


def wait_fds_at_most(server, limit):
    """Waits until the server holds at most `limit` descriptors (it frees closed connections)."""
    while server.open_fds() > limit:
        assert server.proc.poll() is None
        time.sleep(0.01)


def test_hostile_connections(tmp_path, peers):
    root = tmp_path / "root"
    root.mkdir()
    server = peers.server(root)
    assert answers(server)
    baseline = server.open_fds()

    # Garbage: answered with 400 and closed.
    for garbage in (bytes(range(256)) * 4, b"\r\n" * 1000, b"GET / HTTP/9.9\r\n\r\n", b"\x16\x03\x01\x02\x00"):
        reply = raw_exchange(server.port, garbage)
        assert reply == b"" or reply.startswith(b"HTTP/1.1 400"), reply[:80]
        assert answers(server)

    # A request line of 1 MB: refused, not buffered without end.
    reply = raw_exchange(server.port, b"GET /" + b"a" * (1 << 20) + b" HTTP/1.1\r\nHost: x\r\n\r\n")
    # Refused with 4xx, or closed before the client got to read (the reset may take the answer).
    assert reply == b"" or reply.startswith(b"HTTP/1.1 4"), reply[:80]
    assert answers(server)

    # Headers that never end: the connection stays open without a blank line.
    endless = socket.create_connection(("127.0.0.1", server.port))
    endless.sendall(b"GET /acq/list HTTP/1.1\r\nHost: x\r\n" + b"X-A: b\r\n" * 100)
    assert answers(server)

    # 1,000 idle connections.
    idle = [socket.create_connection(("127.0.0.1", server.port)) for _ in range(1000)]
    assert answers(server)

    # A client that never reads its (large) response.
    stuck = socket.create_connection(("127.0.0.1", server.port))
    stuck.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    stuck.sendall(b"GET /openapi.json HTTP/1.1\r\nHost: x\r\n\r\n" * 200)
    assert answers(server)
    assert server.get("/acq/list").status_code == 200

    # Once the clients go, the server lets go of what they held.
    for s in idle + [endless, stuck]:
        s.close()
    wait_fds_at_most(server, baseline + 2)
    assert answers(server)


def test_stalled_connections_are_closed_by_the_server(tmp_path, peers):
    """Idle connections and heads that never end are closed by the server's own time limits
    (shortened here to half a second)."""
    root = tmp_path / "root"
    root.mkdir()
    server = peers.server(root, limits_ms=500)
    baseline = server.open_fds()
    held = [socket.create_connection(("127.0.0.1", server.port)) for _ in range(20)]
    for s in held[:10]:
        s.sendall(b"GET /acq/list HTTP/1.1\r\nHost: x\r\n")  # headers that never end
    # The server closes them on its own: every one reads EOF.
    for s in held:
        s.settimeout(120)  # only ends a broken run
        assert s.recv(1) == b""
    assert answers(server)
    wait_fds_at_most(server, baseline + 2)
    for s in held:
        s.close()
