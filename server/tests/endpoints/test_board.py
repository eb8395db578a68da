"""PUT and GET /board/raw over a UDP link to the board simulator."""
import concurrent.futures
import socket
import threading
import time

import pytest
import requests

from conftest import ANSWERS, error


@pytest.fixture
def linked(backend, sims):
    """A backend with a UDP link to a simulator that leaves register 07 and the commands
    without id that start with 02 unanswered and answers the others, and a data format set.
    Gives (backend, sim)."""
    sim = sims("--mute-prefix", "ad07", "--mute-prefix", "02", "--plain")
    backend.connect_udp(sim)
    backend.set_data_format()
    return backend, sim


def ids(datagrams):
    return [int(d[4:8], 16) for d in datagrams]


def test_read_stamps_ids_and_answers_in_command_order(linked):
    backend, sim = linked
    r = backend.get("/board/raw", json={"packages": ["AD0A0000", "ad0bFFFF", "AD0C1234AB"]})
    assert r.status_code == 200, r.text
    assert r.headers["content-type"] == "application/json"
    answers = r.json()["packages"]
    received = sim.wait_received(3)
    # The board got each command with a fresh id in bytes 2-3 (whatever the client put there),
    # the rest unchanged; the ids are consecutive and never 0.
    assert [d[:4] + d[8:] for d in received] == ["ad0a", "ad0b", "ad0cab"]
    first = ids(received)[0]
    assert ids(received) == [first, first + 1, first + 2] and 0 not in ids(received)
    # Each answer carries its command's id in bytes 4-5 and comes back in lower case.
    for answer, command in zip(answers, received):
        assert answer == answer.lower()
        assert answer[:4] == command[:4] and answer[8:12] == command[4:8] and answer.endswith("eb0b")
    assert [a[8:12] for a in answers] == [d[4:8] for d in received]


def test_empty_lists(linked, backend):
    # backend is the linked one: pytest gives the same fixture instance.
    r = backend.get("/board/raw", json={"packages": []})
    assert (r.status_code, r.text) == (200, '{"packages":[]}')
    r = backend.put("/board/raw", json={"packages": []})
    assert (r.status_code, r.text) == (200, "null")


def test_missing_answer_times_out_after_its_limit(linked):
    backend, sim = linked
    started = time.monotonic()
    r = backend.get("/board/raw", json={"packages": ["ad010000", "ad070000", "ad030000"]})
    elapsed = time.monotonic() - started
    assert (r.status_code, r.json()) == (408, error(13, "timed out while waiting for a response"))
    assert elapsed >= 0.15  # three commands: 150 ms after the unanswered one's write
    assert len(sim.wait_received(3)) == 3  # every read was still sent
    backend.wait_error_event("read", "timed out while waiting for a response")


@pytest.mark.parametrize("requests_at_once", [1, 2])
def test_unanswered_plain_commands_end_after_one_limit(linked, requests_at_once):
    """Ten commands without id that the board leaves unanswered: all of them go out at once and
    the request ends with 408 after about one limit (0.5 s), not one limit per command (5 s);
    a second such request waits beside the first, not after it."""
    backend, sim = linked

    def commands(r):
        return [f"02{r:02x}{i:02x}" for i in range(10)]

    def read(r):
        with requests.Session() as http:  # one connection per thread
            started = time.monotonic()
            response = http.get(backend.url + "/board/raw", json={"packages": commands(r)}, timeout=60)
            return response, time.monotonic() - started

    with concurrent.futures.ThreadPoolExecutor(max_workers=requests_at_once) as pool:
        results = list(pool.map(read, range(requests_at_once)))
    for response, elapsed in results:
        assert (response.status_code, response.json()) == (408, error(13, "timed out while waiting for a response"))
        assert 0.5 <= elapsed < 2.0
    received = sim.wait_received(10 * requests_at_once)
    arrived = dict(zip(received, sim.arrival_times()))
    for r in range(requests_at_once):
        assert [d for d in received if d in commands(r)] == commands(r)  # in command order
        times = [arrived[c] for c in commands(r)]
        assert max(times) - min(times) < 0.5  # no command waited for the limit of the one before


class HoldingBoard:
    """A board on loopback that answers commands without id as the simulator's --plain does
    (00, the command's first 7 bytes, the answer stop word), but holds every answer back until
    it has received `count` commands; then it answers them all in the order received."""

    def __init__(self, count):
        self.count = count
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(0.05)  # only so that close() ends the thread
        self.endpoint = f"127.0.0.1:{self.sock.getsockname()[1]}"
        self._closing = False
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        received, held = 0, []
        while not self._closing:
            try:
                command, peer = self.sock.recvfrom(65536)
            except socket.timeout:
                continue
            received += 1
            held.append(bytes(16) + b"\x00" + command[:7] + bytes.fromhex(ANSWERS))  # header, answer
            if received >= self.count:
                for answer in held:
                    self.sock.sendto(answer, peer)
                held.clear()

    def close(self):
        self._closing = True
        self._thread.join()
        self.sock.close()


@pytest.fixture
def holding_board():
    boards = []

    def start(count):
        boards.append(HoldingBoard(count))
        return boards[-1]

    yield start
    for board in boards:
        board.close()


def test_plain_reads_of_two_requests_overlap(backend, holding_board):
    """Two requests of 20 commands without id each (a limit of 1 s) to a board that answers
    only once it holds all 40 commands: both succeed only if neither request waits for an
    answer before writing its next command, nor for the other request. Each read gets the
    answer to its own command, in command order."""
    board = holding_board(40)
    backend.connect_udp(board)
    backend.set_data_format()
    both_ready = threading.Barrier(2)

    def read(r):
        packages = [f"03{r:02x}{i:02x}" for i in range(20)]
        with requests.Session() as http:
            both_ready.wait()
            return packages, http.get(backend.url + "/board/raw", json={"packages": packages}, timeout=60)

    with concurrent.futures.ThreadPoolExecutor(max_workers=2) as pool:
        results = list(pool.map(read, range(2)))
    for packages, r in results:
        assert r.status_code == 200, r.text
        assert r.json()["packages"] == [f"00{p}{ANSWERS}" for p in packages]


@pytest.mark.parametrize("method", ["GET", "PUT"])
@pytest.mark.parametrize("bad", ["abc", "zz", "ad01000g"])
def test_invalid_hex_sends_nothing(linked, method, bad):
    backend, sim = linked
    r = backend.request(method, "/board/raw", json={"packages": ["ad010000", bad]})
    assert (r.status_code, r.json()) == (400, error(1, "invalid arguments"))
    # A later write is the first thing the board gets.
    backend.put("/board/raw", json={"packages": ["0e0f"]}).raise_for_status()
    assert sim.wait_received(1) == ["0e0f"]


def test_write_sends_in_order(linked):
    backend, sim = linked
    r = backend.put("/board/raw", json={"packages": ["0A0B", "0c0d", ""]})
    assert (r.status_code, r.text) == (200, "null")
    assert sim.wait_received(3) == ["0a0b", "0c0d", ""]


def test_body_rejections_reach_no_handler(linked):
    backend, sim = linked
    r = backend.request("GET", "/board/raw", data='{"packages": ["ad010000"]}')  # no content type
    assert r.status_code == 415
    r = backend.request("PUT", "/board/raw", data="{}", headers={"content-type": "application/json"})
    assert (r.status_code, r.text) == (
        422, "Failed to deserialize the JSON body into the target type: missing field `packages` at line 1 column 2")
    backend.put("/board/raw", json={"packages": ["0e0f"]}).raise_for_status()
    assert sim.wait_received(1) == ["0e0f"]


def test_concurrent_reads_without_ids_get_their_own_answers(linked):
    """Commands without an id all wait under key 0: each still gets the answer to its own
    command, in command order, also beside reads with ids and other requests, and no request
    fails."""
    backend, sim = linked

    def read(i):
        plain = [f"01{i:02x}{k:02x}" for k in range(3)]
        packages = [plain[0], f"ad{0x20 + i:02x}0000", plain[1], plain[2]]
        with requests.Session() as http:  # one connection per thread
            r = http.get(backend.url + "/board/raw", json={"packages": packages}, timeout=60)
        return i, plain, r

    with concurrent.futures.ThreadPoolExecutor(max_workers=12) as pool:
        results = list(pool.map(read, range(24)))
    for i, plain, r in results:
        assert r.status_code == 200, r.text
        answers = r.json()["packages"]
        # The simulator echoes a plain command after 00.
        assert [answers[0], answers[2], answers[3]] == [f"00{p}eb0b" for p in plain]
        assert answers[1].startswith(f"ad{0x20 + i:02x}0000")


def test_ten_requests_at_once_to_a_silent_board_each_end_with_408(linked):
    """Ten requests of 70 commands each (plain ones and register reads) that the board leaves
    unanswered, all at once: every request ends with 408, every command reached the board (each
    request's in command order), and the next read gets its own answers."""
    backend, sim = linked
    all_ready = threading.Barrier(10)

    def commands(r):
        return [f"02{r:02x}{i:02x}" if i % 2 else "ad070000" for i in range(70)]

    def read(r):
        with requests.Session() as http:  # one connection per thread
            all_ready.wait()
            return http.get(backend.url + "/board/raw", json={"packages": commands(r)}, timeout=120)

    with concurrent.futures.ThreadPoolExecutor(max_workers=10) as pool:
        results = list(pool.map(read, range(10)))
    for r in results:
        assert (r.status_code, r.json()) == (408, error(13, "timed out while waiting for a response"))
    received = sim.wait_received(700)
    for r in range(10):
        plain = [c for c in commands(r) if c.startswith("02")]
        assert [d for d in received if d in plain] == plain
    r = backend.get("/board/raw", json={"packages": ["01ff", "ad0a0000"]})
    assert r.status_code == 200, r.text
    answers = r.json()["packages"]
    assert answers[0] == "0001ffeb0b" and answers[1].startswith("ad0a")


def test_without_link_or_data_format(backend, sims):
    r = backend.put("/board/raw", json={"packages": ["0102"]})
    assert (r.status_code, r.json()) == (409, error(4, "there is no connection"))
    backend.wait_error_event("write", "there is no connection")  # written after any other event
    assert "Failed to write data to board" not in backend.log()
    for packages in ([], ["ad010000"]):
        r = backend.get("/board/raw", json={"packages": packages})
        assert (r.status_code, r.json()) == (409, error(4, "there is no connection"))
    assert backend.put("/board/raw", json={"packages": []}).text == "null"

    sim = sims()
    backend.connect_udp(sim)
    r = backend.get("/board/raw", json={"packages": ["ad010000"]})  # no data format: no answers
    assert (r.status_code, r.json()) == (408, error(13, "timed out while waiting for a response"))
    assert len(sim.wait_received(1)) == 1
