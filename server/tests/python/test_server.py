"""quillon_backend.Server against a real server on loopback."""
import errno
import http.server
import inspect
import locale
import os
import pathlib
import signal
import socket
import subprocess
import sys
import tempfile
import textwrap
import threading
import time

import pytest
import requests

import quillon_backend
from quillon_backend import Server
from reserved_ports import free_port


@pytest.fixture
def server(tmp_path):
    port = free_port()
    s = Server(("127.0.0.1", port), str(tmp_path))
    s.start()
    yield s, f"http://127.0.0.1:{port}"
    s.stop()


# Scripts run by `run_python` report their results through `report(...)`, into a file of their
# own: the server's log lines go to standard output from other threads and may land anywhere
# between the pieces of a print().
REPORT_PRELUDE = """
import os as _os
def report(*args):
    with open(_os.environ["QUILL_TEST_REPORT"], "a") as _f:
        print(*args, file=_f)
"""


class Run:
    """A finished script: its process result and the lines it reported."""

    def __init__(self, completed, reported):
        self.completed = completed
        self.stdout = completed.stdout
        self.stderr = completed.stderr
        self.returncode = completed.returncode
        self.reported = reported

    def __str__(self):
        return f"reported: {self.reported}\nstdout:\n{self.stdout}\nstderr:\n{self.stderr}"


def run_python(code, timeout=60, env_extra=None):
    """Runs `code` in a new interpreter whose working directory is a temporary one."""
    with tempfile.TemporaryDirectory() as workdir:
        report_path = os.path.join(workdir, "report.txt")
        env = dict(os.environ)
        env.update(env_extra or {})
        env["QUILL_TEST_REPORT"] = report_path
        completed = subprocess.run([sys.executable, "-c", REPORT_PRELUDE + textwrap.dedent(code)],
                                   capture_output=True, text=True, timeout=timeout, env=env, cwd=workdir)
        reported = []
        if os.path.exists(report_path):
            with open(report_path) as f:
                reported = f.read().splitlines()
        return Run(completed, reported)


def test_module_attributes():
    assert quillon_backend.__all__ == ["__version__", "Server"]
    assert quillon_backend.__version__ == "0.2.6"
    assert Server.__doc__ is None


@pytest.mark.parametrize("name, signature, first_line", [
    ("start", "($self)", "Start the server"),
    ("stop", "($self)", "Stop the server"),
    ("is_running", "($self)", "Check if the server is running."),
])
def test_method_docs_and_text_signatures(name, signature, first_line):
    method = getattr(Server, name)
    assert method.__text_signature__ == signature
    assert method.__doc__.split("\n")[0] == first_line
    assert "--" not in method.__doc__.split("\n")[0]


def test_doc_texts():
    assert Server.start.__doc__ == (
        "Start the server\n\n"
        "This function starts the server operations in the background.\n"
        "It by using the attributes passed to the constructor.\n\n"
        "Blocks until the server is found to be responsive, or until the timeout\n"
        "specified by [`SERVER_BRINGUP_TIMEOUT`] is reached. If the server is unresponsive,\n"
        "it is stopped and an error is returned.\n\n"
        "# Errors\n"
        "* [`OSError`] if the server fails to start\n"
        "* [`TimeoutError`] if the server is unresponsive")
    assert Server.stop.__doc__ == ("Stop the server\n\nThis function stops the server operations.\n"
                                   "The server can be restarted by calling the `start` method again.")
    assert Server.is_running.__doc__.endswith("\n\nThis function is infalliable.")
    assert Server.address.__doc__ == "Get the address of the server.\n\nThis function is infalliable."
    assert Server.output_directory.__doc__ == (
        "Get the output directory of the server.\n\nErrors:\n* [`ValueError`] if the path is not valid utf-8")
    assert inspect.signature(Server.start).parameters.keys() <= {"self"}


def test_properties_give_back_the_arguments(tmp_path):
    s = Server(addr=("127.0.0.1", 8123), output="relative/../dir")
    assert s.address == ("127.0.0.1", 8123)
    assert s.output_directory == "relative/../dir"
    s6 = Server(("[0:0::1]", 0), str(tmp_path))
    assert s6.address == ("::1", 0)


@pytest.mark.parametrize("addr, output, error, message", [
    (("::1", 80), "x", ValueError, "invalid socket address syntax: ::1:80"),  # IPv6 needs brackets
    (("localhost", 80), "x", ValueError, "invalid socket address syntax"),   # no names are resolved
    ("127.0.0.1:80", "x", TypeError, "argument 'addr': expected a tuple (host: str, port: int), got 'str'"),
    (["127.0.0.1", 80], "x", TypeError, "argument 'addr': expected a tuple (host: str, port: int), got 'list'"),
    (("127.0.0.1",), "x", TypeError, "argument 'addr': expected a tuple of 2 elements (host, port), got 1"),
    ((b"127.0.0.1", 80), "x", TypeError, "argument 'addr': the host must be a str, got 'bytes'"),
    (("127.0.0.1", "80"), "x", TypeError, "argument 'addr': the port must be an int, got 'str'"),
    (("127.0.0.1", 80.0), "x", TypeError, "argument 'addr': the port must be an int, got 'float'"),
    (("127.0.0.1", -1), "x", OverflowError, "argument 'addr': the port must be from 0 to 65535, got -1"),
    (("127.0.0.1", 65536), "x", OverflowError, "argument 'addr': the port must be from 0 to 65535, got 65536"),
    (("127.0.0.1", 2**70), "x", OverflowError, "argument 'addr': the port must be from 0 to 65535, got 2**70"),
    (("127.0.0.1", 80), 5, TypeError, "argument 'output': expected a str, got 'int'"),
    (("127.0.0.1", 80), pathlib.Path("x"), TypeError, "argument 'output': expected a str, got 'PosixPath'"),
    (("127.0.0.1", 80), b"x", TypeError, "argument 'output': expected a str, got 'bytes'"),
])
def test_constructor_rejects(addr, output, error, message):
    message = message.replace("2**70", str(2**70))
    with pytest.raises(error) as info:
        Server(addr, output)
    assert type(info.value) is error
    assert str(info.value).startswith(message), str(info.value)
    with pytest.raises(error):
        Server(addr=addr, output=output)


def test_constructor_takes_the_edge_ports(tmp_path):
    for port in (0, 65535):
        assert Server(("127.0.0.1", port), str(tmp_path)).address == ("127.0.0.1", port)


def test_start_stop_and_start_again(tmp_path):
    port = free_port()
    s = Server(("127.0.0.1", port), str(tmp_path))
    assert not s.is_running()
    s.stop()  # never started: nothing happens
    s.start()
    assert s.is_running()
    assert requests.get(f"http://127.0.0.1:{port}/nothing", timeout=10).status_code == 404
    s.stop()
    assert not s.is_running()
    # The listener is closed when stop() returns: the port can be bound again at once.
    s.start()
    assert s.is_running()
    s.stop()
    s.stop()
    assert not s.is_running()
    with pytest.raises(requests.ConnectionError):
        requests.get(f"http://127.0.0.1:{port}/nothing", timeout=10)


def test_start_while_running_is_a_no_op(tmp_path):
    port = free_port()
    s = Server(("127.0.0.1", port), str(tmp_path))
    s.start()
    s.start()
    assert s.is_running()
    s.stop()
    # One server task only: after stop nothing listens any more.
    with pytest.raises(requests.ConnectionError):
        requests.get(f"http://127.0.0.1:{port}/nothing", timeout=10)


def test_ipv6_loopback(tmp_path):
    port = free_port(socket.AF_INET6, "::1")
    s = Server(("[::1]", port), str(tmp_path))
    s.start()
    try:
        assert s.address == ("::1", port)
        assert s.is_running()
        assert requests.get(f"http://[::1]:{port}/nothing", timeout=10).status_code == 404
    finally:
        s.stop()


def test_port_in_use_raises_os_error_and_leaves_the_other_server_alone(tmp_path):
    other = http.server.HTTPServer(("127.0.0.1", 0), http.server.SimpleHTTPRequestHandler)
    port = other.server_address[1]
    thread = threading.Thread(target=other.serve_forever, daemon=True)
    thread.start()
    try:
        s = Server(("127.0.0.1", port), str(tmp_path))
        with pytest.raises(OSError) as info:
            s.start()
        assert info.value.errno == errno.EADDRINUSE
        assert f"127.0.0.1:{port}" in str(info.value)
        assert not s.is_running()
        s.stop()  # nothing of ours runs: the other server gets no shutdown request
        assert requests.get(f"http://127.0.0.1:{port}/", timeout=10).status_code == 200
    finally:
        other.shutdown()


def test_port_zero_never_answers_the_probe(tmp_path):
    s = Server(("127.0.0.1", 0), str(tmp_path))
    t = time.monotonic()
    with pytest.raises(TimeoutError, match="^Server is unresponsive$"):
        s.start()
    assert 0.9 <= time.monotonic() - t < 30
    assert not s.is_running()


def test_logging_setup_failure_raises_os_error(tmp_path):
    # A log directory that cannot be created; run apart, logging is set up once per process.
    blocker = tmp_path / "file"
    blocker.write_text("")
    result = run_python(f"""
        from quillon_backend import Server
        s = Server(("127.0.0.1", 0), ".")
        try:
            s.start()
        except OSError as e:
            report("OSError:", e)
        report("running:", s.is_running())
    """, env_extra={"XDG_DATA_HOME": str(blocker)})
    assert result.reported == ["OSError: failed to create log directory", "running: False"], str(result)


def test_routing_answers(server):
    s, base = server
    r = requests.get(f"{base}/nothing", timeout=10)
    assert (r.status_code, r.content) == (404, b"")
    r = requests.put(f"{base}/server/shutdown/", timeout=10)
    assert r.status_code == 404
    r = requests.get(f"{base}/server/data-format", timeout=10)
    assert (r.status_code, r.content, r.headers["Allow"]) == (405, b"", "PUT")
    r = requests.head(f"{base}/server/shutdown", timeout=10)
    assert (r.status_code, r.headers["Allow"]) == (405, "PUT")
    r = requests.head(f"{base}/nothing", timeout=10)
    assert (r.status_code, r.content) == (404, b"")


def test_data_format(server):
    s, base = server
    r = requests.put(f"{base}/server/data-format", params={"model": "lumetv3", "events": "FA5A", "answers": "ab01"},
                     timeout=10)
    assert (r.status_code, r.content, r.headers["Content-Type"]) == (200, b"null", "application/json")
    for events, answers in [("F", "ab"), ("ab", "zz"), ("0x12", "")]:
        r = requests.put(f"{base}/server/data-format", params={"model": "m", "events": events, "answers": answers},
                         timeout=10)
        assert (r.status_code, r.content) == (400, b'{"error_id":1,"message":"invalid arguments"}')
    r = requests.put(f"{base}/server/data-format?model=m", timeout=10)
    assert r.status_code == 400
    assert r.headers["Content-Type"] == "text/plain; charset=utf-8"
    assert r.text == "Failed to deserialize query string: missing field `events`"


def test_multi_megabyte_body_is_read(server):
    s, base = server
    body = '{"packages": [' + ",".join(['"' + "ab" * 500 + '"'] * 5000) + "]}"
    with requests.Session() as session:
        r = session.put(f"{base}/server/data-format?model=m&events=ab&answers=cd", data=body,
                        headers={"Content-Type": "application/json"}, timeout=30)
        assert (r.status_code, r.content) == (200, b"null")
        # The same connection serves the next request.
        assert session.get(f"{base}/nothing", timeout=10).status_code == 404


def test_shutdown_then_worker_requests_time_out(server):
    s, base = server
    r = requests.put(f"{base}/server/shutdown", timeout=30)
    assert (r.status_code, r.content) == (200, b"")
    assert "Content-Type" not in r.headers
    result = {}

    def late_request():
        t = time.monotonic()
        result["response"] = requests.put(f"{base}/server/data-format?model=m&events=ab&answers=cd", timeout=60)
        result["elapsed"] = time.monotonic() - t

    worker = threading.Thread(target=late_request)
    worker.start()
    time.sleep(0.2)
    # The server keeps answering meanwhile.
    assert requests.get(f"{base}/nothing", timeout=10).status_code == 404
    assert s.is_running()
    worker.join(60)
    r = result["response"]
    assert r.status_code == 408
    assert r.content == b'{"error_id":13,"message":"timed out while waiting for a response"}'
    assert 4.5 <= result["elapsed"] < 30
    # A second shutdown finds no worker loop to answer its stop requests: 200 after the time-out.
    t = time.monotonic()
    r = requests.put(f"{base}/server/shutdown", timeout=60)
    assert (r.status_code, r.content) == (200, b"")
    assert 4.5 <= time.monotonic() - t < 30
    assert requests.get(f"{base}/nothing", timeout=10).status_code == 404


def test_workers_run_beside_the_http_server(tmp_path):
    # The worker graph is started with the server and stopped by stop(), in a process of its own
    # so that its log lines can be read.
    result = run_python(f"""
        from quillon_backend import Server
        s = Server(("127.0.0.1", {free_port()}), ".")
        s.start()
        import requests
        base = "http://%s:%d" % s.address
        r = requests.put(base + "/server/data-format?model=lumetv3&events=fa5a&answers=ab01", timeout=30)
        report("data-format", r.status_code, r.text)
        s.stop()
        report("stopped", s.is_running())
    """, env_extra={"_LOG_LEVEL": "debug"})
    out = result.stdout
    assert result.reported == ["data-format 200 null", "stopped False"], str(result)
    assert "Starting workers" in out
    assert "Starting packager: " in out
    assert "Stopping storage worker" in out


LOCALE_SCRIPT = """
    import locale, sys
    name = sys.argv[1] if len(sys.argv) > 1 else None
    if name:
        locale.setlocale(locale.LC_ALL, name)
    import requests
    from quillon_backend import Server
    s = Server(("127.0.0.1", {port}), ".")
    s.start()
    base = "http://%s:%d" % s.address
    for query in ["model=m&events=fa5a&answers=ab01", "model=m&events=F&answers=ab", "model=m&events=1.5",
                  "model=m&events=ab&answers=cd&extra=2.5"]:
        r = requests.put(base + "/server/data-format?" + query, data='{{"packages": [1.5, 2e3]}}',
                         headers={{"Content-Type": "application/json"}}, timeout=30)
        report(r.status_code, r.headers.get("Content-Type"), r.text)
    s.stop()
"""


def test_answers_do_not_depend_on_the_locale():
    try:
        locale.setlocale(locale.LC_ALL, "de_DE.UTF-8")
    except locale.Error:
        pytest.skip("the locale de_DE.UTF-8 is not installed (scripts/test generates it)")
    finally:
        locale.setlocale(locale.LC_ALL, "C")
    answers = {}
    for name in ["", "de_DE.UTF-8"]:
        code = textwrap.dedent(LOCALE_SCRIPT).format(port=free_port())
        result = run_python(f"import sys; sys.argv[1:] = [{name!r}]\n" + code)
        assert len(result.reported) == 4, str(result)
        answers[name] = result.reported
    assert answers["de_DE.UTF-8"] == answers[""]


def test_a_full_standard_output_never_stalls_the_server():
    # Standard output is a pipe that nobody reads: once it is full, log lines are dropped and
    # the server goes on answering.
    result = run_python(f"""
        import os, requests
        from quillon_backend import Server
        unread, console = os.pipe()
        os.dup2(console, 1)
        s = Server(("127.0.0.1", {free_port()}), ".")
        s.start()
        base = "http://%s:%d" % s.address
        answers = set()
        for _ in range(1000):  # far more log lines than a pipe holds
            r = requests.put(base + "/server/data-format?model=m&events=ab&answers=cd", timeout=30)
            answers.add(r.status_code)
        s.stop()
        report("answers", sorted(answers))
    """, timeout=120)
    assert result.reported == ["answers [200]"], str(result)


def test_other_threads_run_while_stop_waits():
    # After a first shutdown the workers are gone, so stop()'s own shutdown request waits for
    # the workers' time-out. A second thread reads the server's log lines and, once that request
    # has reached the server, asks the server something: it gets an answer only if it can run
    # while stop() still waits (the listener is closed when stop() returns).
    result = run_python(f"""
        import os, threading, requests
        from quillon_backend import Server
        log_read, log_write = os.pipe()
        os.dup2(log_write, 1)
        s = Server(("127.0.0.1", {free_port()}), ".")
        s.start()
        base = "http://%s:%d" % s.address
        requests.put(base + "/server/shutdown", timeout=30)
        seen = []
        done = threading.Event()
        def helper():
            text = b""
            while text.count(b"Shutting down server...") < 2:
                text += os.read(log_read, 65536)
            try:
                seen.append(requests.get(base + "/nothing", timeout=30).status_code)
            except requests.ConnectionError:
                seen.append("refused")
            done.set()
            while True:  # keeps the log pipe from filling
                os.read(log_read, 65536)
        threading.Thread(target=helper, daemon=True).start()
        s.stop()
        done.wait(60)
        report("seen", seen)
    """)
    assert result.reported == ["seen [404]"], str(result)


def test_sigint_drains_in_flight_request_and_gives_the_handler_back(tmp_path):
    port = free_port()
    # The script reports through a pipe of its own; its standard output carries the log lines.
    report_read, report_write = os.pipe()
    child = subprocess.Popen([sys.executable, "-c", textwrap.dedent(f"""
        import os, sys, time
        from quillon_backend import Server
        def report(text):
            os.write({report_write}, (text + "\\n").encode())
        s = Server(("127.0.0.1", {port}), ".")
        s.start()
        report("ready")
        deadline = time.monotonic() + 60
        while s.is_running() and time.monotonic() < deadline:
            time.sleep(0.05)
        report("ended " + str(s.is_running()))
        sys.stdin.readline()  # the request in flight has been answered
        try:
            import signal
            os.kill(os.getpid(), signal.SIGINT)
            time.sleep(5)
            report("no KeyboardInterrupt")
        except KeyboardInterrupt:
            report("KeyboardInterrupt")
        s.stop()
    """)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
        pass_fds=(report_write,), cwd=tmp_path)
    os.close(report_write)
    reports = os.fdopen(report_read)
    log = []

    def read_log_until(text):
        while not any(text in line for line in log):
            line = child.stdout.readline()
            assert line, "".join(log)
            log.append(line)

    try:
        assert reports.readline() == "ready\n"
        idle = socket.create_connection(("127.0.0.1", port), timeout=30)
        busy = socket.create_connection(("127.0.0.1", port), timeout=30)
        # A whole request and the first part of the next one in one send: once the first is
        # answered, the server holds the part of the second and waits for the rest of its head.
        busy.sendall(b"GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n"
                     b"PUT /server/data-format?model=m&events=ab&answers=cd HTTP/1.1\r\nHost: x\r\n")
        answer = b""
        while b"\r\n\r\n" not in answer:
            chunk = busy.recv(4096)
            assert chunk, answer
            answer += chunk
        assert answer.startswith(b"HTTP/1.1 404"), answer
        child.send_signal(signal.SIGINT)
        # The rest of the head goes out once the interrupt has stopped the workers.
        read_log_until("Cleanup successful")
        busy.sendall(b"\r\n")
        answer = b""
        while b"\r\n\r\n" not in answer:
            chunk = busy.recv(4096)
            if not chunk:
                break
            answer += chunk
        # The request in flight was answered (the workers had been stopped: time-out).
        assert answer.startswith(b"HTTP/1.1 408"), answer
        assert idle.recv(1) == b""  # the idle connection was closed
        # New connections are refused once the listener is closed.
        with pytest.raises(OSError):
            socket.create_connection(("127.0.0.1", port), timeout=30)
        assert reports.readline() == "ended False\n"
        out, err = child.communicate("go\n", timeout=60)
        reported = reports.read().splitlines()
    finally:
        child.kill()
        reports.close()
    out = "".join(log) + out
    assert reported == ["KeyboardInterrupt"], out + err
    assert "Interrupted. Cleaning up..." in out


@pytest.mark.parametrize("ending", ["s.stop()", "del s"])
def test_ctrl_c_works_again_after_the_server_ends(ending):
    result = run_python(f"""
        import os, signal, time
        from quillon_backend import Server
        s = Server(("127.0.0.1", 0), ".")
        try:
            s.start()
        except TimeoutError:
            pass  # port 0 never answers the probe; the server task ran all the same
        s = Server(("127.0.0.1", {free_port()}), ".")
        s.start()
        {ending}
        try:
            os.kill(os.getpid(), signal.SIGINT)
            time.sleep(5)
            report("no KeyboardInterrupt")
        except KeyboardInterrupt:
            report("KeyboardInterrupt")
    """)
    assert result.reported == ["KeyboardInterrupt"], str(result)
    assert result.returncode == 0


def test_two_servers_in_one_process_share_the_interrupt():
    result = run_python(f"""
        import os, signal, time
        from quillon_backend import Server
        first = Server(("127.0.0.1", {free_port()}), ".")
        second = Server(("127.0.0.1", {free_port()}), ".")
        first.start()
        second.start()
        first.stop()
        os.kill(os.getpid(), signal.SIGINT)  # still watched by the second server
        deadline = time.monotonic() + 30
        while second.is_running() and time.monotonic() < deadline:
            time.sleep(0.05)
        report("second running:", second.is_running())
        try:
            os.kill(os.getpid(), signal.SIGINT)
            time.sleep(5)
            report("no KeyboardInterrupt")
        except KeyboardInterrupt:
            report("KeyboardInterrupt")
    """)
    assert "Interrupted. Cleaning up..." in result.stdout, str(result)
    assert result.reported == ["second running: False", "KeyboardInterrupt"], str(result)
