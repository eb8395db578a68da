"""The board_sim program as the README uses it: a signal ends it, also mid-stream, and it streams on
command."""
import os
import signal
import socket
import subprocess
from pathlib import Path

import pytest

BOARD_SIM = Path(os.environ["QUILL_BUILD_DIR"]) / "tools" / "board_sim" / "board_sim"


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT])
@pytest.mark.parametrize("args", [["--rate", "1e6", "--seconds", "600"], []], ids=["streaming", "serving"])
def test_a_signal_ends_the_simulator(sig, args):
    sim = subprocess.Popen([str(BOARD_SIM), "--port", "0", "--peer", "127.0.0.1:9", *args],
                           stdout=subprocess.PIPE, text=True)
    try:
        assert sim.stdout.readline().startswith("port ")
        sim.send_signal(sig)
        # The limit only keeps a broken build from hanging the suite.
        assert sim.wait(timeout=60) == 0
        assert "received" in sim.stdout.read()
    finally:
        sim.kill()
        sim.wait()


def test_the_board_streams_only_between_its_start_and_stop_commands():
    """--start-on and --stop-on as the README uses them: nothing streams before the start command;
    each start streams --events events numbered on from the last stream's, the start answered
    before them and the stop after them, and the figures of each stream are printed as it ends."""
    peer = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    peer.bind(("127.0.0.1", 0))
    peer.settimeout(30)  # only keeps a broken build from hanging the suite
    sim = subprocess.Popen([str(BOARD_SIM), "--port", "0", "--peer", f"127.0.0.1:{peer.getsockname()[1]}",
                            "--start-on", "0c000001", "--stop-on", "0c000000", "--events", "3",
                            "--event-size", "100"], stdout=subprocess.PIPE, text=True)
    try:
        board = ("127.0.0.1", int(sim.stdout.readline().split()[1]))
        # Every datagram's payload, in order, up to one that ends with `end`.
        def payload_until(end):
            payload = b""
            while not payload.endswith(end):
                payload += peer.recv(65536)[16:]
            return payload

        peer.sendto(bytes.fromhex("ad010002"), board)
        assert payload_until(bytes.fromhex("eb0b")).startswith(bytes.fromhex("ad0100000002"))  # no event before it
        # An event of 100 bytes spells its index in its first 16 (0x30 + each nibble, least
        # significant first).
        index = lambda event: sum((byte - 0x30) << (4 * k) for k, byte in enumerate(event[:16]))
        for first in (0, 3):
            peer.sendto(bytes.fromhex("0c000001"), board)
            payload = payload_until(bytes.fromhex("fa5a"))
            while len(payload) < 7 + 300:
                payload += payload_until(bytes.fromhex("fa5a"))
            assert payload[:7] == bytes.fromhex("000c000001eb0b")
            events = [payload[7 + 100 * k:107 + 100 * k] for k in range(3)]
            assert [index(e) for e in events] == [first, first + 1, first + 2]
            assert all(e.endswith(bytes.fromhex("fa5a")) for e in events) and len(payload) == 307
            assert sim.stdout.readline().split()[4:6] == ["events", "3"]
        # The stream has ended by itself: the stop is answered on its own.
        peer.sendto(bytes.fromhex("0c000000"), board)
        assert payload_until(bytes.fromhex("eb0b")) == bytes.fromhex("000c000000eb0b")
        sim.send_signal(signal.SIGTERM)
        assert sim.wait(timeout=60) == 0
        assert sim.stdout.read() == "received 4 answered 2\n"
    finally:
        sim.kill()
        sim.wait()
        peer.close()
