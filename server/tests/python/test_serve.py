"""tools/serve.py, the program scripts/serve runs: its arguments and its Ctrl+C."""
import os
import signal
import socket
import subprocess
import sys

import pytest
from reserved_ports import free_port

SERVE = os.path.join(os.path.dirname(__file__), "..", "..", "..", "tools", "serve.py")


@pytest.mark.parametrize("arguments, message", [
    (["--port", "70000"], "argument --port: 70000 is out of range: a port is from 1 to 65535"),
    (["--port", "-1"], "argument --port: -1 is out of range: a port is from 1 to 65535"),
    (["--port", "0"], "argument --port: 0 is out of range: a port is from 1 to 65535"),
    (["--port", "http"], "argument --port: 'http' is not a port number"),
    (["--host", "localhost"],
     "argument --host: 'localhost' is not a literal IP address (host names such as localhost are not resolved)"),
    (["--host", "[127.0.0.1"], "argument --host: '[127.0.0.1' is not a literal IP address"),
])
def test_bad_arguments_are_named(arguments, message, tmp_path):
    result = subprocess.run([sys.executable, SERVE, *arguments, "--output", str(tmp_path)],
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 2, result.stdout + result.stderr
    # One line, in the name the user typed, not argparse's usage and error pair.
    assert result.stderr.startswith(f"scripts/serve: {message}"), result.stderr
    assert result.stderr.endswith(" (see scripts/serve --help)\n") and result.stderr.count("\n") == 1, result.stderr


def test_help_says_what_host_takes():
    result = subprocess.run([sys.executable, SERVE, "--help"], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0
    text = " ".join(result.stdout.split())
    assert "a literal IPv4 address (0.0.0.0 for every interface) or IPv6 address, with or without brackets" in text
    assert "host names are not resolved" in text
    assert "1 to 65535" in text


@pytest.mark.parametrize("xdg, root", [
    ("/srv/data", "/srv/data/Corvane/acquisitions"),
    ("relative/data", "{home}/.local/share/Corvane/acquisitions"),  # not absolute: ignored, as for the logs
    (None, "{home}/.local/share/Corvane/acquisitions"),
])
def test_the_default_root_follows_xdg_data_home_as_the_logs_do(xdg, root, tmp_path):
    env = {k: v for k, v in os.environ.items() if k != "XDG_DATA_HOME"}
    env["HOME"] = str(tmp_path)
    env["COLUMNS"] = "1000"  # argparse wraps a long default inside the path otherwise
    if xdg is not None:
        env["XDG_DATA_HOME"] = xdg
    result = subprocess.run([sys.executable, SERVE, "--help"], env=env, capture_output=True, text=True, timeout=60)
    assert result.returncode == 0
    assert f"(default: {root.format(home=tmp_path)})" in result.stdout, result.stdout


@pytest.mark.parametrize("host, shown", [("127.0.0.1", "127.0.0.1"), ("::1", "[::1]"), ("[::1]", "[::1]")])
def test_ctrl_c_is_the_servers_interrupt(host, shown, tmp_path):
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    port = free_port(family, host.strip("[]"))
    child = subprocess.Popen([sys.executable, SERVE, "--host", host, "--port", str(port), "--output", str(tmp_path)],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        seen = ""
        while "Ctrl+C stops." not in seen:
            line = child.stdout.readline()
            assert line, seen + child.stderr.read()
            seen += line
        assert f"Serving on http://{shown}:{port} (acquisitions in {tmp_path}); Ctrl+C stops." in seen
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=120)
    finally:
        child.kill()
    out = seen + out
    assert child.returncode == 0, out + err
    assert "Interrupted. Cleaning up..." in out, out + err
    assert "Cleanup successful" in out
    assert "Traceback" not in err, err


@pytest.mark.parametrize("root, message", [
    ("{tmp}/file/acquisitions", "scripts/serve: the acquisition root {tmp}/file/acquisitions cannot be created: Not a directory"),
    ("/sys", "scripts/serve: no acquisition can be created in the root /sys: "),
])
def test_a_root_that_cannot_hold_acquisitions_is_named_in_one_line(root, message, tmp_path):
    (tmp_path / "file").write_text("")
    root = root.format(tmp=tmp_path)
    for check in ([], ["--check"]):
        result = subprocess.run([sys.executable, SERVE, *check, "--output", root], capture_output=True, text=True,
                                timeout=60)
        assert result.returncode == 1, result.stdout + result.stderr
        assert result.stderr.startswith(message.format(tmp=tmp_path)), result.stderr
        assert result.stderr.count("\n") == 1 and "Traceback" not in result.stderr


def test_check_answers_before_the_module_is_built(tmp_path):
    # What scripts/serve runs before it builds: no module on the path.
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    root = tmp_path / "new" / "root"
    checked = subprocess.run([sys.executable, SERVE, "--check", "--output", str(root)], env=env,
                             capture_output=True, text=True, timeout=60)
    assert checked.returncode == 0, checked.stderr
    assert root.is_dir() and list(root.iterdir()) == []  # made, and nothing left in it
    shown = subprocess.run([sys.executable, SERVE, "--check", "--help"], env=env, capture_output=True, text=True,
                           timeout=60)
    assert shown.returncode == 3 and "--output" in shown.stdout
    bad = subprocess.run([sys.executable, SERVE, "--check", "--port", "0"], env=env, capture_output=True, text=True,
                         timeout=60)
    assert bad.returncode == 2 and "is out of range" in bad.stderr
