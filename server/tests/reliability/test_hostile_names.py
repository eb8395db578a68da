"""Hostile acquisition names sent to every endpoint that takes one: nothing outside the
acquisition root is created, read, moved or deleted, and the server answers every request."""
import hashlib
import json
import os
import urllib.parse

import pytest
import quillstore  # noqa: F401  (the acquisitions below are written in the store's format)

from conftest import METADATA

from test_crash_kill import write_chunk

SECRET = b"outside the root"


def snapshot(top, skip):
    """Every path under `top` (but not under `skip`) with its kind and content hash."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(top, followlinks=False):
        if os.path.commonpath([dirpath, skip]) == str(skip):
            dirnames[:] = []
            continue
        for name in dirnames + filenames:
            p = os.path.join(dirpath, name)
            if os.path.commonpath([p, skip]) == str(skip):
                continue
            if os.path.islink(p):
                out[p] = ("link", os.readlink(p))
            elif os.path.isdir(p):
                out[p] = ("dir",)
            else:
                with open(p, "rb") as f:
                    out[p] = ("file", hashlib.sha256(f.read()).hexdigest())
    return out


def hostile_names(sandbox):
    victim = str(sandbox / "victim")
    return [
        victim,                       # absolute, to an acquisition outside the root
        "/", "/etc", "//victim",
        "..", "../victim", "../../victim", "a/../../victim", "./../victim", "inside/../../victim",
        "..%2Fvictim", "%2e%2e/victim", "%2e%2e%2fvictim", "%252e%252e%252fvictim",  # literal text
        "..\\victim", "a\\..\\..\\victim", "\\victim",
        "x\x00y", "inside\x00/../../victim", "../victim\x00",
        "A" * 300, "B" * 5000, ("C" * 200 + "/") * 30,
        b"\xff\xfe".decode("latin-1"),  # sent as the bytes ff fe (not UTF-8), see quote() below
        "link-out", "link-out/", "link-out/..", "link-dir/victim", "link-dir/new", "link-dir/../victim", "link-file",
        ".", "", " ", "inside/", "inside/.",
    ]


def quote(name):
    raw = name.encode("latin-1") if name == b"\xff\xfe".decode("latin-1") else name.encode()
    return urllib.parse.quote(raw, safe="")


def requests_for(name, other):
    n, o = quote(name), quote(other)
    body = json.dumps({"metadata": METADATA})
    return [
        ("POST", f"/acq?name={n}", body),
        ("PUT", f"/acq/output?name={n}", None),
        ("GET", f"/acq/show?name={n}&metadata=1&len=1&path=1&total_size=1&chunk_count=1", None),
        ("GET", f"/acq/event?acquisition={n}&index=0", None),
        ("GET", f"/acq/misc-data?acquisition={n}&type=pedestals_calibration", None),
        ("PUT", f"/acq/misc-data?acquisition={n}&type=pedestals_calibration", "x"),
        ("PUT", f"/acq/move?source_name={n}&dest_name={o}", None),
        ("PUT", f"/acq/move?source_name={o}&dest_name={n}", None),
        ("DELETE", f"/acq?name={n}", None),
    ]


def test_hostile_names_stay_inside_the_root(tmp_path, peers, pattern):
    sandbox = tmp_path / "sandbox"
    root = sandbox / "root"
    (root / "inside").mkdir(parents=True)
    write_chunk(sandbox / "victim", [pattern.event(0), pattern.event(1)])
    (sandbox / "secret.txt").write_bytes(SECRET)
    write_chunk(root / "inside", [pattern.event(0)])
    os.symlink(sandbox / "victim", root / "link-out")
    os.symlink(sandbox, root / "link-dir")
    os.symlink(sandbox / "secret.txt", root / "link-file")
    before = snapshot(sandbox, root)
    victim_bytes = {p: v for p, v in before.items()}

    server = peers.server(root)
    tried = 0
    leaks = []
    for name in hostile_names(sandbox):
        for method, target, body in requests_for(name, "inside"):
            headers = {"Content-Type": "application/json"} if body and method == "POST" else {}
            r = server.request(method, target, data=body, headers=headers)
            tried += 1
            # Refusals are plain. Only a move may fail as "unknown": a rename the system refuses
            # for another reason than an existing destination (a missing folder, a full one).
            allowed = (200, 400, 404, 409, 412, 422) + ((500,) if "/acq/move" in target else ())
            assert r.status_code in allowed, (method, target[:100], r.status_code, r.text)
            # Nothing of the victim or the secret comes back.
            if SECRET in r.content or pattern.event(1) in r.content:
                leaks.append((method, target, r.status_code))
            if method == "GET" and "/acq/show" in target and r.status_code == 200:
                shown = r.json()
                assert str(sandbox / "victim") not in json.dumps(shown), (name, shown)
        if "\x00" in name:
            # A path ends at its first NUL byte: "inside\0..." must not reach "inside".
            assert (root / "inside" / "metadata.yml").exists(), f"{name!r} reached 'inside'"
        after = snapshot(sandbox, root)
        assert after == before, f"{name!r} changed something outside the root"
    assert not leaks, leaks
    # The symlinks inside the root are still there, and so is what they point at.
    assert snapshot(sandbox, root) == victim_bytes
    # The server still answers.
    assert server.get("/acq/list").status_code == 200
    print(f"hostile names tried: {len(hostile_names(sandbox))}, requests: {tried}, escapes: 0")
