"""Peers of the endpoint tests: a Server in a subprocess with the fake D2XX library, the board
simulator on loopback, and a board at the far end of a pseudo-terminal."""
import json
import os
import pathlib
import re
import subprocess
import sys
import threading
import time

import pytest
import requests

HERE = pathlib.Path(__file__).parent
BUILD = pathlib.Path(os.environ.get("QUILL_BUILD_DIR", HERE.parents[2] / "build"))
BOARD_SIM = BUILD / "tools" / "board_sim" / "board_sim"
FAKE_D2XX_DIR = BUILD / "server" / "tests" / "links" / "fake_d2xx"

EVENTS, ANSWERS = "fa5a", "eb0b"  # the simulator's stop words


def error(kind, message):
    return {"error_id": kind, "message": message}


class Backend:
    """The server process. `url` is its address; `exec`/`eval` steer the fake inside it."""

    def __init__(self, tmp_path):
        root = tmp_path / "acquisitions"
        root.mkdir()
        env = dict(os.environ, XDG_DATA_HOME=str(tmp_path / "data"))
        env["LD_LIBRARY_PATH"] = ":".join(p for p in (str(FAKE_D2XX_DIR), os.environ.get("LD_LIBRARY_PATH")) if p)
        self.log_path = tmp_path / "server.log"
        read_end, write_end = os.pipe()
        with open(self.log_path, "w") as log:
            self.proc = subprocess.Popen([sys.executable, str(HERE / "backend_main.py"), str(root), str(write_end)],
                                         stdin=subprocess.PIPE, stdout=log, stderr=subprocess.STDOUT, text=True,
                                         pass_fds=(write_end,), env=env)
        os.close(write_end)
        self.replies = os.fdopen(read_end)
        first = self.replies.readline()
        if not first:
            raise RuntimeError("server process ended:\n" + self.log_path.read_text())
        self.url = f"http://127.0.0.1:{json.loads(first)['port']}"
        self.http = requests.Session()

    def _call(self, request):
        self.proc.stdin.write(json.dumps(request) + "\n")
        self.proc.stdin.flush()
        reply = json.loads(self.replies.readline())
        if "error" in reply:
            raise RuntimeError(reply["error"])
        return reply["value"]

    def exec(self, code):
        return self._call({"exec": code})

    def eval(self, expression):
        return self._call({"eval": expression})

    def request(self, method, path, **kwargs):
        kwargs.setdefault("timeout", 60)
        return self.http.request(method, self.url + path, **kwargs)

    def put(self, path, **kwargs):
        return self.request("PUT", path, **kwargs)

    def get(self, path, **kwargs):
        return self.request("GET", path, **kwargs)

    def info(self):
        return self.get("/connection/info").json()

    def set_data_format(self):
        r = self.put("/server/data-format", params={"model": "mavik", "events": EVENTS, "answers": ANSWERS})
        assert r.status_code == 200, r.text

    def connect_udp(self, sim, receiver="127.0.0.1:0"):
        r = self.put("/connection/udp", params={"board": sim.endpoint, "receiver": receiver})
        assert (r.status_code, r.text) == (200, "null")

    def log(self):
        return self.log_path.read_text(errors="replace")

    def wait_log(self, pattern):
        """The first log line matching the regular expression, once the server has written it
        (the limit only ends a broken run)."""
        regex = re.compile(pattern)
        deadline = time.monotonic() + 60
        while True:
            for line in self.log().splitlines():
                if regex.search(line):
                    return line
            if time.monotonic() > deadline:
                raise AssertionError(f"no log line matches {pattern!r}")
            time.sleep(0.01)

    def wait_error_event(self, span, message):
        """The error event of the handler convention: inside the handler's span, field `error`."""
        return self.wait_log(rf" ERROR .* {span}: \S+: error={re.escape(message)}( |$)")

    def close(self):
        self.http.close()
        try:
            self.proc.stdin.close()
            self.proc.wait(timeout=60)
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait()
            self.replies.close()


class BoardSim:
    """tools/board_sim on loopback; `received()` lists the datagrams it got, as hex, and
    `arrival_times()` when each was reported (time.monotonic()); `wait_streamed()` gives the
    figures of a stream asked for with --events."""

    def __init__(self, *args, bind="127.0.0.1"):
        self.proc = subprocess.Popen([str(BOARD_SIM), "--bind", bind, "--log-received", *args],
                                     stdout=subprocess.PIPE, text=True)
        first = self.proc.stdout.readline().split()
        if first[:1] != ["port"]:
            raise RuntimeError(f"board_sim did not start: {first}")
        self.port = int(first[1])
        self.endpoint = f"[{bind}]:{self.port}" if ":" in bind else f"{bind}:{self.port}"
        self._received = []
        self._arrivals = []
        self._streamed = None
        self._changed = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            if line.startswith("datagram "):
                with self._changed:
                    self._received.append(line[len("datagram "):].strip())  # empty for an empty datagram
                    self._arrivals.append(time.monotonic())
                    self._changed.notify_all()
            elif line.startswith("datagrams "):  # the figures of the stream asked for with --events
                words = line.split()
                with self._changed:
                    self._streamed = {k: float(v) if "." in v else int(v) for k, v in zip(words[::2], words[1::2])}
                    self._changed.notify_all()

    def received(self):
        with self._changed:
            return list(self._received)

    def arrival_times(self):
        with self._changed:
            return list(self._arrivals)

    def wait_received(self, count):
        """The datagrams once there are at least `count` (the limit only ends a broken run)."""
        with self._changed:
            if not self._changed.wait_for(lambda: len(self._received) >= count, timeout=60):
                raise AssertionError(f"the board received {self._received}, expected {count} datagrams")
            return list(self._received)

    def wait_streamed(self):
        """The figures of the stream (datagrams, bytes, events, ...) once it has been sent."""
        with self._changed:
            if not self._changed.wait_for(lambda: self._streamed is not None, timeout=120):
                raise AssertionError("the board's stream did not end")
            return dict(self._streamed)

    def close(self):
        self.proc.terminate()
        self.proc.wait(timeout=30)


class PtyBoard:
    """A board at the far end of a pseudo-terminal: every register read (4 bytes starting with
    0xAD) is answered with AD, register, 00 00, id, 4 value bytes and the answer stop word."""

    VALUE = bytes.fromhex("11223344")

    def __init__(self):
        self.master, self.slave = os.openpty()
        self.path = os.ttyname(self.slave)
        self.received = bytearray()
        self._stop = False
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        pending = bytearray()
        while True:
            try:
                chunk = os.read(self.master, 4096)
            except OSError:
                return
            if not chunk:
                return
            self.received += chunk
            pending += chunk
            while len(pending) >= 4 and pending[0] == 0xAD:
                command, pending[:4] = bytes(pending[:4]), b""
                answer = bytes([0xAD, command[1], 0, 0, command[2], command[3]]) + self.VALUE
                os.write(self.master, answer + bytes.fromhex(ANSWERS))
            if pending and pending[0] != 0xAD:
                pending.clear()

    def cflag(self):
        import termios
        return termios.tcgetattr(self.slave)[2]

    def close(self):
        os.close(self.slave)
        os.close(self.master)


@pytest.fixture
def backend(tmp_path):
    b = Backend(tmp_path)
    yield b
    b.close()


@pytest.fixture
def sims():
    """A factory of simulators, all ended with the test."""
    started = []

    def start(*args, bind="127.0.0.1"):
        sim = BoardSim(*args, bind=bind)
        started.append(sim)
        return sim

    yield start
    for sim in started:
        sim.close()


@pytest.fixture
def pty_board():
    board = PtyBoard()
    yield board
    board.close()
