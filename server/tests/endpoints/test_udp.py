"""PUT /connection/udp, GET /connection/info, PUT /connection/disconnect and /connection/clear
over UDP against the board simulator."""
import socket

import pytest

from conftest import error


def read_register(backend, register="01"):
    """One register read through the open link: proves the link still delivers the board's data."""
    r = backend.get("/board/raw", json={"packages": [f"ad{register}0000"]})
    assert r.status_code == 200, r.text
    answer = r.json()["packages"][0]
    assert answer.startswith(f"ad{register}0000") and answer.endswith("eb0b")
    return answer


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


def test_busy_receiver_port_keeps_the_link(backend, sims):
    sim, other = sims(), sims()
    backend.connect_udp(sim)
    backend.set_data_format()
    before = backend.info()
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as busy:
        busy.bind(("127.0.0.1", 0))
        r = backend.put("/connection/udp", params={"board": other.endpoint,
                                                   "receiver": f"127.0.0.1:{busy.getsockname()[1]}"})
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
    assert [d[:4] for d in second.wait_received(1)] == ["ad02"]
    assert [d[:4] for d in first.wait_received(1)] == ["ad01"]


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


def test_clear_with_udp_link(backend, sims):
    backend.connect_udp(sims())
    r = backend.put("/connection/clear")  # no data format yet: the rest is done, then 412
    assert (r.status_code, r.json()) == (412, error(12, "workers were not started"))
    backend.set_data_format()
    r = backend.put("/connection/clear")
    assert (r.status_code, r.text) == (200, "null")
    read_register(backend)  # the packager runs again with the same stop words
    assert backend.info()["connected"]
