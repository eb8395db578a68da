"""PUT /connection/serial over a pseudo-terminal, /connection/d2xx over the fake D2XX library,
/connection/d3xx (never opens here), and what GET /connection/list and PUT /connection/clear
do with those links."""
import termios

import pytest

from conftest import error

SERIAL = "FT4X2A"


def serial_info(port, baud_rate=115200, rts_cts=False):
    return {"connected": True, "connection_type": "serial",
            "connection_info": {"port": port, "baud_rate": baud_rate, "rts_cts": rts_cts}}


def d2xx_info(baud_rate=115200, rts_cts=False):
    return {"connected": True, "connection_type": "d2xx",
            "connection_info": {"serial_number": SERIAL, "com_port": None, "baud_rate": baud_rate,
                                "rts_cts": rts_cts}}


def ok(r):
    assert (r.status_code, r.text) == (200, "null")


def fails(r, kind, message):
    assert (r.status_code, r.json()) == ({1: 400, 2: 409, 3: 500, 4: 409, 5: 400, 0: 500, 12: 412}[kind],
                                         error(kind, message))


@pytest.fixture
def d2xx(backend):
    """The fake holds one openable FT4232H, "FT4X2A"."""
    backend.exec(f"fake.open_serial = b'{SERIAL}'; fake.info_description = b'Quad RS232-HS A'")
    return backend


def round_trip(backend):
    """A register read through the link, both ways. The request carries the most reads that
    lengthen its time limit (50 ms each): the link is checked here, not the limit, and a loaded
    machine may take longer than 50 ms to pass a read to the board and its answer back."""
    r = backend.get("/board/raw", json={"packages": ["ad050000"] * 100})
    assert r.status_code == 200, r.text
    packages = r.json()["packages"]
    assert len(packages) == 100
    assert all(p.startswith("ad050000") for p in packages), packages


# --- serial -------------------------------------------------------------------------------------

def test_serial_open_and_settings(backend, pty_board):
    port = pty_board.path
    ok(backend.put("/connection/serial", params={"port": port}))
    assert backend.info() == serial_info(port)
    backend.set_data_format()
    round_trip(backend)

    ok(backend.put("/connection/serial", params={"baud_rate": "57600"}))
    assert backend.info() == serial_info(port, 57600)
    ok(backend.put("/connection/serial"))  # nothing asked: nothing changes
    assert backend.info() == serial_info(port, 57600)
    # A port given with a rate opens at that rate.
    ok(backend.put("/connection/serial", params={"port": port, "baud_rate": "9600"}))
    assert backend.info() == serial_info(port, 9600)
    # The time-out is taken and changes nothing, also one too long for any duration.
    for timeout in ("20", "18446744073709551615"):
        ok(backend.put("/connection/serial", params={"timeout_ms": timeout}))
    assert backend.info() == serial_info(port, 9600)
    round_trip(backend)


@pytest.mark.parametrize("value, enabled", [("1", True), ("0", False), ("2", False), ("255", False)])
def test_serial_rts_cts_values(backend, pty_board, value, enabled):
    ok(backend.put("/connection/serial", params={"port": pty_board.path}))
    if not enabled:  # switched on first, so that "off" is seen to switch it off
        ok(backend.put("/connection/serial", params={"rts_cts": "1"}))
    ok(backend.put("/connection/serial", params={"rts_cts": value}))
    assert backend.info()["connection_info"]["rts_cts"] is enabled
    assert bool(pty_board.cflag() & termios.CRTSCTS) is enabled


@pytest.mark.parametrize("port", ["/dev/quillon-no-such-port", ""])
def test_serial_port_that_does_not_open_keeps_the_link(backend, pty_board, port):
    ok(backend.put("/connection/serial", params={"port": pty_board.path, "baud_rate": "9600"}))
    backend.set_data_format()
    fails(backend.put("/connection/serial", params={"port": port}), 5, "failed to open a connection")
    assert backend.info() == serial_info(pty_board.path, 9600)
    round_trip(backend)


def test_serial_without_a_serial_link(backend, sims):
    fails(backend.put("/connection/serial", params={"baud_rate": "9600"}), 2, "invalid connection type")
    backend.connect_udp(sims())
    fails(backend.put("/connection/serial", params={"baud_rate": "9600"}), 2, "invalid connection type")
    assert backend.info()["connection_type"] == "udp"


def test_serial_replaces_a_d2xx_link(d2xx, pty_board):
    ok(d2xx.put("/connection/d2xx", params={"serial_number": SERIAL}))
    ok(d2xx.put("/connection/serial", params={"port": pty_board.path}))
    assert d2xx.info() == serial_info(pty_board.path)


# --- D2XX ---------------------------------------------------------------------------------------

def test_d2xx_open_and_settings(d2xx):
    ok(d2xx.put("/connection/d2xx", params={"serial_number": SERIAL}))
    assert d2xx.info() == d2xx_info()
    assert d2xx.eval("fake.baud_rate") == 115200
    ok(d2xx.put("/connection/d2xx", params={"baud_rate": "3000000"}))
    assert d2xx.info() == d2xx_info(3000000)
    assert d2xx.eval("fake.baud_rate") == 3000000
    ok(d2xx.put("/connection/d2xx", params={"serial_number": SERIAL, "baud_rate": "9600"}))
    assert d2xx.info() == d2xx_info(9600)
    ok(d2xx.put("/connection/d2xx"))
    assert d2xx.info() == d2xx_info(9600)


def test_d2xx_baud_failure_keeps_the_old_rate(d2xx):
    ok(d2xx.put("/connection/d2xx", params={"serial_number": SERIAL, "baud_rate": "9600"}))
    d2xx.exec("fake.status[SET_BAUD] = 7")
    fails(d2xx.put("/connection/d2xx", params={"baud_rate": "19200"}), 3, "failed to configure connection")
    assert d2xx.info() == d2xx_info(9600)
    assert d2xx.eval("fake.baud_rate") == 9600
    # The settings after a refused one are not made.
    fails(d2xx.put("/connection/d2xx", params={"baud_rate": "19200", "rts_cts": "1"}), 3,
          "failed to configure connection")
    assert d2xx.eval("fake.flow_control") == 0


@pytest.mark.parametrize("value, flow", [("1", 0x0100), ("0", 0), ("2", 0)])
def test_d2xx_flow_control_values(d2xx, value, flow):
    ok(d2xx.put("/connection/d2xx", params={"serial_number": SERIAL, "rts_cts": "1"}))
    assert d2xx.eval("fake.flow_control") == 0x0100  # given with the serial number: on the new link
    ok(d2xx.put("/connection/d2xx", params={"rts_cts": value}))
    assert d2xx.eval("fake.flow_control") == flow
    assert d2xx.info() == d2xx_info(rts_cts=flow != 0)


def test_d2xx_unknown_serial_keeps_the_link(d2xx, sims):
    d2xx.connect_udp(sims())
    d2xx.set_data_format()
    fails(d2xx.put("/connection/d2xx", params={"serial_number": "NOSUCH"}), 5, "failed to open a connection")
    assert d2xx.info()["connection_type"] == "udp"
    round_trip(d2xx)


def test_d2xx_without_a_d2xx_link(d2xx, sims):
    fails(d2xx.put("/connection/d2xx", params={"rts_cts": "1"}), 4, "there is no connection")
    d2xx.connect_udp(sims())
    fails(d2xx.put("/connection/d2xx", params={"rts_cts": "1"}), 2, "invalid connection type")
    assert d2xx.info()["connection_type"] == "udp"


def test_d2xx_timeouts_cannot_be_given_in_a_query(d2xx):
    r = d2xx.put("/connection/d2xx", params={"timeouts": "5"})
    assert (r.status_code, r.text) == (
        400, 'Failed to deserialize query string: invalid type: string "5", expected struct D2xxTimeouts')


def test_d2xx_slow_open_answers_its_time_out_and_opens_afterwards(d2xx, sims):
    d2xx.connect_udp(sims())
    d2xx.exec("hold_open(1)")
    r = d2xx.put("/connection/d2xx", params={"serial_number": SERIAL})
    fails_408 = (r.status_code, r.json()) == (408, error(13, "timed out while waiting for a response"))
    d2xx.exec("hold_open(0)")
    assert fails_408, r.text
    # The worker still carries the open out: the next request waits for it and sees the link.
    assert d2xx.info() == d2xx_info()


def test_d2xx_write_failures(d2xx):
    ok(d2xx.put("/connection/d2xx", params={"serial_number": SERIAL}))
    d2xx.set_data_format()
    d2xx.exec("fake.status[WRITE] = 4")
    fails(d2xx.put("/board/raw", json={"packages": ["0102", "0304"]}), 0, "unknown error occurred")
    # Two events: the worker error's debug text, then the handler's error event.
    d2xx.wait_log(r" ERROR .* write: \S+: Failed to write data to board: Connection\(SendFailed\)")
    d2xx.wait_error_event("write", "unknown error occurred")
    fails(d2xx.get("/board/raw", json={"packages": ["ad010000"]}), 0, "unknown error occurred")


def test_clear_purges_serial_and_d2xx(d2xx, pty_board):
    ok(d2xx.put("/connection/d2xx", params={"serial_number": SERIAL}))
    d2xx.exec("fake.log_size = 0")
    # Before any data format: purged, then 412.
    fails(d2xx.put("/connection/clear"), 12, "workers were not started")
    purges = [c for c in d2xx.eval("[bytes(l.value).decode() for l in fake.log[:fake.log_size]]")
              if c.startswith("FT_Purge")]
    assert purges == ["FT_Purge(1)", "FT_Purge(2)"]
    d2xx.set_data_format()
    ok(d2xx.put("/connection/clear"))
    # A failing input purge: 500, and the output buffer is left alone.
    d2xx.exec("fake.purge_rx_status = 4; fake.log_size = 0")
    fails(d2xx.put("/connection/clear"), 0, "unknown error occurred")
    purges = [c for c in d2xx.eval("[bytes(l.value).decode() for l in fake.log[:fake.log_size]]")
              if c.startswith("FT_Purge")]
    assert purges == ["FT_Purge(1)"]

    ok(d2xx.put("/connection/serial", params={"port": pty_board.path}))
    ok(d2xx.put("/connection/clear"))
    round_trip(d2xx)


# --- D3XX ---------------------------------------------------------------------------------------

def test_d3xx_without_serial_number(backend, sims):
    fails(backend.put("/connection/d3xx"), 4, "there is no connection")
    backend.connect_udp(sims())
    fails(backend.put("/connection/d3xx"), 2, "invalid connection type")
    assert backend.info()["connection_type"] == "udp"


@pytest.mark.parametrize("serial", ["000000000001", ""])
def test_d3xx_open_fails_and_leaves_no_link(backend, sims, serial):
    backend.connect_udp(sims())
    fails(backend.put("/connection/d3xx", params={"serial_number": serial}), 5, "failed to open a connection")
    assert backend.info() == {"connected": False, "connection_type": None, "connection_info": None}
    backend.wait_log("D3XX connections are only supported on Windows")
    backend.wait_error_event("connect_d3xx", "failed to open a connection")


# --- device list --------------------------------------------------------------------------------

def test_device_list_order_and_the_open_link(d2xx, pty_board, sims):
    d2xx.exec("\n".join([
        "fake.device_count = 3",
        "for i, (s, d) in enumerate([(b'A1', b'Dual A'), (b'', b'blank'), (b'FT4X2A', b'Quad')]):",
        "    fake.nodes[i].serial_number = s; fake.nodes[i].description = d",
    ]))
    listed = d2xx.get("/connection/list").json()["devices"]
    kinds = [next(iter(entry)) for entry in listed]
    assert kinds == sorted(kinds, key=["Serial", "D2xx", "D3xx"].index)  # serial, then D2XX, then D3XX
    assert [e for e in listed if "D2xx" in e] == [
        {"D2xx": {"serial_number": "A1", "com_port": None, "index": 0, "description": "Dual A"}},
        {"D2xx": {"serial_number": "FT4X2A", "com_port": None, "index": 2, "description": "Quad"}}]

    d2xx.connect_udp(sims())
    assert d2xx.get("/connection/list").json()["devices"] == listed  # nothing added for UDP

    ok(d2xx.put("/connection/serial", params={"port": pty_board.path}))
    assert d2xx.get("/connection/list").json()["devices"] == listed + [{"Serial": {"port": pty_board.path}}]

    ok(d2xx.put("/connection/d2xx", params={"serial_number": SERIAL}))
    assert d2xx.get("/connection/list").json()["devices"] == listed + [
        {"D2xx": {"serial_number": SERIAL, "com_port": None, "index": 0, "description": "Quad RS232-HS A"}}]
    # The open device's description cannot be read: the entry is left out.
    d2xx.exec("fake.status[GET_DEVICE_INFO] = 4")
    assert d2xx.get("/connection/list").json()["devices"] == listed
