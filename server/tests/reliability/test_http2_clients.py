"""HTTP/2 clients that never read what they asked for, against the server's memory: the answers
a connection holds for its client are bounded, whatever their size, other clients are served
meanwhile, and the connections' descriptors are let go when they close. Frames are made by hand
(cleartext HTTP/2 with prior knowledge)."""
import hashlib
import pathlib
import socket
import struct

from test_load import wait_fds_at_most

BUNDLE = "/api/swagger-ui-bundle.js"  # the largest fixed answer (about 1.8 MB)
CONNECTIONS = 10
STREAMS = 100
RSS_GROWTH_LIMIT_KB = 300 * 1024  # all answers held would be CONNECTIONS * STREAMS * 1.8 MB
RECORD_SIZE = 20 * 1024 * 1024  # a misc data record larger than a connection's 8 MiB budget
RECORD_STREAMS = 40  # all of them held would be 800 MB


def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def get(stream, path):
    """HEADERS with END_STREAM: GET `path`, its fields as HPACK literals without indexing."""
    def literal(index, value):
        return bytes([index, len(value)]) + value.encode()
    block = b"\x82\x86" + literal(4, path) + literal(1, "x")
    return frame(1, 0x5, stream, block)


class Peer:
    """A connection that announces a window of 0: no answer byte may go to it."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.sock.settimeout(120)  # only ends a broken run
        settings = frame(4, 0, 0, struct.pack(">HI", 4, 0))  # SETTINGS_INITIAL_WINDOW_SIZE 0
        self.sock.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + settings)
        self.buffer = b""
        self.answers = 0  # HEADERS frames of answers

    def next_frame(self):
        while True:
            if len(self.buffer) >= 9:
                length = int.from_bytes(self.buffer[:3], "big")
                if len(self.buffer) >= 9 + length:
                    kind, flags = self.buffer[3], self.buffer[4]
                    stream = int.from_bytes(self.buffer[5:9], "big") & 0x7FFFFFFF
                    payload = self.buffer[9:9 + length]
                    self.buffer = self.buffer[9 + length:]
                    if kind == 4 and not flags & 1:
                        self.sock.sendall(frame(4, 1, 0))  # acknowledges the server's SETTINGS
                    if kind == 1:
                        self.answers += 1
                    return kind, flags, stream, payload
            chunk = self.sock.recv(65536)
            assert chunk, "the server closed the connection"
            self.buffer += chunk

    def open_window(self, stream, size):
        """Lets `size` answer bytes of `stream` come (its window and the connection's)."""
        increment = struct.pack(">I", size)
        self.sock.sendall(frame(8, 0, stream, increment) + frame(8, 0, 0, increment))

    def wait_ping_ack(self):
        """Once a PING sent now is acknowledged, the server has read everything before it."""
        self.sock.sendall(frame(6, 0, 0, b"12345678"))
        while True:
            kind, flags, _, _ = self.next_frame()
            if kind == 6 and flags & 1:
                return


def test_window_zero_clients_hold_bounded_memory(tmp_path, peers):
    root = tmp_path / "root"
    root.mkdir()
    server = peers.server(root)
    assert len(server.get(BUNDLE).content) > 1_000_000
    baseline_fds = server.open_fds()
    baseline_rss = server.status("VmRSS")

    clients = [Peer(server.port) for _ in range(CONNECTIONS)]
    for c in clients:
        c.sock.sendall(b"".join(get(1 + 2 * i, BUNDLE) for i in range(STREAMS)))
    for c in clients:
        c.wait_ping_ack()
    held_kb = server.status("VmRSS") - baseline_rss
    assert held_kb < RSS_GROWTH_LIMIT_KB, f"{held_kb} kB held"
    # Each connection holds what its budget allows, not an answer per stream.
    assert all(c.answers < STREAMS for c in clients), [c.answers for c in clients]

    # Another client is served meanwhile, and the connections are let go when they close.
    assert server.get("/acq/list").status_code == 200
    for c in clients:
        c.sock.close()
    wait_fds_at_most(server, baseline_fds)
    assert server.get("/acq/list").status_code == 200


def reset_peak(server):
    """From now on VmHWM is the peak of what follows (the kernel's clear_refs)."""
    pathlib.Path(f"/proc/{server.proc.pid}/clear_refs").write_text("5")


def test_window_zero_client_holds_one_large_record_at_a_time(tmp_path, peers):
    """A record larger than the budget, asked on many streams of a connection whose window is 0:
    one answer at a time is made, each arrives whole when its window opens, and the server's
    memory grows by a few records at most, also across the connection's end."""
    root = tmp_path / "root"
    root.mkdir()
    server = peers.server(root)
    server.create("run")
    record = bytes(range(256)) * (RECORD_SIZE // 256)
    where = {"acquisition": "run", "type": "pedestals_calibration"}
    assert server.put("/acq/misc-data", params=where, data=record).status_code == 200
    target = "/acq/misc-data?acquisition=run&type=pedestals_calibration"
    want = hashlib.sha256(record).digest()
    del record
    baseline_fds = server.open_fds()
    baseline_rss = server.status("VmRSS")
    reset_peak(server)

    client = Peer(server.port)
    client.sock.sendall(b"".join(get(1 + 2 * i, target) for i in range(RECORD_STREAMS)))
    whole, taking, received = 0, None, None
    while whole < RECORD_STREAMS:
        kind, flags, stream, payload = client.next_frame()
        if kind == 1:
            assert taking is None, f"stream {stream} answered while stream {taking} was not taken"
            taking, received = stream, hashlib.sha256()
            client.open_window(stream, RECORD_SIZE)
        elif kind == 0 and payload:
            assert stream == taking
            received.update(payload)
        if kind == 0 and flags & 1:
            assert received.digest() == want, f"stream {stream}"
            taking = None
            whole += 1
    held_kb = server.status("VmHWM") - baseline_rss
    assert held_kb < RSS_GROWTH_LIMIT_KB, f"{held_kb} kB at the peak"

    client.sock.close()
    wait_fds_at_most(server, baseline_fds)  # the connection is gone
    kept_kb = server.status("VmRSS") - baseline_rss
    assert kept_kb < RSS_GROWTH_LIMIT_KB, f"{kept_kb} kB kept after the connection closed"
