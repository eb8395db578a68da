"""After PUT /server/shutdown the workers serve no request: every endpoint that needs the
connection or package worker answers kind 13 once the request layer's 5 s have passed. The
requests run side by side, so the test takes those 5 s once."""
import concurrent.futures

import requests

from conftest import error

TIMED_OUT = (408, error(13, "timed out while waiting for a response"))

# (method, path, query, body, expected answer)
CASES = [
    ("PUT", "/connection/udp", {"board": "127.0.0.1:4660", "receiver": "127.0.0.1:0"}, None, TIMED_OUT),
    ("PUT", "/connection/serial", {}, None, TIMED_OUT),
    ("PUT", "/connection/serial", {"port": "/dev/quillon-no-such-port"}, None, TIMED_OUT),
    ("PUT", "/connection/d2xx", {}, None, TIMED_OUT),
    ("PUT", "/connection/d2xx", {"serial_number": "FT4X2A"}, None, TIMED_OUT),
    ("PUT", "/connection/d3xx", {}, None, TIMED_OUT),
    ("PUT", "/connection/d3xx", {"serial_number": "1"}, None, TIMED_OUT),
    ("PUT", "/connection/clear", {}, None, TIMED_OUT),
    ("PUT", "/connection/disconnect", {}, None, TIMED_OUT),
    ("GET", "/connection/info", {}, None, TIMED_OUT),
    ("GET", "/connection/list", {}, None, TIMED_OUT),
    ("PUT", "/board/raw", {}, {"packages": ["0102"]}, TIMED_OUT),
    ("GET", "/board/raw", {}, {"packages": []}, TIMED_OUT),
    ("GET", "/board/raw", {}, {"packages": ["ad010000"]}, TIMED_OUT),
    ("PUT", "/server/data-format", {"model": "mavik", "events": "fa5a", "answers": "eb0b"}, None, TIMED_OUT),
    # Answered without a worker: at once, as before the shutdown.
    ("PUT", "/board/raw", {}, {"packages": []}, (200, None)),
    ("GET", "/board/raw", {}, {"packages": ["zz"]}, (400, error(1, "invalid arguments"))),
    ("PUT", "/connection/udp", {"board": "localhost:1", "receiver": "127.0.0.1:0"}, None,
     (400, error(1, "invalid arguments"))),
]


def test_every_endpoint_after_shutdown(backend, sims):
    backend.connect_udp(sims())
    backend.set_data_format()
    r = backend.put("/server/shutdown")
    assert (r.status_code, r.text) == (200, "")

    def call(case):
        method, path, query, body, _ = case
        with requests.Session() as http:
            r = http.request(method, backend.url + path, params=query, json=body, timeout=60)
        return r.status_code, r.json()

    with concurrent.futures.ThreadPoolExecutor(max_workers=len(CASES)) as pool:
        answers = list(pool.map(call, CASES))
    for case, answer in zip(CASES, answers):
        assert answer == case[4], case
    # Server.stop() would ask for a shutdown again and wait out its 5 s: end the process instead.
    backend.proc.kill()
