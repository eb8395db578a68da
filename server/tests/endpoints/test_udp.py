"""PUT /connection/udp, GET /connection/info, PUT /connection/disconnect and /connection/clear
over UDP against the board simulator."""
import re
import socket
import time

import pytest

from conftest import error


def read_register(backend, register="01"):
    """Register reads through the open link: proves the link still delivers the board's data.
    The request carries the most reads that lengthen its time limit (50 ms each): the link is
    checked here, not the limit, and a loaded machine may take longer than 50 ms to pass a read
    to the board and its answer back."""
    r = backend.get("/board/raw", json={"packages": [f"ad{register}0000"] * 100})
    assert r.status_code == 200, r.text
    answers = r.json()["packages"]
    assert len(answers) == 100
    for answer in answers:
        assert answer.startswith(f"ad{register}0000") and answer.endswith("eb0b"), answer


def test_connect_and_describe(backend, sims):
    sim = sims()
    assert backend.info() == {"connected": False, "connection_type": None, "connection_info": None}
    r = backend.put("/connection/udp", params={"board": sim.endpoint, "receiver": "127.0.0.1:0"})
    assert (r.status_code, r.headers["content-type"], r.text) == (200, "application/json", "null")
    info = backend.info()
    assert info["connected"] and info["connection_type"] == "udp"
    link = info["connection_info"]
    assert list(link) == ["board_ip", "board_port", "receiver_ip", "receiver_port"]
    assert (link["board_ip"], link["board_port"], link["receiver_ip"]) == ("127.0.0.1", sim.port, "127.0.0.1")
    assert link["receiver_port"] != 0  # the port the system chose
    backend.set_data_format()
    read_register(backend)


@pytest.mark.parametrize("board, receiver", [
    ("localhost:4660", "127.0.0.1:0"),          # host names are not looked up
    ("{sim}", "localhost:0"),
    ("{sim}", "127.0.0.1"),                    # no port
    ("{sim}", "127.0.0.1:65536"),
    ("{sim}", " 127.0.0.1:0"),
])
def test_address_refused_keeps_the_link(backend, sims, board, receiver):
    sim = sims()
    backend.connect_udp(sim)
    backend.set_data_format()
    before = backend.info()
    r = backend.put("/connection/udp", params={"board": board.format(sim=sim.endpoint), "receiver": receiver})
    assert (r.status_code, r.json()) == (400, error(1, "invalid arguments"))
    backend.wait_error_event("connect_udp", "invalid arguments")
    assert backend.info() == before
    read_register(backend)


def test_missing_query_is_rejected_before_the_handler(backend):
    r = backend.put("/connection/udp", params={"board": "127.0.0.1:1"})
    assert (r.status_code, r.text) == (400, "Failed to deserialize query string: missing field `receiver`")


@pytest.mark.parametrize("holder", ["another socket", "the open link"])
def test_busy_receiver_port_keeps_the_link(backend, sims, holder):
    """A receiver port that is taken, also by the open link itself, fails the connect and leaves
    the open link as it was."""
    sim, other = sims(), sims()
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as busy:
        busy.bind(("127.0.0.1", 0))
        receiver = f"127.0.0.1:{busy.getsockname()[1]}"
        if holder == "the open link":
            busy.close()
            backend.connect_udp(sim, receiver)
        else:
            backend.connect_udp(sim)
        backend.set_data_format()
        before = backend.info()
        r = backend.put("/connection/udp", params={"board": other.endpoint, "receiver": receiver})
        assert (r.status_code, r.json()) == (400, error(5, "failed to open a connection"))
    assert backend.info() == before
    read_register(backend)
    assert other.received() == []


def test_ipv6_board_with_ipv4_receiver(backend, sims):
    # The receiver binds, so the open link is dropped first; the socket then cannot reach an
    # IPv6 board and no link is left.
    sim = sims()
    backend.connect_udp(sim)
    r = backend.put("/connection/udp", params={"board": "[::1]:4660", "receiver": "127.0.0.1:0"})
    assert (r.status_code, r.json()) == (400, error(5, "failed to open a connection"))
    assert backend.info()["connected"] is False
    backend.wait_log("Failed to connect UDP due to: ")
    backend.wait_error_event("connect_udp", "failed to open a connection")


def test_ipv6_link(backend, sims):
    sim = sims(bind="::1")
    backend.put("/connection/udp", params={"board": sim.endpoint, "receiver": "[::1]:0"}).raise_for_status()
    link = backend.info()["connection_info"]
    assert (link["board_ip"], link["board_port"], link["receiver_ip"]) == ("::1", sim.port, "::1")
    backend.set_data_format()
    read_register(backend)


def test_two_connects_in_a_row(backend, sims):
    first, second = sims(), sims()
    backend.set_data_format()
    backend.connect_udp(first)
    read_register(backend, "01")
    backend.connect_udp(second)
    assert backend.info()["connection_info"]["board_port"] == second.port
    read_register(backend, "02")
    assert [d[:4] for d in second.wait_received(100)] == ["ad02"] * 100
    assert [d[:4] for d in first.wait_received(100)] == ["ad01"] * 100


def test_disconnect(backend, sims):
    for _ in range(2):  # with no link, twice
        r = backend.put("/connection/disconnect")
        assert (r.status_code, r.text) == (200, "null")
    backend.connect_udp(sims())
    r = backend.put("/connection/disconnect", params={"ignored": "1"}, data=b"ignored")
    assert (r.status_code, r.text) == (200, "null")
    assert backend.info() == {"connected": False, "connection_type": None, "connection_info": None}
    r = backend.put("/connection/clear", params={"ignored": "1"}, data=b"ignored")
    assert (r.status_code, r.json()) == (409, error(4, "there is no connection"))
    backend.wait_error_event("clear_buffers", "there is no connection")
    assert (backend.put("/board/raw", json={"packages": ["01"]}).json()) == error(4, "there is no connection")


def test_disconnect_frees_the_receiver_at_once(backend, sims):
    """A disconnect answers once the receiver's port is free: the same receiver binds again at once."""
    sim = sims()
    receiver = f"127.0.0.1:{free_udp_port()}"
    connects = []
    for _ in range(50):
        r = backend.put("/connection/udp", params={"board": sim.endpoint, "receiver": receiver})
        connects.append(r.status_code)
        r = backend.put("/connection/disconnect")
        assert (r.status_code, r.text) == (200, "null")
    assert connects == [200] * 50, f"{50 - connects.count(200)} of 50 connects refused"
    assert backend.info()["connected"] is False


def test_switching_receivers_and_straight_back(backend, sims):
    """A connect that replaces a link answers once the old receiver's port is free."""
    first, second = sims(), sims()
    receivers = {first: f"127.0.0.1:{free_udp_port()}", second: f"127.0.0.1:{free_udp_port()}"}
    connects = []
    for _ in range(20):
        for sim in (first, second):
            r = backend.put("/connection/udp", params={"board": sim.endpoint, "receiver": receivers[sim]})
            connects.append(r.status_code)
    assert connects == [200] * 40, f"{40 - connects.count(200)} of 40 connects refused"
    backend.connect_udp(first, receivers[first])
    link = backend.info()["connection_info"]
    assert (link["board_port"], f"127.0.0.1:{link['receiver_port']}") == (first.port, receivers[first])
    backend.set_data_format()
    read_register(backend)


def test_clear_with_udp_link(backend, sims):
    backend.connect_udp(sims())
    r = backend.put("/connection/clear")  # no data format yet: the rest is done, then 412
    assert (r.status_code, r.json()) == (412, error(12, "workers were not started"))
    backend.set_data_format()
    r = backend.put("/connection/clear")
    assert (r.status_code, r.text) == (200, "null")
    read_register(backend)  # the packager runs again with the same stop words
    assert backend.info()["connected"]


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_data_sent_before_the_data_format_is_dropped_and_never_stored(backend, sims, tmp_path):
    """Board data that arrives before a data format is set is dropped as it arrives, however
    long the stream: register reads answer once the data format is set, and of all the events
    only those sent after it are stored."""
    board, receiver = free_udp_port(), free_udp_port()
    r = backend.put("/connection/udp", params={"board": f"127.0.0.1:{board}", "receiver": f"127.0.0.1:{receiver}"})
    assert (r.status_code, r.text) == (200, "null")
    metadata = "params:\n  model: mavik\n  channels: 4\n  windows: 8\n  samples: 64\nregisters: {}\n"
    assert backend.request("POST", "/acq", params={"name": "run"}, json={"metadata": metadata}).status_code == 200
    assert backend.put("/acq/output", params={"name": "run"}).status_code == 200

    # A paced stream, so that the datagrams reach the reader one by one: far more than 512 raw
    # blocks (where a reader that counted 2 MiB per block against the 1 GiB cap would stop).
    before = sims("--port", str(board), "--peer", f"127.0.0.1:{receiver}", "--events", "2000",
                  "--event-size", "1000", "--rate", "20000000", "--serve-seconds", "600")
    figures = before.wait_streamed()
    assert figures["datagrams"] > 1000
    payload = figures["bytes"] - 16 * figures["datagrams"]

    def dropped():
        return sum(int(m.group(1)) for m in re.finditer(r"Dropped \d+ raw blocks \((\d+) bytes\) of board data: "
                                                         r"no data format is set", backend.log()))
    deadline = time.monotonic() + 60
    while dropped() < payload and time.monotonic() < deadline:
        time.sleep(0.02)
    assert dropped() == payload

    backend.set_data_format()
    read_register(backend)
    before.close()

    # Events of another size from here on: none of the earlier ones may be stored.
    dump = tmp_path / "after"
    after = sims("--port", str(board), "--peer", f"127.0.0.1:{receiver}", "--events", "300", "--event-size", "700",
                 "--rate", "20000000", "--dump", str(dump), "--serve-seconds", "600")
    after.wait_streamed()
    data = dump.read_bytes()
    sent = [data[i:i + 700] for i in range(0, len(data), 700)]
    assert len(sent) == 300
    # A register read answered after the stream: every event before it has been cut and handed on.
    read_register(backend, "02")
    deadline = time.monotonic() + 60
    while backend.get("/acq/show", params={"name": "run", "len": 1}).json()["len"] < len(sent):
        assert time.monotonic() < deadline, "the events sent after the data format were not all stored"
        time.sleep(0.02)
    stored = [backend.get("/acq/event", params={"acquisition": "run", "index": i}).content for i in range(len(sent))]
    assert stored == sent
    assert backend.get("/acq/show", params={"name": "run", "len": 1}).json()["len"] == len(sent)
