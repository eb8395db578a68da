"""The board_sim program as the README uses it: a signal ends it, also mid-stream."""
import os
import signal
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
