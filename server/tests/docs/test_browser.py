"""The server's pages in headless Chromium: the Swagger UI renders every operation without a
resolver error, and the debug panel draws its sections with every outside text as plain text.

Screenshots go to <build>/screenshots/ for a person to look at.
"""
import json
import os
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest
import requests

from quillon_backend import Server
from headless import Browser
from reserved_ports import free_port

SHOTS = os.path.join(os.environ.get("QUILL_BUILD_DIR", "build"), "screenshots")
TITLE = "Corvane Hardware Server - Debug Panel"
# Names that are markup if a page ever writes them as HTML; the img handler would set a flag.
MARKUP_ACQ = '<img src=x onerror="window.pwned=1"><b>bold</b>&amp; run'.replace("/", "")
MARKUP_ROOT = "acq <i>root</i> & <script>window.pwned=2</script>".replace("/", "")


@pytest.fixture
def server(tmp_path):
    root = tmp_path / MARKUP_ROOT
    root.mkdir()
    # An acquisition written straight into the root: its folder with a metadata file.
    acq = root / MARKUP_ACQ
    acq.mkdir()
    (acq / "metadata.yml").write_text("params:\n  model: mavik\n  channels: 8\n  windows: 4\n"
                                      "  samples: 64\nregisters: {}\n")
    port = free_port()
    s = Server(("127.0.0.1", port), str(root))
    s.start()
    yield f"http://127.0.0.1:{port}", root
    s.stop()


@pytest.fixture
def browser():
    with Browser() as b:
        yield b


def table(browser, table_id):
    return browser.evaluate(f"""[...document.querySelectorAll('#{table_id} tbody tr')].map(
        r => [...r.children].map(c => c.textContent))""")


def test_swagger_ui_lists_every_operation_without_resolver_errors(server, browser):
    base, _ = server
    doc = requests.get(base + "/openapi.json").json()
    operations = [(path, method) for path, item in doc["paths"].items() for method in item]
    schemas = list(doc["components"]["schemas"])

    browser.open(base + "/api")  # the redirect to /api/
    browser.wait_for(f"document.querySelectorAll('.opblock').length === {len(operations)}", "the operation list")
    # References are resolved when a part is opened: open every operation and every schema.
    browser.evaluate("document.querySelectorAll('.opblock-summary-control').forEach(b => b.click())")
    browser.wait_for("[...document.querySelectorAll('.opblock')].every("
                     "o => o.classList.contains('is-open') && o.querySelector('.opblock-body .opblock-section'))",
                     "the opened operations")
    browser.evaluate("document.querySelectorAll('.models .model-box-control').forEach(b => b.click())")
    browser.wait_for(f"document.querySelectorAll('.models .model-box-control[aria-expanded=true]').length"
                     f" === {len(schemas)}", "the opened schemas")
    # The debug-info answer's example needs the whole reference chain resolved.
    browser.wait_for("(document.querySelector('#operations-config-debug_info .example') || {textContent: ''})"
                     ".textContent.includes('kernel_version')"
                     " || document.body.innerText.includes('Resolver error')", "the resolved example")
    browser.screenshot(os.path.join(SHOTS, "swagger-ui.png"))

    text = browser.evaluate("document.body.innerText")
    assert "Resolver error" not in text
    assert browser.evaluate("document.querySelectorAll('.errors-wrapper').length") == 0
    rendered = browser.evaluate("""[...document.querySelectorAll('.opblock')].map(o => [
        o.querySelector('.opblock-summary-path').getAttribute('data-path'),
        o.querySelector('.opblock-summary-method').textContent.toLowerCase()])""")
    assert sorted(map(tuple, rendered)) == sorted(operations)
    for name in schemas:
        assert name in text
    assert browser.evaluate("document.querySelector('.version') !== null")


class Stub:
    """Canned answers for the endpoints the panel polls, around the real panel page."""

    def __init__(self, page):
        self.page = page
        self.host_requests = 0
        self.release_host = threading.Event()  # answers after the first wait for it
        self.connection = {"connected": False, "connection_type": None, "connection_info": None}
        self.output = None
        self.sizes = {MARKUP_ACQ: 1500, "plain run": 500, "no size": None}
        self.shown = []
        self.lock = threading.Lock()

    def host(self):
        with self.lock:
            n = self.host_requests
            self.host_requests += 1
        if n > 0:
            self.release_host.wait()
        return {
            "system": {
                "name": None, "kernel_version": "6.1.0-test", "os_version": "",
                "host_name": "<script>window.pwned=3</script>",
                "disks": [{"name": "<b>/dev/vda</b>", "total_space": 2_000_000_000, "available_space": 500_000_000}],
                "cpus": [{"name": "cpu0", "brand": "Acme <u>Q9</u>", "vendor_id": "Acme", "usage": 12.5,
                          "frequency": 2400},
                         {"name": "cpu1", "brand": "Acme <u>Q9</u>", "vendor_id": "Acme", "usage": 100.0,
                          "frequency": 2400}],
                "total_memory": 8_000_000_000, "used_memory": 2_000_000_000, "total_swap": 0, "used_swap": 0,
                # Every answer has sent 125,000 bytes more on eth0: 1 Mbps from the second update on.
                "networks": {"eth0": {"total_received": 10, "total_transmitted": 125_000 * n},
                             "<i>if0</i>": {"total_received": 999, "total_transmitted": 0}},
                "process": {"name": "<em>python3</em>", "memory": 1536, "cpu_usage": 25.0,
                            "disk_bytes_written": 2_500_000, "disk_bytes_read": 999, "run_time": 3661},
                "up_time": 90061,
            },
            "disk_usage": 2000,
            "working_dir": "/data/" + MARKUP_ROOT,
        }

    def answer(self, path, query):
        if path in ("/", "/index.html"):
            return "text/html; charset=utf-8", self.page
        if path == "/server/debug-info":
            return "application/json", json.dumps(self.host()).encode()
        if path == "/connection/info":
            return "application/json", json.dumps(self.connection).encode()
        if path == "/acq/list":
            return "application/json", json.dumps({"acquisitions": list(self.sizes)}).encode()
        if path == "/acq/output":
            return "application/json", json.dumps({"name": self.output}).encode()
        if path == "/acq/show":
            params = urllib.parse.parse_qs(query, keep_blank_values=True)
            name = params["name"][0]
            self.shown.append(name)
            if name not in self.sizes or params.get("total_size") != ["1"]:
                return None
            return "application/json", json.dumps({"path": None, "metadata": None, "len": None,
                                                   "chunk_count": None, "total_size": self.sizes[name]}).encode()
        return None


@pytest.fixture
def stub(server):
    base, _ = server
    stub = Stub(requests.get(base + "/").content)

    class Handler(BaseHTTPRequestHandler):
        def do_GET(self):
            url = urllib.parse.urlsplit(self.path)
            answer = stub.answer(url.path, url.query)
            if answer is None:
                self.send_response(404)
                self.send_header("content-length", "0")
                self.end_headers()
                return
            self.send_response(200)
            self.send_header("content-type", answer[0])
            self.send_header("content-length", str(len(answer[1])))
            self.end_headers()
            self.wfile.write(answer[1])

        def log_message(self, *args):
            pass

    httpd = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    httpd.daemon_threads = True
    thread = threading.Thread(target=httpd.serve_forever, daemon=True)
    thread.start()
    yield stub, f"http://127.0.0.1:{httpd.server_address[1]}"
    stub.release_host.set()
    httpd.shutdown()
    httpd.server_close()


def test_debug_panel_sections_formats_and_plain_text(stub, browser):
    stub, base = stub
    browser.open(base + "/")
    browser.wait_for("document.querySelector('#acq-count').textContent !== ''"
                     " && document.querySelector('#connection tbody tr') !== null"
                     " && document.querySelector('#network tbody tr') !== null", "the first update")

    # First update: every rate is 0; nothing of the link or output.
    assert table(browser, "connection") == [["Status", "Disconnected"]]
    assert browser.evaluate("document.querySelector('#acq-current span.none').textContent") == "(None)"
    assert browser.evaluate("getComputedStyle(document.querySelector('#acq-current span')).fontStyle") == "italic"
    assert table(browser, "acquisitions") == [
        ["Current Acquisition", "(None)"], ["Acquisition Count", "3"], ["Total Storage Occupied", "2.00 KB"],
        ["Acquisition Directory", "/data/" + MARKUP_ROOT]]
    assert set(stub.shown) == set(stub.sizes)  # names reach the server as they are
    assert table(browser, "server") == [["Up Time", "1 hour, 1 minute, 1 second"]]
    assert table(browser, "process") == [
        ["Process Name", "<em>python3</em>"], ["Memory Usage", "1.54 KB"], ["CPU Usage", "25.00%"],
        ["Disk Write Speed", "0.00 bps"], ["Disk Read Speed", "0.00 bps"], ["Written to Disk", "2.50 MB"],
        ["Read From Disk", "999 B"]]
    assert table(browser, "system") == [
        ["OS Name", "Unknown"], ["OS Version", "Unknown"], ["Kernel Version", "6.1.0-test"],
        ["Host Name", "<script>window.pwned=3</script>"], ["Up Time", "1 day, 1 hour, 1 minute, 1 second"]]
    assert table(browser, "processor") == [["Type", "Acme <u>Q9</u>"], ["Cores", "2"], ["Speed", "2.40 GHz"]]
    assert table(browser, "cores") == [["0", "12.50%"], ["1", "100.00%"]]
    assert table(browser, "disks") == [["<b>/dev/vda</b>", "2.00 GB", "1.50 GB", "500.00 MB"]]
    assert table(browser, "network") == [["<i>if0</i>", "0.00 bps", "0.00 bps", "0 B", "999 B"],
                                         ["eth0", "0.00 bps", "0.00 bps", "0 B", "10 B"]]
    assert browser.evaluate("document.querySelectorAll('#cores tbody b, #disks tbody b').length") == 3
    browser.screenshot(os.path.join(SHOTS, "debug-panel-stub-first.png"))

    # A UDP link, an output acquisition whose name is markup, and counters that move.
    stub.connection = {"connected": True, "connection_type": "udp", "connection_info": {
        "board_ip": "10.0.0.2", "board_port": 4660, "receiver_ip": "10.0.0.1", "receiver_port": 4661}}
    stub.output = MARKUP_ACQ
    stub.release_host.set()
    # The answers held back finish together; once they are drawn, each update moves by 125,000 bytes.
    browser.wait_for("document.querySelector('#acq-current').textContent !== '(None)'"
                     " && document.querySelector('#connection tbody tr td').textContent === 'Connection Type'"
                     " && document.querySelector('#network tbody tr:nth-child(2) td:nth-child(2)')"
                     ".textContent === '1.00 Mbps'", "the link, the output and a moving counter")
    assert table(browser, "connection") == [["Connection Type", "UDP"], ["Board IP", "10.0.0.2"],
                                            ["Board Port", "4660"], ["Receiver IP", "10.0.0.1"],
                                            ["Receiver Port", "4661"]]
    assert browser.evaluate("document.querySelector('#acq-current').textContent") == MARKUP_ACQ
    assert table(browser, "network")[1][:2] == ["eth0", "1.00 Mbps"]
    browser.screenshot(os.path.join(SHOTS, "debug-panel-stub-udp.png"))

    stub.connection = {"connected": True, "connection_type": "serial", "connection_info": {
        "port": "/dev/ttyUSB0", "baud_rate": 115200, "rts_cts": False}}
    browser.wait_for("document.querySelector('#connection tbody tr td:nth-child(2)').textContent === 'SERIAL'",
                     "the serial link")
    assert table(browser, "connection") == [["Connection Type", "SERIAL"], ["Serial Port", "/dev/ttyUSB0"],
                                            ["Speed", "115,200 bps"], ["RTS/CTS", "Off"]]

    # No markup from outside ever became elements or ran.
    assert browser.evaluate("window.pwned === undefined")
    assert browser.evaluate("document.title") == TITLE
    assert browser.evaluate("document.querySelectorAll('img, script:not(:first-of-type), em, u, i').length") == 0
    assert not [m for m in browser.console if "exception" in m]


FORMATS = [
    ("duration(3661)", "1 hour, 1 minute, 1 second"),
    ("duration(59)", "59 seconds"),
    ("duration(0)", "0 seconds"),
    ("duration(120)", "2 minutes, 0 seconds"),
    ("duration(86400)", "1 day, 0 hours, 0 minutes, 0 seconds"),
    ("duration(2 * 86400 + 7200 + 1)", "2 days, 2 hours, 0 minutes, 1 second"),
    ("memory(999)", "999 B"),
    ("memory(1000)", "1.00 KB"),
    ("memory(123456789)", "123.46 MB"),
    ("memory(2.5e9)", "2.50 GB"),
    ("rate(1125, 1000)", "1.00 Kbps"),
    ("rate(10, 0)", "80.00 bps"),
    ("rate(0, 10)", "0.00 bps"),
    ("rate(2e9, 0)", "16.00 Gbps"),
    ("percent(0.1234)", "12.34%"),
    ("percent(null)", "Unknown"),
    ("thousands(115200)", "115,200"),
    ("thousands(3000000)", "3,000,000"),
    ("thousands(999)", "999"),
]


def test_debug_panel_number_formats(server, browser):
    base, _ = server
    browser.open(base + "/")
    got = browser.evaluate("[" + ", ".join(expression for expression, _ in FORMATS) + "]")
    assert list(zip((e for e, _ in FORMATS), got)) == FORMATS


def test_debug_panel_on_the_server(server, browser):
    """The panel against the real server: the host part always; the link and acquisition parts
    when this build has those endpoints."""
    base, root = server
    browser.open(base + "/")
    browser.wait_for("document.querySelector('#process tbody tr') !== null"
                     " && document.querySelector('#acq-dir').textContent !== ''", "the host answer")
    assert browser.evaluate("document.title") == TITLE
    assert browser.evaluate("document.querySelector('#acq-dir').textContent") == str(root)
    assert table(browser, "process")[0] == ["Process Name", requests.get(base + "/server/debug-info")
                                            .json()["system"]["process"]["name"]]
    assert len(table(browser, "cores")) == os.cpu_count()

    have_links = requests.get(base + "/connection/info").status_code != 404
    have_acquisitions = requests.get(base + "/acq/list").status_code != 404
    if have_links:
        browser.wait_for("document.querySelector('#connection tbody tr') !== null", "the link answer")
        assert table(browser, "connection") == [["Status", "Disconnected"]]
    if have_acquisitions:
        browser.wait_for("document.querySelector('#acq-count').textContent !== ''", "the acquisitions")
        assert browser.evaluate("document.querySelector('#acq-current').textContent") == "(None)"
        assert browser.evaluate("document.querySelector('#acq-count').textContent") == "1"
    browser.screenshot(os.path.join(SHOTS, "debug-panel-server.png"))

    if have_acquisitions:
        assert requests.put(base + "/acq/output", params={"name": MARKUP_ACQ}).status_code == 200
        browser.wait_for("document.querySelector('#acq-current').textContent !== '(None)'", "the output name")
        assert browser.evaluate("document.querySelector('#acq-current').textContent") == MARKUP_ACQ
        browser.screenshot(os.path.join(SHOTS, "debug-panel-server-output.png"))
    assert browser.evaluate("window.pwned === undefined")
    if not (have_links and have_acquisitions):
        pytest.skip("this build has no /connection or /acq endpoints yet: their part of the panel is not checked")
