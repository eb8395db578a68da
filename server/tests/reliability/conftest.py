"""Peers of the reliability tests: the HTTP server alone in a child process
(reliability_server, which the tests may kill), the board simulator on loopback, and the
simulator's event pattern, so that every stored event can be checked byte for byte."""
import os
import pathlib
import socket
import subprocess
import threading
import time

import pytest
import requests

HERE = pathlib.Path(__file__).parent
BUILD = pathlib.Path(os.environ.get("QUILL_BUILD_DIR", HERE.parents[2] / "build"))
SERVER = BUILD / "server" / "tests" / "reliability" / "reliability_server"
BOARD_SIM = BUILD / "tools" / "board_sim" / "board_sim"

EVENTS, ANSWERS = "fa5a", "eb0b"  # the simulator's stop words
EVENT_SIZE = 1024
METADATA = ("params:\n  model: mavik\n  channels: 8\n  windows: 4\n  samples: 64\n"
            "registers:\n  \"0x10\": 5\n")


class Pattern:
    """The simulator's events (tools/board_sim EventPattern) with its default stop words."""

    POOL_SPAN = 1 << 16

    def __init__(self, event_size=EVENT_SIZE, stop=bytes.fromhex(EVENTS), answer=bytes.fromhex(ANSWERS)):
        forbidden = {stop[0], answer[0]}

        def allowed(b):
            while b in forbidden:
                b = (b + 1) & 0xFF
            return b

        self.size, self.stop = event_size, stop
        body = event_size - len(stop)
        mask = (1 << 64) - 1
        x = 0x9E3779B97F4A7C15
        pool = bytearray(self.POOL_SPAN + body)
        for i in range(len(pool)):
            x ^= (x << 13) & mask
            x ^= x >> 7
            x ^= (x << 17) & mask
            pool[i] = allowed((x >> 24) & 0xFF)
        self.pool = bytes(pool)
        digits, nxt = [], 0x30
        for _ in range(16):
            d = allowed(nxt)
            digits.append(d)
            nxt = (d + 1) & 0xFF
        self.digits = digits

    def event(self, index):
        body = self.size - len(self.stop)
        offset = (index * 2654435761) % self.POOL_SPAN
        out = bytearray(self.pool[offset:offset + body])
        for i in range(min(16, body)):
            out[i] = self.digits[(index >> (4 * i)) & 0xF]
        return bytes(out) + self.stop


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Server:
    """reliability_server in a child process; `kill()` ends it with SIGKILL."""

    def __init__(self, root, chunk_capacity=None, limits_ms=None):
        args = [str(SERVER), str(root)]
        if chunk_capacity:
            args += ["--chunk-capacity", str(chunk_capacity)]
        if limits_ms:
            args += ["--limits-ms", str(limits_ms)]
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        first = self.proc.stdout.readline().split()
        if first[:1] != ["port"]:
            raise RuntimeError(f"reliability_server did not start: {first}")
        self.port = int(first[1])
        self.url = f"http://127.0.0.1:{self.port}"
        self.http = requests.Session()

    def request(self, method, path, **kwargs):
        kwargs.setdefault("timeout", 120)
        return self.http.request(method, self.url + path, **kwargs)

    def get(self, path, **kwargs):
        return self.request("GET", path, **kwargs)

    def put(self, path, **kwargs):
        return self.request("PUT", path, **kwargs)

    def create(self, name, metadata=METADATA):
        r = self.request("POST", "/acq", params={"name": name}, json={"metadata": metadata})
        assert r.status_code == 200, r.text

    def link(self, board_port):
        """Connects to a board at 127.0.0.1:board_port; returns the receiver's address."""
        r = self.put("/server/data-format", params={"model": "mavik", "events": EVENTS, "answers": ANSWERS})
        assert r.status_code == 200, r.text
        r = self.put("/connection/udp", params={"board": f"127.0.0.1:{board_port}", "receiver": "127.0.0.1:0"})
        assert r.status_code == 200, r.text
        info = self.get("/connection/info").json()["connection_info"]
        # A board's first data before the link's reader has found the link quiet for more than
        # 50 ms may begin inside an event: the server drops its first event package. The tests'
        # boards start well after that.
        time.sleep(0.2)
        return f"{info['receiver_ip']}:{info['receiver_port']}"

    def status(self, key):
        """A line of /proc/<pid>/status in kB (VmRSS, VmHWM)."""
        for line in pathlib.Path(f"/proc/{self.proc.pid}/status").read_text().splitlines():
            if line.startswith(key + ":"):
                return int(line.split()[1])
        return 0

    def open_fds(self):
        return len(os.listdir(f"/proc/{self.proc.pid}/fd"))

    def kill(self):
        self.proc.kill()
        self.proc.wait()
        self.http.close()

    def close(self):
        self.http.close()
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(timeout=60)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class Sim:
    """tools/board_sim: answers register reads and, with `events`, streams to `peer` once."""

    def __init__(self, port, peer=None, events=None, rate=None, seconds=None):
        args = [str(BOARD_SIM), "--bind", "127.0.0.1", "--port", str(port), "--event-size", str(EVENT_SIZE)]
        if peer:
            args += ["--peer", peer]
        if events:
            args += ["--events", str(events)]
        if seconds:
            args += ["--seconds", str(seconds)]
        if rate:
            args += ["--rate", str(rate)]
        if events or seconds:
            args += ["--serve-seconds", "3600"]
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, text=True)
        first = self.proc.stdout.readline().split()
        if first[:1] != ["port"]:
            raise RuntimeError(f"board_sim did not start: {first}")
        self.stats = None
        self._done = threading.Event()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            if line.startswith("datagrams "):
                words = line.split()
                self.stats = {words[i]: float(words[i + 1]) for i in range(0, len(words) - 1, 2)}
                self._done.set()
        self._done.set()

    def wait_streamed(self):
        """The stream's figures once it has ended."""
        self._done.wait()
        return self.stats

    def close(self):
        self.proc.terminate()
        self.proc.wait(timeout=30)


@pytest.fixture
def peers():
    """Starts servers and simulators; ends whatever is still running with the test."""
    started = []

    class Peers:
        def server(self, root, **kwargs):
            s = Server(root, **kwargs)
            started.append(s)
            return s

        def sim(self, *args, **kwargs):
            s = Sim(*args, **kwargs)
            started.append(s)
            return s

    yield Peers()
    for p in reversed(started):
        try:
            p.close()
        except Exception:
            pass


@pytest.fixture(scope="session")
def pattern():
    return Pattern()
