"""PUT and GET /board/raw over a UDP link to the board simulator."""
import concurrent.futures
import time

import pytest

from conftest import error


@pytest.fixture
def linked(backend, sims):
    """A backend with a UDP link to a simulator that leaves register 07 unanswered and also
    answers commands without id, and a data format set. Gives (backend, sim)."""
    sim = sims("--mute-prefix", "ad07", "--plain")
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
    command, also beside reads with ids, and no request fails."""
    backend, sim = linked

    def read(i):
        plain = f"01{i:02x}"
        with backend.http.__class__() as http:  # one connection per thread
            r = http.get(backend.url + "/board/raw", json={"packages": [plain, f"ad{0x20 + i:02x}0000"]}, timeout=60)
        return i, r

    with concurrent.futures.ThreadPoolExecutor(max_workers=12) as pool:
        results = list(pool.map(read, range(24)))
    for i, r in results:
        assert r.status_code == 200, r.text
        plain_answer, id_answer = r.json()["packages"]
        assert plain_answer == f"0001{i:02x}eb0b"  # the simulator echoes a plain command after 00
        assert id_answer.startswith(f"ad{0x20 + i:02x}0000")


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
