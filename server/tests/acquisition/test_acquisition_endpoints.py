"""The /acq* endpoints against a real quillon_backend.Server on loopback."""
import contextlib
import fcntl
import json
import os
import socket
import struct
import subprocess
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import pytest
import requests

import yaml

import metadata_corpus
import pyyaml_metadata
from alias_metadata import PARAMS, aliased_text, nested_aliases
from metadata_meaning import Refused, expected, same
from quillon_backend import Server
from reserved_ports import free_port

METADATA = "params:\n  model: mavik\n  channels: 8\n  windows: 4\n  samples: 64\nregisters:\n  16: 5\n"
KINDS = ["readout_metadata", "pedestals_calibration", "timing_calibration", "adc2mv_calibration"]


class Api:
    """A server on a temporary root, with a keep-alive session."""

    def __init__(self, root):
        self.root = root
        self.port = free_port()
        self.url = f"http://127.0.0.1:{self.port}"
        self.server = Server(("127.0.0.1", self.port), str(root))
        self.http = requests.Session()

    def get(self, path, **kw):
        return self.http.get(self.url + path, **kw)

    def put(self, path, **kw):
        return self.http.put(self.url + path, **kw)

    def post(self, path, **kw):
        return self.http.post(self.url + path, **kw)

    def delete(self, path, **kw):
        return self.http.delete(self.url + path, **kw)

    def raw(self, method, target, **kw):
        """A request whose target is sent exactly as written (no re-encoding of the query)."""
        req = requests.Request(method, self.url + "/").prepare()
        req.url = self.url + target
        for k, v in kw.get("headers", {}).items():
            req.headers[k] = v
        if "data" in kw:
            req.body = kw["data"]
            req.headers["Content-Length"] = str(len(kw["data"]))
        return self.http.send(req)

    def create(self, name, metadata=METADATA):
        return self.post("/acq", params={"name": name}, json={"metadata": metadata})

    def output(self):
        return self.get("/acq/output").json()["name"]


@pytest.fixture
def api(tmp_path):
    root = tmp_path / "root"
    root.mkdir()
    a = Api(root)
    a.server.start()
    yield a
    a.server.stop()


@pytest.fixture
def other(api):
    """A second server on the same root (two boards, one default root)."""
    o = Api(api.root)
    o.server.start()
    yield o
    o.server.stop()


def error(kind):
    messages = {0: "unknown error occurred", 1: "invalid arguments", 7: "already exists",
                8: "acquisition name is invalid", 9: "no acquisition with the given name",
                10: "event index out of bounds", 12: "workers were not started",
                13: "timed out while waiting for a response"}
    return {"error_id": kind, "message": messages[kind]}


def status_of(kind):
    return {0: 500, 12: 412, 13: 408}.get(kind, 400)


def assert_error(response, kind):
    assert (response.status_code, response.json()) == (status_of(kind), error(kind)), response.text
    assert response.headers["content-type"] == "application/json"


def assert_null(response):
    assert (response.status_code, response.text) == (200, "null"), response.text
    assert response.headers["content-type"] == "application/json"


def assert_query_rejected(response, field_text=None):
    assert response.status_code == 400, response.text
    assert response.headers["content-type"] == "text/plain; charset=utf-8"
    assert response.text.startswith("Failed to deserialize query string: ")
    if field_text:
        assert field_text in response.text


def write_chunk(directory, n, events, metadata=b"meta"):
    """A chunk pair as the store writes it: header and metadata, events, 8-byte index entries."""
    bin_bytes = bytearray(struct.pack("<II", 1, len(metadata)) + metadata)
    idx = bytearray()
    for e in events:
        idx += struct.pack("<II", len(bin_bytes), len(e))
        bin_bytes += e
    (directory / f"{n}.bin").write_bytes(bytes(bin_bytes))
    (directory / f"{n}.idx").write_bytes(bytes(idx))


def read_chunk_files(directory):
    """Every event of the chunk pairs 0, 1, 2, ... read straight from the files."""
    events, n = [], 0
    while (directory / f"{n}.bin").exists() and (directory / f"{n}.idx").exists():
        data = (directory / f"{n}.bin").read_bytes()
        idx = (directory / f"{n}.idx").read_bytes()
        for k in range(len(idx) // 8):
            offset, length = struct.unpack_from("<II", idx, 8 * k)
            events.append(data[offset:offset + length])
        n += 1
    return events


def tree(path):
    return sorted(str(p.relative_to(path)) for p in path.rglob("*"))


# ---------------------------------------------------------------------------------------------
# Creation


def test_create_writes_only_the_stores_rendering_of_the_metadata(api):
    text = "# a comment\nregisters: {16: 5}\nparams: {samples: 64, model: mavik, windows: 4, channels: 8}\n"
    assert_null(api.create("run1", text))
    assert tree(api.root) == ["run1", "run1/metadata.yml"]
    stored = (api.root / "run1" / "metadata.yml").read_text()
    assert "comment" not in stored and stored.index("params") < stored.index("registers")
    assert stored.index("model") < stored.index("channels") < stored.index("windows") < stored.index("samples")

    assert_error(api.create("run1", METADATA.replace("mavik", "other")), 7)
    assert (api.root / "run1" / "metadata.yml").read_text() == stored


@pytest.mark.parametrize("name, metadata, kind", [
    ("bad", "params: [unclosed", 1),            # not YAML
    ("bad", "just text", 1),                    # YAML, not metadata
    ("bad", METADATA.replace("samples: 64", "samples: 64\n  note: !<tag:example.com,2000:a> x"), 1),  # a tag Python cannot load
    ("", METADATA, 7),                          # the root itself
    (".", METADATA, 7),
    ("missing/run", METADATA, 8),               # parent missing
    ("file/run", METADATA, 8),                  # a component is a plain file
])
def test_create_refusals(api, name, metadata, kind):
    (api.root / "file").write_text("x")
    before = tree(api.root)
    assert_error(api.create(name, metadata), kind)
    assert tree(api.root) == before


def peak_memory_growth(call):
    """How far this process's peak resident memory (the server's included) rose above what it
    held before `call`, in bytes: the peak is reset to the present first."""
    def status(field):
        with open("/proc/self/status") as f:
            return next(int(line.split()[1]) * 1024 for line in f if line.startswith(field + ":"))

    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    before = status("VmRSS")
    call()
    return max(status("VmHWM") - before, 0)


def test_create_keeps_aliases_shared(api):
    """An alias is its anchored node: 621 bytes of nested anchors (10^8 values were each alias
    written out) are stored with their anchors and aliases, in a text of their own size and
    without the memory, and open in quillstore with the values shared."""
    import quillstore

    metadata = nested_aliases(8, 10)
    responses = []
    grown = peak_memory_growth(lambda: responses.append(api.create("laughs", metadata)))
    assert_null(responses[0])
    assert grown < 32 << 20
    stored = (api.root / "laughs" / "metadata.yml").read_text()
    assert len(stored) < 2 * len(metadata) and "&id001" in stored and "*id001" in stored
    registers = quillstore.Acquisition(str(api.root / "laughs")).metadata["registers"]
    assert all(item is registers["a7"] for item in registers["a8"])


SHARED_BLOCK = (PARAMS + "\nregisters:\n"
                "  ch0: &ch {gain: 3, offset: 0x10, threshold: 120, mode: [a, b]}\n"
                + "".join(f"  ch{k}: *ch\n" for k in range(1, 64)))


def test_create_stores_shared_values_once(api):
    """A block of registers shared by 64 channels, and a 4,000-byte text aliased 3,000 times
    through nested lists (13.6 MB written out), are stored once each, with aliases."""
    for name, metadata, piece in [("shared-block", SHARED_BLOCK, "threshold: 120"),
                                  ("aliased-text", aliased_text(4000, [10, 10, 10, 3]), "x" * 4000)]:
        assert_null(api.create(name, metadata))
        stored = (api.root / name / "metadata.yml").read_text()
        assert stored.count(piece) == 1 and len(stored) < 2 * len(metadata), name
        assert same(yaml.safe_load(stored), expected(metadata)), name


@pytest.mark.parametrize("name,metadata", pyyaml_metadata.CASES, ids=[c[0] for c in pyyaml_metadata.CASES])
def test_create_takes_what_pyyaml_writes_for_many_channels(api, name, metadata):
    """yaml.safe_dump writes a block of registers that channels share once, then aliases of it:
    stored with the block once, in at most twice the text and 4 KiB, read back as what was sent."""
    assert_null(api.create(name, metadata))
    stored = (api.root / name / "metadata.yml").read_text()
    assert len(stored) <= 2 * len(metadata) + 4096
    assert same(yaml.safe_load(stored), expected(metadata))


def flow_list_of_numbers(count):
    return PARAMS + "\nregisters: {numbers: [" + "1, " * (count - 1) + "1]}\n"


@pytest.mark.parametrize("count", [2_000_000, 8_000_000])
def test_create_refuses_metadata_of_millions_of_values(api, count):
    """A few megabytes of small numbers are millions of values, past the metadata's bound of
    1,000,000 nodes: refused as the text is read, once the bound is passed, nothing written."""
    metadata = flow_list_of_numbers(count)
    responses = []
    grown = peak_memory_growth(lambda: responses.append(api.create("numbers", metadata)))
    assert_error(responses[0], 1)
    assert tree(api.root) == []
    # The body, held by the client and by the server as JSON and as text.
    assert grown < 4 * len(metadata) + (64 << 20)


def test_create_holds_metadata_in_memory_in_proportion_to_its_text(api):
    """900,000 numbers in a flow list (1.8 MB) are read and written by the server within 64 MiB,
    over what the request's body takes (held by the client and by the server as JSON and as
    text), and stored in a text of their size."""
    metadata = flow_list_of_numbers(900_000)
    responses = []
    grown = peak_memory_growth(lambda: responses.append(api.create("numbers", metadata)))
    assert_null(responses[0])
    print(f"900,000 numbers, {len(metadata)} bytes: the process grew by {grown / 2**20:.1f} MiB")
    assert grown < 4 * len(metadata) + (64 << 20)
    assert (api.root / "numbers" / "metadata.yml").stat().st_size < 2 * len(metadata)


def test_create_refuses_metadata_nested_deeper_than_python_reads(api):
    """yaml.safe_load reads each level of collections two calls deeper on Python's stack of
    1,000 calls: metadata nested more than 200 levels deep (the root and registers counted) is
    refused with nothing written; 200 levels are stored, and load."""
    def nested(levels):
        return PARAMS + "\nregisters: {a: " + "[" * (levels - 2) + "]" * (levels - 2) + "}\n"
    assert_error(api.create("deeper", nested(201)), 1)
    assert tree(api.root) == []
    assert_null(api.create("deepest", nested(200)))
    assert yaml.safe_load((api.root / "deepest" / "metadata.yml").read_text()) == yaml.safe_load(nested(200))


KEYS_AND_VALUES = [
    # (registers, accepted)
    ("{[1, 2]: 3}", False),
    ("\n  ? {a: 1}\n  : 1", False),
    ("{a: {b: [{c: {[1]: 2}}]}}", False),
    ("\n  ? !!set {a, b}\n  : 1", False),
    ("\n  ? !!omap [{a: 1}]\n  : 1", False),
    ("\n  ? !local a\n  : 1", False),
    ("\n  ? !!binary aGVsbG8\n  : 1", False),
    ("\n  ? !!timestamp 2001-02-29\n  : 1", False),
    ("\n  ? !!merge x\n  : 1", False),
    ("\n  base: &b [1, 2]\n  map: {*b : 1}", False),
    ("{a: !thing 1}", False),
    ("{a: {b: [1, !thing {c: 2}]}}", False),
    ("{a: !!python/object:os.system {}}", False),
    ("{a: !!timestamp yesterday}", False),
    ("{a: !!binary aGVsbG8}", False),
    ("{a: !!merge x}", False),
    ("{a: !!set [b, c]}", False),
    ("{a: !!omap [{b: 1, c: 2}]}", False),
    ("{a: !!str [1]}", False),
    ("\n  base: &b [!thing 1]\n  uses: [*b]", False),
    ("{16: 5, 0x20: 6, -1: a, 1.5: b, ~: c, true: d, text: e, '': f}", True),
    ("\n  ? !!binary aGVsbG8=\n  : 1\n  ? !!timestamp 2001-12-14 21:59:43 +01:00\n  : 2", True),
    ("\n  ? !!merge x\n  : {a: 1}", True),
    ("\n  base: &b {a: 1}\n  m: {<<: *b, c: 2}", True),
    ("{s: !!set {a, b}, o: !!omap [{a: 1}, {b: 2}]}", True),
    ("{a: !!binary aGVsbG8=, b: !!binary 0x10, t: !!timestamp 2001-12-14, p: !!pairs [{a: 1}, {a: 2}]}", True),
]


@pytest.mark.parametrize("registers,accepted", KEYS_AND_VALUES)
def test_create_refuses_what_python_cannot_load(api, registers, accepted):
    """Python's yaml.safe_load, which opens every metadata.yml for the analysis library,
    constructs every key and value by its tag and makes a dict key of every key: a tag it has no
    constructor for, a value it cannot decode, or a key it cannot hash is refused, with nothing
    written. What is written loads to what the metadata sent loads to."""
    metadata = PARAMS + "\nregisters: " + registers + "\n"
    if not accepted:
        with pytest.raises(Exception):
            yaml.safe_load(metadata)
        assert_error(api.create("keys", metadata), 1)
        assert tree(api.root) == []
        return
    assert_null(api.create("keys", metadata))
    stored = yaml.safe_load((api.root / "keys" / "metadata.yml").read_text())
    assert same(stored, expected(metadata))


@pytest.mark.parametrize("name,metadata", pyyaml_metadata.VALUE_CASES, ids=[c[0] for c in pyyaml_metadata.VALUE_CASES])
def test_create_takes_the_python_values_pyyaml_writes(api, name, metadata):
    """yaml.safe_dump writes bytes as !!binary, sets as !!set, dates as plain scalars and
    uncommon characters as escapes: accepted, and stored as text yaml.safe_load reads as the
    same values."""
    assert_null(api.create(name, metadata))
    stored = yaml.safe_load((api.root / name / "metadata.yml").read_text(encoding="utf-8"))
    assert same(stored, expected(metadata))


def test_create_stores_what_yaml_safe_load_reads_over_generated_documents(api):
    """Over documents of every type yaml.safe_load builds, in every style yaml.safe_dump writes,
    json.dumps texts, YAML 1.1 forms written by hand, texts it refuses and texts with a character
    added or taken away (metadata_corpus.py): each POST /acq that yaml.safe_load (with the
    store's rules) reads is stored, and quillstore.Acquisition reads back the same value; each it
    refuses is refused with kind 1, and nothing is created."""
    import quillstore

    counts = {}
    for n, (name, style, text) in enumerate(metadata_corpus.corpus()):
        try:
            want = expected(text)
        except Refused:
            want = Refused
        response = api.create(f"doc{n}", text)
        if want is Refused:
            assert_error(response, 1)
            assert not (api.root / f"doc{n}").exists(), name
            verdict = "refused"
        else:
            assert_null(response)
            got = quillstore.Acquisition(str(api.root / f"doc{n}")).metadata
            assert same(got, want), f"{name}\n{text}"
            verdict = "same"
        counts.setdefault(style, {}).setdefault(verdict, 0)
        counts[style][verdict] += 1
    print("verdicts over HTTP:", counts)
    assert sum(c.get("same", 0) for c in counts.values()) > 800


def test_create_nested_and_on_a_missing_root(api, tmp_path):
    (api.root / "a").mkdir()
    assert_null(api.create("a/b"))
    assert (api.root / "a" / "b" / "metadata.yml").is_file()

    other = Api(tmp_path / "no-such-root")
    other.server.start()
    try:
        assert_error(other.create("run1"), 8)
    finally:
        other.server.stop()
    assert not (tmp_path / "no-such-root").exists()


def test_create_body_and_query_rejections(api):
    body = json.dumps({"metadata": METADATA}).encode()
    r = api.raw("POST", "/acq?name=x", data=body)  # no content type
    assert (r.status_code, r.text) == (415, "Expected request with `Content-Type: application/json`")
    r = api.raw("POST", "/acq", data=b"{", headers={"Content-Type": "application/json"})
    assert_query_rejected(r, "name")  # the query is refused before the body is read
    r = api.post("/acq", params={"name": "x"}, data=b"{\"metadata\": 5}",
                 headers={"Content-Type": "application/json"})
    assert r.status_code == 422 and r.text.startswith("Failed to deserialize the JSON body into the target type: ")
    r = api.post("/acq", params={"name": "x"}, data=b"{\"metadata\": ", headers={"Content-Type": "application/json"})
    assert r.status_code == 400 and r.text.startswith("Failed to parse the request body as JSON: ")
    assert tree(api.root) == []
    # Further keys are ignored; an array of the field values is accepted too.
    assert_null(api.post("/acq", params={"name": "x"}, json={"metadata": METADATA, "other": {"a": [1]}}))
    assert_null(api.post("/acq", params={"name": "y"}, json=[METADATA],
                         headers={"Content-Type": "application/vnd.test+json; charset=utf-8"}))
    assert tree(api.root) == ["x", "x/metadata.yml", "y", "y/metadata.yml"]


def test_concurrent_creates_of_one_name(api):
    barrier = threading.Barrier(16)

    def one(_):
        barrier.wait()
        return requests.post(api.url + "/acq", params={"name": "same"}, json={"metadata": METADATA})

    with ThreadPoolExecutor(16) as pool:
        answers = list(pool.map(one, range(16)))
    assert sorted(r.status_code for r in answers) == [200] + [400] * 15
    for r in answers:
        if r.status_code == 400:
            assert r.json() == error(7)
    assert tree(api.root) == ["same", "same/metadata.yml"]


# ---------------------------------------------------------------------------------------------
# Names that would leave the root


@pytest.fixture
def outside(api, tmp_path):
    """An acquisition beside the root, with an event and misc data, that no name may reach."""
    out = tmp_path / "outside"
    out.mkdir()
    (out / "metadata.yml").write_text(METADATA)
    write_chunk(out, 0, [b"secret"])
    (out / "readout_metadata").write_bytes(b"secret")
    return out


TRAVERSAL = ["../outside", "sub/../../outside", "{abs}", "..", "sub/..%2F..%2Foutside"]


def traversal_target(name, outside):
    return name.replace("{abs}", str(outside))


@pytest.mark.parametrize("name", TRAVERSAL)
def test_names_leaving_the_root_are_refused_everywhere(api, outside, name):
    (api.root / "sub").mkdir()
    assert_null(api.create("inside"))
    name = traversal_target(name, outside)
    enc = requests.utils.quote(name, safe="%") if "%2F" in name else requests.utils.quote(name, safe="")
    before_out, before_root = tree(outside.parent), tree(api.root)
    md_body = json.dumps({"metadata": METADATA}).encode()
    cases = [
        (("POST", f"/acq?name={enc}/new", md_body), 8),
        (("PUT", f"/acq/output?name={enc}", None), 9),
        (("GET", f"/acq/show?name={enc}&path=1&metadata=1&len=1", None), 9),
        (("GET", f"/acq/event?acquisition={enc}&index=0", None), 9),
        (("GET", f"/acq/misc-data?acquisition={enc}&type=readout_metadata", None), 9),
        (("PUT", f"/acq/misc-data?acquisition={enc}&type=readout_metadata", b"overwritten"), 9),
        (("PUT", f"/acq/move?source_name={enc}&dest_name=moved", None), 8),
        (("PUT", f"/acq/move?source_name=inside&dest_name={enc}/stolen", None), 8),
    ]
    for (method, target, body), kind in cases:
        headers = {"Content-Type": "application/json"} if method == "POST" else {}
        r = api.raw(method, target, data=body, headers=headers) if body is not None else api.raw(method, target)
        assert (r.status_code, r.json()) == (status_of(kind), error(kind)), (method, target, r.text)
    assert api.output() is None
    assert tree(outside.parent) == before_out
    assert tree(api.root) == before_root
    assert (outside / "readout_metadata").read_bytes() == b"secret"


def test_percent_encoded_dots_are_decoded_before_the_check(api, outside):
    r = api.raw("GET", "/acq/event?acquisition=%2e%2e%2Foutside&index=0")
    assert_error(r, 9)
    r = api.raw("GET", "/acq/event?acquisition=%2E%2E/outside&index=0")
    assert_error(r, 9)


def listed(present):
    """A listing names the link (or not)."""
    def check(api, r, link):
        assert r.status_code == 200, r.text
        names = r.json().get("acquisitions", r.json())
        assert (link in names) == present, names
    return check


def refused(kind):
    def check(api, r, link):
        assert_error(r, kind)
    return check


def answered(expect):
    """200, and `expect(api, response)` holds (run1 is what the link inside the root leads to)."""
    def check(api, r, link):
        assert r.status_code == 200, r.text
        assert expect(api, r)
    return check


def run1(api):
    return api.root / "run1"


# Every route that takes a name (or lists names), with what it answers for a symbolic link in
# the root that leads out of it, and for one that leads to run1 inside it. "{}" is the link.
LINK_ROUTES = [
    ("GET", "/acq/list", None, listed(False), listed(True)),
    ("GET", "/acq/show-all?path=1&metadata=1&len=1&chunk_count=1&total_size=1", None, listed(False), listed(True)),
    ("GET", "/acq/show?name={}&path=1&metadata=1&len=1&total_size=1", None, refused(9),
     answered(lambda api, r: r.json()["len"] == 1 and r.json()["path"] == str(api.root / "link-in"))),
    ("GET", "/acq/event?acquisition={}&index=0", None, refused(9), answered(lambda api, r: r.content == b"inside")),
    ("GET", "/acq/misc-data?acquisition={}&type=readout_metadata", None, refused(9),
     answered(lambda api, r: r.content == b"inside")),
    ("PUT", "/acq/misc-data?acquisition={}&type=readout_metadata", b"written", refused(9),
     answered(lambda api, r: (run1(api) / "readout_metadata").read_bytes() == b"written")),
    ("POST", "/acq?name={}/new", json.dumps({"metadata": METADATA}).encode(), refused(8),
     answered(lambda api, r: (run1(api) / "new" / "metadata.yml").is_file())),
    ("PUT", "/acq/output?name={}", None, refused(9), answered(lambda api, r: api.output() == "link-in")),
    ("PUT", "/acq/move?source_name={}&dest_name=moved", None, refused(8),
     answered(lambda api, r: os.readlink(api.root / "moved") == str(run1(api)))),  # the link moves
    ("DELETE", "/acq?name={}", None, refused(9),
     answered(lambda api, r: not run1(api).exists() and os.path.islink(api.root / "link-in"))),
]


@pytest.mark.parametrize("method, target, body, out_answer, in_answer", LINK_ROUTES,
                         ids=[f"{m} {t.split('?')[0]}" for m, t, *_ in LINK_ROUTES])
def test_links_out_of_the_root_are_no_acquisitions_of_it(api, outside, method, target, body, out_answer,
                                                          in_answer):
    marker = "# outside the root"
    (outside / "metadata.yml").write_text(METADATA + marker + "\n")
    assert_null(api.create("run1"))
    write_chunk(run1(api), 0, [b"inside"])
    (run1(api) / "readout_metadata").write_bytes(b"inside")
    os.symlink(outside, api.root / "link-out")
    os.symlink(run1(api), api.root / "link-in")

    def outside_the_root():
        return {p: (p.read_bytes() if p.is_file() else None) for p in outside.parent.rglob("*")
                if api.root not in (p, *p.parents)}

    before = outside_the_root()
    extra = {"data": body, "headers": {"Content-Type": "application/json"}} if body is not None else {}
    for link, check in [("link-out", out_answer), ("link-in", in_answer)]:
        r = api.raw(method, target.format(link), **extra)
        check(api, r, link)
        # Nothing outside the root comes back, not even its path.
        assert b"secret" not in r.content and marker.encode() not in r.content
        assert str(outside).encode() not in r.content
    assert outside_the_root() == before


# ---------------------------------------------------------------------------------------------
# Output


def test_output_choice(api):
    assert api.output() is None
    assert api.get("/acq/output").text == '{"name":null}'
    assert_null(api.create("run1"))
    (api.root / "sub").mkdir()
    assert_null(api.create("sub/run2"))
    (api.root / "plain").mkdir()

    assert_null(api.put("/acq/output", params={"name": "run1"}))
    assert api.get("/acq/output", params={"name": "x"}).text == '{"name":"run1"}'
    for bad in ["plain", "nothing", ""]:
        assert_error(api.put("/acq/output", params={"name": bad}), 9)
        assert api.output() == "run1"
    assert_query_rejected(api.raw("PUT", "/acq/output?name=a&name=b"), "duplicate field `name`")
    assert api.output() == "run1"

    assert_null(api.put("/acq/output", params={"name": "sub/run2"}))
    assert api.output() == "run2"
    assert_null(api.put("/acq/output"))
    assert api.output() is None
    assert_null(api.put("/acq/output"))
    assert api.output() is None


@contextlib.contextmanager
def sent_all_along(clients, send):
    """Runs `clients` threads, each with a session of its own, that call `send(session)` again and
    again until the block ends; yields the list of what the calls return. A client's failure is
    raised once the block has ended."""
    going = threading.Event()
    going.set()
    answers = []

    def client():
        with requests.Session() as http:
            while going.is_set():
                answers.append(send(http))

    with ThreadPoolExecutor(clients) as pool:
        running = [pool.submit(client) for _ in range(clients)]
        try:
            yield answers
        finally:
            going.clear()
        for r in running:
            r.result()


def flock_held(path):
    """Whether the kernel lists a flock on `path` (read from /proc/locks, which takes no lock)."""
    st = os.stat(path)
    device = f"{os.major(st.st_dev):02x}:{os.minor(st.st_dev):02x}:{st.st_ino}"
    with open("/proc/locks") as locks:
        return any(line.split()[1:2] == ["FLOCK"] and device in line.split() for line in locks)


def wait_for_flock(path, held=True):
    deadline = time.monotonic() + 20
    while flock_held(path) != held:
        assert time.monotonic() < deadline, f"{path} never {'held' if held else 'let go'}"
        time.sleep(0.005)


def test_two_servers_on_one_root_never_write_one_acquisition(api, other):
    """Two servers on one root (two boards, one default root): the acquisition one of them has
    chosen as its output holds its last chunk, and the other cannot choose it until it is let go."""
    assert_null(api.create("run1"))
    stored = [b"a" * 10, b"b" * 20]
    write_chunk(api.root / "run1", 0, stored)
    last = api.root / "run1" / "0.bin"
    assert_null(api.put("/acq/output", params={"name": "run1"}))
    wait_for_flock(last)
    assert_error(other.put("/acq/output", params={"name": "run1"}), 9)
    assert other.output() is None
    assert read_chunk_files(api.root / "run1") == stored

    assert_null(api.put("/acq/output"))  # let go once the reply comes
    assert not flock_held(last)
    assert_null(other.put("/acq/output", params={"name": "run1"}))
    assert other.output() == "run1"
    wait_for_flock(last)
    assert_error(api.put("/acq/output", params={"name": "run1"}), 9)
    assert api.output() is None
    assert read_chunk_files(api.root / "run1") == stored


@pytest.mark.parametrize("holder", ["the other server's output", "a lock without the holder's mark"])
def test_choices_of_a_held_acquisition_hold_up_nothing(api, other, holder):
    """While run1 is another server's output (or its lock is held without the mark a server puts
    on its output, as by a server of an older build), 32 clients choose it here all along: each is
    refused (400 kind 9), and meanwhile this server's own choices, questions and clears of run2
    answer (within the storage worker's 5 s request limit, which choices that each waited in the
    worker would overrun)."""
    for name in ["run1", "run2"]:
        assert_null(api.create(name))
    if holder == "the other server's output":
        assert_null(other.put("/acq/output", params={"name": "run1"}))
        held = None
    else:
        held = os.open(api.root / "run1", os.O_RDONLY | os.O_DIRECTORY)
        fcntl.flock(held, fcntl.LOCK_EX)

    def choose(http):
        r = http.put(api.url + "/acq/output", params={"name": "run1"})
        return r.status_code, r.json()

    try:
        with sent_all_along(32, choose) as answers:
            for round in range(10):
                assert_null(api.put("/acq/output", params={"name": "run2"}))
                assert api.output() == "run2", f"round {round}"
                assert_null(api.put("/acq/output"))
    finally:
        if held is not None:
            os.close(held)
    assert answers and set(map(str, answers)) == {str((400, error(9)))}
    assert api.output() is None


def test_the_empty_name_makes_the_root_the_output_when_it_holds_metadata(api):
    assert_null(api.create("run1"))
    assert_null(api.put("/acq/output", params={"name": "run1"}))
    assert_error(api.put("/acq/output", params={"name": ""}), 9)
    assert api.output() == "run1"

    (api.root / "metadata.yml").write_text(METADATA)
    assert_null(api.put("/acq/output", params={"name": ""}))
    assert api.output() == api.root.name  # the last component of the output's directory
    # An acquisition inside the root does not hold the output: it moves and goes without
    # stopping it.
    assert_null(api.put("/acq/move", params={"source_name": "run1", "dest_name": "run2"}))
    assert_null(api.delete("/acq", params={"name": "run2"}))
    assert api.output() == api.root.name
    assert_null(api.put("/acq/output"))
    assert api.output() is None


def test_worker_without_answer(api):
    assert_null(api.create("run1"))
    assert_null(api.create("run2"))
    assert_null(api.put("/acq/output", params={"name": "run1"}))
    r = api.put("/server/shutdown")
    assert r.status_code == 200
    before = tree(api.root)
    # The storage worker answers nothing any more: each request ends after the request limit,
    # and a deletion removes nothing, whether or not its target is the output. Sent side by
    # side, each on its own connection.
    asked = [("GET", "/acq/output", {}), ("DELETE", "/acq", {"name": "run1"}), ("DELETE", "/acq", {"name": "run2"})]
    with ThreadPoolExecutor(len(asked)) as pool:
        answers = list(pool.map(lambda a: requests.request(a[0], api.url + a[1], params=a[2], timeout=60), asked))
    for (method, path, params), answer in zip(asked, answers):
        assert (answer.status_code, answer.json()) == (status_of(13), error(13)), (method, path, params)
    assert tree(api.root) == before
    # Endpoints that do not need the worker go on.
    assert sorted(api.get("/acq/list").json()["acquisitions"]) == ["run1", "run2"]


# ---------------------------------------------------------------------------------------------
# Listing and details


def test_list_order_and_exclusions(api):
    for name in ["b", 'q"uote\\d', "a"]:
        assert_null(api.create(name))
    (api.root / "chunks-only").mkdir()
    write_chunk(api.root / "chunks-only", 0, [b"x"])
    (api.root / "plain-file").write_text("x")
    (api.root / "dir-metadata").mkdir()
    (api.root / "dir-metadata" / "metadata.yml").mkdir()
    os.symlink(api.root / "a", api.root / "link-to-a")
    os.symlink(api.root / "gone", api.root / "broken-link")
    bad = os.fsencode(str(api.root)) + b"/bad-\xff-name"
    os.mkdir(bad)
    open(bad + b"/metadata.yml", "w").close()

    listed = api.get("/acq/list").json()["acquisitions"]
    expected_order = [e for e in os.listdir(api.root)
                      if e in {"b", 'q"uote\\d', "a", "dir-metadata", "link-to-a"}]
    assert listed == expected_order  # directory order, not sorted
    assert '"q\\"uote\\\\d"' in api.get("/acq/list").text

    everything = api.get("/acq/show-all", params={"len": 1}).json()
    assert sorted(everything) == sorted(expected_order)
    assert all(v == {"path": None, "metadata": None, "len": 0, "chunk_count": None, "total_size": None}
               for v in everything.values())


def test_list_of_a_missing_or_empty_root(api, tmp_path):
    assert api.get("/acq/list").text == '{"acquisitions":[]}'
    assert api.get("/acq/show-all").text == "{}"
    other = Api(tmp_path / "missing")
    other.server.start()
    try:
        assert other.get("/acq/list").json() == {"acquisitions": []}
        assert other.get("/acq/show-all").json() == {}
    finally:
        other.server.stop()


def test_show_all_of_many_acquisitions(api):
    """A root of 3,000 acquisitions, far more than the details computed at once: every one is in
    the answer with its own details, in the listing's order, and a detail that fails fails the
    whole answer wherever its acquisition lies."""
    names = [f"run{i:04d}" for i in range(3000)]
    for i, name in enumerate(names):
        (api.root / name).mkdir()
        (api.root / name / "metadata.yml").write_text(METADATA + f"# {i}\n")
        if i % 97 == 5:
            write_chunk(api.root / name, 0, [b"e"] * (i % 7 + 1))
    listed = api.get("/acq/list").json()["acquisitions"]
    assert sorted(listed) == names

    def expected(name, flags):
        i = int(name[3:])
        full = {"path": str(api.root / name), "metadata": METADATA + f"# {i}\n",
                "len": i % 7 + 1 if i % 97 == 5 else 0, "chunk_count": 1 if i % 97 == 5 else 0}
        return {key: full[key] if key in flags else None
                for key in ("path", "metadata", "len", "chunk_count", "total_size")}

    for flags in ({}, {"path": 1, "len": 1}, {"metadata": 1, "chunk_count": 1}):
        answer = api.get("/acq/show-all", params=flags)
        assert answer.status_code == 200
        entries = json.loads(answer.text, object_pairs_hook=list)
        assert [name for name, _ in entries] == listed, flags
        assert all(dict(details) == expected(name, flags) for name, details in entries), flags
    (api.root / listed[-1] / "metadata.yml").write_bytes(b"\xff")
    assert_error(api.get("/acq/show-all", params={"metadata": 1}), 0)
    assert api.get("/acq/show-all", params={"len": 1}).status_code == 200


def test_show_flags(api):
    assert_null(api.create("run1"))
    d = api.root / "run1"
    write_chunk(d, 0, [b"a" * 10, b"b" * 20])
    write_chunk(d, 2, [b"c"])  # after a gap: not counted
    (d / "readout_metadata").write_bytes(b"\x00\x01")
    total = sum(p.stat().st_size for p in d.rglob("*") if p.is_file())
    full = {"path": str(d), "metadata": (d / "metadata.yml").read_text(), "len": 2, "chunk_count": 1,
            "total_size": total}
    none = dict.fromkeys(full)
    cases = [
        ({}, none),
        ({"path": 0}, none),
        ({"path": 7, "len": 9}, {**none, "path": str(d), "len": 2}),
        ({"path": 1, "metadata": 1, "len": 1, "chunk_count": 1, "total_size": 1}, full),
        ({"len": "+3"}, {**none, "len": 2}),
    ]
    for flags, expected in cases:
        r = api.get("/acq/show", params={"name": "run1", **flags})
        assert r.status_code == 200 and r.json() == expected, flags
        assert list(r.json()) == ["path", "metadata", "len", "chunk_count", "total_size"]
    assert api.get("/acq/show-all", params={"path": 1, "chunk_count": 1}).json() == {
        "run1": {**none, "path": str(d), "chunk_count": 1}}

    for query, text in [("name=run1&len=", "cannot parse integer from empty string"),
                        ("name=run1&len=-1", "invalid digit found in string"),
                        ("name=run1&len=word", "invalid digit found in string"),
                        ("name=run1&len=1&len=1", "duplicate field `len`"),
                        ("len=1", "missing field `name`")]:
        assert_query_rejected(api.raw("GET", "/acq/show?" + query), text)


def test_show_failures(api):
    assert_null(api.create("run1"))
    (api.root / "plain").mkdir()
    (api.root / "file").write_text("x")
    for name in ["missing", "plain", "file", ""]:
        assert_error(api.get("/acq/show", params={"name": name}), 9)
    # Metadata that is not YAML is still returned as text; text that is not UTF-8 is not.
    (api.root / "run1" / "metadata.yml").write_bytes(b"::: not yaml [")
    assert api.get("/acq/show", params={"name": "run1", "metadata": 1}).json()["metadata"] == "::: not yaml ["
    (api.root / "run1" / "metadata.yml").write_bytes(b"\xff\xfe")
    assert_error(api.get("/acq/show", params={"name": "run1", "metadata": 1}), 0)
    assert api.get("/acq/show", params={"name": "run1"}).status_code == 200
    assert_error(api.get("/acq/show-all", params={"metadata": 1}), 0)
    # A FIFO without a writer, or a device, is unreadable at once (once the answer waited for
    # a writer for good, or read /dev/zero until memory ran out).
    for make in (os.mkfifo, lambda path: os.symlink("/dev/zero", path)):
        (api.root / "run1" / "metadata.yml").unlink()
        make(api.root / "run1" / "metadata.yml")
        assert_error(api.get("/acq/show", params={"name": "run1", "metadata": 1}, timeout=30), 0)
        assert_error(api.get("/acq/show-all", params={"metadata": 1}, timeout=30), 0)


def wait_for_console(capfd, text):
    """What the console has shown up to a line holding `text`, once it is there (the limit only
    ends a broken run)."""
    shown = ""
    deadline = time.monotonic() + 60
    while text not in shown:
        assert time.monotonic() < deadline, f"no console line holds {text!r}:\n{shown}"
        time.sleep(0.01)
        shown += capfd.readouterr().out
    return shown


def test_which_refusals_are_logged(api, capfd):
    """The event, misc data and move endpoints log nothing when they refuse; the others log an
    ERROR line with `error=` first. The line of a show-all that a damaged metadata.yml fails
    names no acquisition; that of a show of the damaged one names it."""
    for name in ("run1", "run2"):
        assert_null(api.create(name))
    silent = [
        (api.get, "/acq/event", {"acquisition": "missing", "index": 0}, 9),
        (api.get, "/acq/event", {"acquisition": "run1", "index": 0}, 10),
        (api.get, "/acq/misc-data", {"acquisition": "run1", "type": "readout_metadata"}, 1),
        (api.put, "/acq/misc-data", {"acquisition": "missing", "type": "readout_metadata"}, 9),
        (api.put, "/acq/move", {"source_name": "missing", "dest_name": "run3"}, 8),
        (api.put, "/acq/move", {"source_name": "run1", "dest_name": "run2"}, 0),  # not empty
    ]
    for call, route, params, kind in silent:
        assert_error(call(route, params=params), kind)
    (api.root / "run2" / "metadata.yml").write_bytes(b"\xff\xfe")
    assert_error(api.get("/acq/show-all", params={"metadata": 1}), 0)
    assert_error(api.get("/acq/show", params={"name": "run2", "metadata": 1}), 0)
    shown = wait_for_console(capfd, 'query=AcquisitionShowParams { name: "run2"')
    errors = [line for line in shown.splitlines() if " ERROR " in line]
    assert len(errors) == 2, errors
    assert " show_all: " in errors[0] and "error=unknown error occurred" in errors[0], errors[0]
    assert "run2" not in errors[0], errors[0]
    assert " show: " in errors[1] and "error=unknown error occurred" in errors[1], errors[1]


# ---------------------------------------------------------------------------------------------
# Events


def test_event_reads(api):
    assert_null(api.create("run1"))
    d = api.root / "run1"
    events0 = [bytes(range(256)) * 3, b"", b"\x00\xff\x10"]
    write_chunk(d, 0, events0)
    write_chunk(d, 1, [b"second chunk"])
    write_chunk(d, 3, [b"after a gap"])
    expected = events0 + [b"second chunk"]
    for i, e in enumerate(expected):
        r = api.get("/acq/event", params={"acquisition": "run1", "index": i})
        assert (r.status_code, r.content) == (200, e), i
        assert r.headers["content-type"] == "application/octet-stream"
    before = [(p, p.stat().st_mtime_ns) for p in d.iterdir()]
    for index in [4, 5, 2 ** 64 - 1]:
        assert_error(api.get("/acq/event", params={"acquisition": "run1", "index": index}), 10)
    assert [(p, p.stat().st_mtime_ns) for p in d.iterdir()] == before

    assert_null(api.create("empty"))
    assert_error(api.get("/acq/event", params={"acquisition": "empty", "index": 0}), 10)
    (api.root / "plain").mkdir()
    for name in ["missing", "plain", ""]:
        assert_error(api.get("/acq/event", params={"acquisition": name, "index": 0}), 9)
    for query, text in [("acquisition=run1&index=-1", "invalid digit"), ("acquisition=run1&index=abc", "invalid digit"),
                        ("acquisition=run1&index=", "empty string"), ("acquisition=run1", "missing field `index`"),
                        ("index=0", "missing field `acquisition`"),
                        ("acquisition=run1&index=0&index=1", "duplicate field `index`"),
                        ("acquisition=run1&index=18446744073709551616", "too large")]:
        assert_query_rejected(api.raw("GET", "/acq/event?" + query), text)


# ---------------------------------------------------------------------------------------------
# Misc data


def test_misc_data_round_trips(api):
    assert_null(api.create("run1"))
    blobs = [bytes(range(256)) * 4, b"", b"\x00" * 7, os.urandom(50 * 1024 * 1024)]
    for kind, blob in zip(KINDS, blobs):
        assert_null(api.put("/acq/misc-data", params={"acquisition": "run1", "type": kind}, data=blob))
    for kind, blob in zip(KINDS, blobs):
        r = api.get("/acq/misc-data", params={"acquisition": "run1", "type": kind})
        assert r.status_code == 200 and r.content == blob, kind
        assert r.headers["content-type"] == "application/octet-stream"
        assert (api.root / "run1" / kind).read_bytes() == blob
    # A shorter second write leaves no trace of the first.
    assert_null(api.put("/acq/misc-data", params={"acquisition": "run1", "type": KINDS[0]}, data=b"short"))
    assert api.get("/acq/misc-data", params={"acquisition": "run1", "type": KINDS[0]}).content == b"short"
    assert sorted(os.listdir(api.root / "run1")) == sorted(KINDS + ["metadata.yml"])


def test_misc_data_is_held_once_while_it_is_stored(api):
    """A record is written from the body as it was received: storing 64 MiB grows the server by
    about 64 MiB, not by a second copy (128 MiB)."""
    assert_null(api.create("run1"))
    blob = bytes(range(256)) * (1 << 18)
    responses = []
    grown = peak_memory_growth(lambda: responses.append(
        api.put("/acq/misc-data", params={"acquisition": "run1", "type": KINDS[0]}, data=blob)))
    assert_null(responses[0])
    assert (api.root / "run1" / KINDS[0]).read_bytes() == blob
    assert grown < 96 << 20, grown


def test_misc_data_refusals(api):
    assert_null(api.create("run1"))
    (api.root / "run1" / "timing_calibration").mkdir()
    m = "/acq/misc-data"
    cases = [
        ({"acquisition": "run1", "type": "Pedestals_calibration"}, 1, 1),
        ({"acquisition": "run1", "type": "pedestals_calibration "}, 1, 1),
        ({"acquisition": "missing", "type": "nonsense"}, 1, 1),   # the type is checked first
        ({"acquisition": "missing", "type": "readout_metadata"}, 9, 9),
        ({"acquisition": "", "type": "readout_metadata"}, 9, 9),
        ({"acquisition": "run1", "type": "readout_metadata"}, 1, None),  # never stored: kind 1
        ({"acquisition": "run1", "type": "timing_calibration"}, 0, 0),   # a directory of that name
        ({"acquisition": "run1", "type": "pedestals_calibration"}, 0, None),  # a FIFO without a writer
        ({"acquisition": "run1", "type": "adc2mv_calibration"}, 0, None),     # a link to /dev/zero
    ]
    os.mkfifo(api.root / "run1" / "pedestals_calibration")
    os.symlink("/dev/zero", api.root / "run1" / "adc2mv_calibration")
    for params, get_kind, put_kind in cases:
        assert_error(api.get(m, params=params, timeout=30), get_kind)
        if put_kind is not None:
            assert_error(api.put(m, params=params, data=b"x"), put_kind)
    assert tree(api.root) == ["run1", "run1/adc2mv_calibration", "run1/metadata.yml", "run1/pedestals_calibration",
                              "run1/timing_calibration"]
    assert_query_rejected(api.raw("GET", m + "?acquisition=run1"), "missing field `type`")
    assert_query_rejected(api.raw("PUT", m + "?acquisition=run1", data=b"x"), "missing field `type`")


def test_files_past_the_stores_bounds_are_unreadable_at_once(api):
    """Sparse files (no blocks on disk) one byte past the store's bounds (64 MiB of metadata,
    1 GiB of misc data), or of 3 GiB, answer as unreadable files do, before the server
    allocates anything for them."""
    assert_null(api.create("run1"))
    show = ("/acq/show", {"name": "run1", "metadata": 1})
    misc = ("/acq/misc-data", {"acquisition": "run1", "type": "readout_metadata"})
    cases = [("metadata.yml", (64 << 20) + 1, show), ("metadata.yml", 3 << 30, show),
             ("readout_metadata", (1 << 30) + 1, misc), ("readout_metadata", 3 << 30, misc)]
    for file, size, (route, params) in cases:
        with open(api.root / "run1" / file, "wb") as f:
            f.truncate(size)
        r = api.get(route, params=params)
        # Not the body in the message: what a fault answers is as large as the file.
        assert (r.status_code, r.headers["content-type"]) == (500, "application/json"), (file, size)
        assert r.json() == error(0)
    assert api.get("/acq/show", params={"name": "run1"}).status_code == 200


def test_misc_data_writers_and_readers_never_meet_a_partial_record(api):
    assert_null(api.create("run1"))
    a, b = b"A" * (4 << 20), b"B" * (1 << 20)
    params = {"acquisition": "run1", "type": "pedestals_calibration"}
    assert_null(api.put("/acq/misc-data", params=params, data=a))
    stop = threading.Event()
    seen = set()

    def reader():
        with requests.Session() as s:
            while not stop.is_set():
                seen.add(s.get(api.url + "/acq/misc-data", params=params).content)

    def writer(blob):
        with requests.Session() as s:
            for _ in range(10):
                assert s.put(api.url + "/acq/misc-data", params=params, data=blob).status_code == 200

    readers = [threading.Thread(target=reader) for _ in range(2)]
    writers = [threading.Thread(target=writer, args=(x,)) for x in (a, b)]
    for t in readers + writers:
        t.start()
    for t in writers:
        t.join()
    stop.set()
    for t in readers:
        t.join()
    assert seen <= {a, b}
    assert (api.root / "run1" / "pedestals_calibration").read_bytes() in (a, b)
    assert sorted(os.listdir(api.root / "run1")) == ["metadata.yml", "pedestals_calibration"]


# ---------------------------------------------------------------------------------------------
# Deletion


def test_delete_cases(api, tmp_path):
    (tmp_path / "elsewhere").mkdir()
    (api.root / "file").write_text("x")
    os.symlink(tmp_path / "elsewhere", api.root / "link-out")
    (api.root / "target").mkdir()
    os.symlink(api.root / "target", api.root / "link-in")
    (api.root / "nested" / "sub").mkdir(parents=True)
    (api.root / "no-metadata").mkdir()
    assert_null(api.create("run1"))
    cases = [
        ("missing", 8), ("file", 9), ("", 9), (".", 9), ("run1/..", 9), (str(api.root), 9),
        ("../elsewhere", 9), (str(tmp_path / "elsewhere"), 9), ("../nothing-there", 8), ("link-out", 9),
    ]
    for name, kind in cases:
        assert_error(api.delete("/acq", params={"name": name}), kind)
    assert api.root.is_dir() and (tmp_path / "elsewhere").is_dir() and (api.root / "file").is_file()

    for name in ["run1", "no-metadata", "nested/sub", "link-in"]:
        assert_null(api.delete("/acq", params={"name": name}))
    assert sorted(os.listdir(api.root)) == ["file", "link-in", "link-out", "nested"]
    assert_query_rejected(api.raw("DELETE", "/acq"), "missing field `name`")


@pytest.mark.parametrize("with_chunk", [False, True], ids=["empty", "with a chunk"])  # its write loop holds it
@pytest.mark.parametrize("output, target, stops", [
    ("run1", "run1", True),
    ("run1", "./run1", True),         # the same directory by another name
    ("run1", "run1/", True),
    ("sub/run1", "sub/run1", True),
    ("sub/run1", "sub", True),         # a directory holding the output
    ("sub/run1", "run1", False),       # another acquisition of the same last name
    ("run1", "sub/run1", False),
])
def test_delete_stops_the_output_only_when_it_lies_in_the_target(api, output, target, stops, with_chunk):
    (api.root / "sub").mkdir()
    assert_null(api.create("run1"))
    assert_null(api.create("sub/run1"))
    if with_chunk:
        for name in ["run1", "sub/run1"]:
            write_chunk(api.root / name, 0, [b"event"])
    assert_null(api.put("/acq/output", params={"name": output}))
    assert_null(api.delete("/acq", params={"name": target}))
    assert api.output() == (None if stops else "run1")
    assert not (api.root / target).exists()


# ---------------------------------------------------------------------------------------------
# Move


def test_move_cases(api, tmp_path):
    assert_null(api.create("run1"))
    write_chunk(api.root / "run1", 0, [b"event"])
    move = lambda s, d: api.put("/acq/move", params={"source_name": s, "dest_name": d})  # noqa: E731
    assert_null(move("run1", "run2"))
    assert not (api.root / "run1").exists()
    assert api.get("/acq/event", params={"acquisition": "run2", "index": 0}).content == b"event"

    (api.root / "plain").mkdir()
    (api.root / "file").write_text("x")
    for source in ["missing", "plain", "file"]:
        assert_error(move(source, "x"), 8)
    (api.root / "empty-dir").mkdir()
    assert_null(move("run2", "empty-dir"))                # an empty directory is replaced
    assert_null(api.create("other"))
    assert_error(move("empty-dir", "other"), 0)           # a non-empty one is not
    assert_error(move("empty-dir", "no/parent"), 0)
    assert_error(move("empty-dir", "empty-dir/inside"), 0)
    assert_null(move("empty-dir", "empty-dir"))
    os.symlink(api.root / "other", api.root / "link")
    assert_null(move("link", "moved-link"))               # the link moves, not its target
    assert os.path.islink(api.root / "moved-link") and (api.root / "other" / "metadata.yml").is_file()
    assert_query_rejected(api.raw("PUT", "/acq/move?source_name=a"), "missing field `dest_name`")


@pytest.mark.parametrize("with_chunk", [False, True], ids=["empty", "with a chunk"])  # its write loop holds it
@pytest.mark.parametrize("output, source", [("run1", "run1"), ("run1/inner", "run1"), ("sub/run1", "./sub/run1")])
def test_moving_the_output_is_refused(api, output, source, with_chunk):
    (api.root / "sub").mkdir()
    assert_null(api.create("run1"))
    assert_null(api.create("run1/inner"))
    assert_null(api.create("sub/run1"))
    if with_chunk:
        write_chunk(api.root / output, 0, [b"event"])
    assert_null(api.put("/acq/output", params={"name": output}))
    before = tree(api.root)
    assert_error(api.put("/acq/move", params={"source_name": source, "dest_name": "moved"}), 1)
    assert tree(api.root) == before
    assert_null(api.put("/acq/output"))
    assert_null(api.put("/acq/move", params={"source_name": source, "dest_name": "moved"}))


# ---------------------------------------------------------------------------------------------
# The data loop: a board simulator streaming over UDP into the output acquisition


BOARD_SIM = os.path.join(os.environ.get("QUILL_BUILD_DIR", "build"), "tools", "board_sim", "board_sim")


class Board:
    """board_sim processes on one fixed port, streaming to the server's receiver."""

    def __init__(self, tmp_path, receiver_port):
        self.port = free_port(kind=socket.SOCK_DGRAM)
        self.receiver = receiver_port
        self.tmp = tmp_path
        self.serving = None

    def stream(self, events, size, serve=False):
        """Streams `events` events of `size` bytes; returns them as sent."""
        dump = self.tmp / f"dump-{events}-{size}"
        args = [BOARD_SIM, "--port", str(self.port), "--peer", f"127.0.0.1:{self.receiver}",
                "--events", str(events), "--event-size", str(size), "--rate", "40000000", "--dump", str(dump)]
        if serve:
            # Keeps answering register reads after the stream, until stopped.
            self.serving = subprocess.Popen(args + ["--serve-seconds", "600"], stdout=subprocess.PIPE, text=True)
            assert self.serving.stdout.readline().startswith("port ")
            assert self.serving.stdout.readline().startswith("datagrams ")
        else:
            done = subprocess.run(args, capture_output=True, text=True, timeout=120)
            assert done.returncode == 0, done.stderr
        data = dump.read_bytes()
        return [data[i:i + size] for i in range(0, len(data), size)]

    def stop_serving(self):
        if self.serving:
            self.serving.terminate()
            self.serving.wait()
            self.serving = None


def open_udp_link(api, board_port, receiver):
    """A UDP link to a board on `board_port` and the simulator's data format (the test is skipped
    when this build serves no UDP link)."""
    r = api.put("/connection/udp", params={"board": f"127.0.0.1:{board_port}", "receiver": f"127.0.0.1:{receiver}"})
    if r.status_code == 404:
        pytest.skip("PUT /connection/udp is not served by this build")
    assert_null(r)
    assert_null(api.put("/server/data-format", params={"model": "mavik", "events": "fa5a", "answers": "eb0b"}))
    # A board's first data before the link's reader has found the link quiet for more than 50 ms may
    # begin inside an event: the server drops its first event package. The tests' boards start well
    # after that.
    time.sleep(0.2)


def linked_board(server, tmp_path):
    """A board simulator linked to `server` over UDP, with its data format set."""
    receiver = free_port(kind=socket.SOCK_DGRAM)
    board = Board(tmp_path, receiver)
    open_udp_link(server, board.port, receiver)
    return board


def test_a_slow_steady_stream_is_readable_while_it_flows(api, tmp_path):
    """200-byte events, one datagram every 10 ms (20 KB/s) for 4 s: the first event can be read
    through GET /acq/show and GET /acq/event within 2 s of the stream's start, while the stream
    still runs; a write buffer that waited to fill would hold it until the stream ends."""
    receiver, board_port = free_port(kind=socket.SOCK_DGRAM), free_port(kind=socket.SOCK_DGRAM)
    open_udp_link(api, board_port, receiver)
    assert_null(api.create("slow"))
    assert_null(api.put("/acq/output", params={"name": "slow"}))
    dump = tmp_path / "dump-slow"
    sim = subprocess.Popen([BOARD_SIM, "--port", str(board_port), "--peer", f"127.0.0.1:{receiver}",
                            "--event-size", "200", "--datagram", "216", "--rate", str(216 * 8 * 100),
                            "--seconds", "4", "--dump", str(dump)], stdout=subprocess.PIPE, text=True)
    try:
        assert sim.stdout.readline().startswith("port ")
        started = time.monotonic()
        while api.get("/acq/show", params={"name": "slow", "len": 1}).json()["len"] < 1:
            assert time.monotonic() - started < 2, "no event readable 2 s into the stream"
            time.sleep(0.005)
        first = api.get("/acq/event", params={"acquisition": "slow", "index": 0})
        assert first.status_code == 200, first.text
        assert sim.poll() is None, "the stream ended before its first event was readable"
        sim.communicate(timeout=60)
        assert first.content == dump.read_bytes()[:200]
    finally:
        if sim.poll() is None:
            sim.kill()
            sim.wait()


def wait_for_len(api, name, count):
    deadline = time.monotonic() + 120
    while True:
        n = api.get("/acq/show", params={"name": name, "len": 1}).json()["len"]
        if n >= count or time.monotonic() > deadline:
            return n
        time.sleep(0.02)


def test_data_loop_from_board_to_event_endpoint(api, tmp_path):
    board = linked_board(api, tmp_path)
    assert_null(api.create("run1"))

    try:
        # Events that arrive before the output is set are not stored. A register read answered
        # after the stream shows that the packager has handed on every event before it.
        board.stream(300, 512, serve=True)
        read = api.raw("GET", "/board/raw", data=json.dumps({"packages": ["ad00000000000000"]}).encode(),
                       headers={"Content-Type": "application/json"})
        assert read.status_code == 200, read.text
        board.stop_serving()
        assert_null(api.put("/acq/output", params={"name": "run1"}))

        sent = []
        for events, size in [(3000, 40), (3000, 333), (2500, 1024), (1000, 1500), (500, 5000)]:
            sent += board.stream(events, size)
        assert len(sent) == 10_000
        assert wait_for_len(api, "run1", len(sent)) == len(sent)

        with ThreadPoolExecutor(8) as pool:
            def fetch(i):
                return requests.get(api.url + "/acq/event", params={"acquisition": "run1", "index": i}).content
            got = list(pool.map(fetch, range(len(sent))))
        assert got == sent
        assert read_chunk_files(api.root / "run1") == sent

        # Choosing it again keeps what it holds and appends after it.
        assert_null(api.put("/acq/output", params={"name": "run1"}))
        more = board.stream(400, 777)
        assert wait_for_len(api, "run1", len(sent) + len(more)) == len(sent) + len(more)
        assert read_chunk_files(api.root / "run1") == sent + more
        assert api.get("/acq/event", params={"acquisition": "run1", "index": len(sent)}).content == more[0]
    finally:
        board.stop_serving()


@pytest.mark.parametrize("change", [{}, {"name": "run2"}], ids=["clear", "switch"])
def test_a_sondrel_event_goes_to_the_output_it_came_for(api, tmp_path, change):
    """The SONDREL packager keeps an event until a pause of more than 50 ms closes it: the
    simulator's burst (one key, so one event) is still held when the output changes right after
    it. The change answers once the event is stored whole in run1, the output it came for; run2,
    chosen after the burst, gets none of it."""
    board = linked_board(api, tmp_path)
    assert_null(api.put("/server/data-format", params={"model": "sondrelv1_evalr2", "events": "fa5a",
                                                       "answers": "eb0b"}))
    time.sleep(0.2)  # quiet since the packager restarted
    for name in ("run1", "run2"):
        assert_null(api.create(name))
    assert_null(api.put("/acq/output", params={"name": "run1"}))
    sent = board.stream(3, 512)
    assert_null(api.put("/acq/output", params=change))
    assert api.get("/acq/show", params={"name": "run1", "len": 1}).json()["len"] == 1
    assert api.get("/acq/event", params={"acquisition": "run1", "index": 0}).content == b"".join(sent)
    assert_null(api.put("/acq/output"))
    assert api.get("/acq/show", params={"name": "run2", "len": 1}).json()["len"] == 0


def test_a_forked_child_keeps_no_chunk_lock(api, tmp_path):
    """A process forked while the output is written (os.fork, or multiprocessing's default start
    on Linux) shares the descriptors of its open chunk and of its output, but not their locks:
    cleared, the output is free at once, although the child still runs, and can be chosen again."""
    board = linked_board(api, tmp_path)
    assert_null(api.create("run1"))
    assert_null(api.put("/acq/output", params={"name": "run1"}))
    sent = board.stream(200, 512)
    assert wait_for_len(api, "run1", len(sent)) == len(sent)
    chunk = api.root / "run1" / "0.bin"
    assert flock_held(chunk)  # open in the write loop
    assert flock_held(api.root / "run1")  # chosen as the output
    release_r, release_w = os.pipe()
    child = os.fork()
    if child == 0:
        os.close(release_w)
        os.read(release_r, 1)  # until the parent closes its end
        os._exit(0)
    os.close(release_r)
    try:
        assert_null(api.put("/acq/output"))
        assert not flock_held(chunk)
        assert not flock_held(api.root / "run1")
        assert_null(api.put("/acq/output", params={"name": "run1"}))
        more = board.stream(100, 700)
        assert wait_for_len(api, "run1", len(sent) + len(more)) == len(sent) + len(more)
        assert_null(api.put("/acq/output"))
        assert read_chunk_files(api.root / "run1") == sent + more
    finally:
        os.close(release_w)
        os.waitpid(child, 0)


def test_delete_and_move_are_refused_while_another_server_writes(api, other, tmp_path):
    """A second server on the same root writes sub/run1: deleting it (or sub) and moving it
    through this server are refused and leave it as it is; the writer goes on, and every event it
    wrote reads back once it has let go. Then both go ahead."""
    board = linked_board(other, tmp_path)
    (api.root / "sub").mkdir()
    assert_null(api.create("sub/run1"))
    assert_null(other.put("/acq/output", params={"name": "sub/run1"}))
    sent = board.stream(300, 512)
    assert wait_for_len(other, "sub/run1", len(sent)) == len(sent)
    before = tree(api.root)
    for name in ["sub/run1", "sub"]:
        assert_error(api.delete("/acq", params={"name": name}), 9)
    assert_error(api.put("/acq/move", params={"source_name": "sub/run1", "dest_name": "moved"}), 1)
    assert tree(api.root) == before
    assert other.output() == "run1"

    more = board.stream(200, 700)
    assert wait_for_len(other, "sub/run1", len(sent) + len(more)) == len(sent) + len(more)
    assert_null(other.put("/acq/output"))
    assert read_chunk_files(api.root / "sub" / "run1") == sent + more
    assert_null(api.put("/acq/move", params={"source_name": "sub/run1", "dest_name": "moved"}))
    assert_null(api.delete("/acq", params={"name": "moved"}))
    assert tree(api.root) == ["sub"]


def test_a_chosen_output_is_held_before_its_first_event(api, other, tmp_path):
    """A second server on the same root has chosen sub/run1 as its output, and the board has not
    sent anything yet (no chunk exists): choosing it here, deleting it (or sub) and moving it are
    refused and leave it as it is; then the other server stores every event of its stream. Once it
    has let go, all of them go ahead."""
    board = linked_board(other, tmp_path)
    (api.root / "sub").mkdir()
    assert_null(api.create("sub/run1"))
    assert_null(other.put("/acq/output", params={"name": "sub/run1"}))
    assert flock_held(api.root / "sub" / "run1")  # from the answer on
    before = tree(api.root)
    assert_error(api.put("/acq/output", params={"name": "sub/run1"}), 9)
    assert api.output() is None
    for name in ["sub/run1", "sub"]:
        assert_error(api.delete("/acq", params={"name": name}), 9)
    assert_error(api.put("/acq/move", params={"source_name": "sub/run1", "dest_name": "moved"}), 1)
    assert tree(api.root) == before
    assert other.output() == "run1"

    sent = board.stream(2000, 512)
    assert wait_for_len(other, "sub/run1", len(sent)) == len(sent)
    assert_null(other.put("/acq/output"))
    assert not flock_held(api.root / "sub" / "run1")
    assert read_chunk_files(api.root / "sub" / "run1") == sent
    assert_null(api.put("/acq/output", params={"name": "sub/run1"}))
    assert_null(api.put("/acq/output"))
    assert_null(api.put("/acq/move", params={"source_name": "sub/run1", "dest_name": "moved"}))
    assert_null(api.delete("/acq", params={"name": "moved"}))
    assert tree(api.root) == ["sub"]


def test_another_servers_refused_moves_never_end_this_servers_output(api, other, capfd):
    """The other server tries to move run1, which holds a chunk, into a missing directory from
    four threads all along, while this server chooses run1, checks it is still its output and
    clears it, 300 times: every choice answers 200 and keeps run1 as the output, and its chunk
    held, until the clear.
    The other's moves are refused while run1 is held (400 kind 1), and fail at the rename while it
    is free (500 kind 0): such a passing move holds run1 for a moment, and a choice that meets it
    waits for it rather than taking it for another server's output."""
    assert_null(api.create("run1"))
    stored = [b"a" * 10, b"b" * 20]
    write_chunk(api.root / "run1", 0, stored)

    def move(http):
        r = http.put(other.url + "/acq/move", params={"source_name": "run1", "dest_name": "missing/run1"})
        return r.status_code, r.json()["error_id"]

    with sent_all_along(4, move) as answers:
        for round in range(300):
            assert_null(api.put("/acq/output", params={"name": "run1"}))
            assert api.output() == "run1", f"round {round}"
            assert flock_held(api.root / "run1" / "0.bin"), f"round {round}"  # from the answer on
            assert_null(api.put("/acq/output"))
    assert set(answers) <= {(400, 1), (500, 0)}, set(answers)
    assert read_chunk_files(api.root / "run1") == stored
    shown = capfd.readouterr()
    log = shown.out + shown.err  # the console logs to standard output
    assert "Changing output acquisition to: " in log  # this server's lines are there
    for line in ["Could not open acquisition for writing", "Failed to open next chunk file", "has ended"]:
        assert line not in log


def test_of_two_simultaneous_choices_one_is_refused(api, other):
    """Two servers on one root choose the same empty acquisition at the same moment: one answers
    200 and holds it, the other is refused."""
    assert_null(api.create("run1"))
    servers = [api, other]
    start = threading.Barrier(len(servers))

    def choose(server):
        start.wait()
        return server.http.put(server.url + "/acq/output", params={"name": "run1"})

    with ThreadPoolExecutor(len(servers)) as pool:
        for _ in range(30):
            answers = list(pool.map(choose, servers))
            assert sorted(a.status_code for a in answers) == [200, 400], [a.text for a in answers]
            refused = next(a for a in answers if a.status_code == 400)
            assert refused.json() == error(9)
            assert sorted(str(s.output()) for s in servers) == ["None", "run1"]
            for server in servers:
                assert_null(server.put("/acq/output"))
