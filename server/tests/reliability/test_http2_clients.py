"""HTTP/2 clients that never read what they asked for, against the server's memory: the answers
a connection holds for its client are bounded, other clients are served meanwhile, and the
connections' descriptors are let go when they close. Frames are made by hand (cleartext HTTP/2
with prior knowledge)."""
import socket
import struct

from test_load import wait_fds_at_most

BUNDLE = "/api/swagger-ui-bundle.js"  # the largest fixed answer (about 1.8 MB)
CONNECTIONS = 10
STREAMS = 100
RSS_GROWTH_LIMIT_KB = 300 * 1024  # all answers held would be CONNECTIONS * STREAMS * 1.8 MB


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
                    payload = self.buffer[9:9 + length]
                    self.buffer = self.buffer[9 + length:]
                    if kind == 4 and not flags & 1:
                        self.sock.sendall(frame(4, 1, 0))  # acknowledges the server's SETTINGS
                    if kind == 1:
                        self.answers += 1
                    return kind, flags, payload
            chunk = self.sock.recv(65536)
            assert chunk, "the server closed the connection"
            self.buffer += chunk

    def wait_ping_ack(self):
        """Once a PING sent now is acknowledged, the server has read everything before it."""
        self.sock.sendall(frame(6, 0, 0, b"12345678"))
        while True:
            kind, flags, payload = self.next_frame()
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
