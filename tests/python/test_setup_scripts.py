"""scripts/common.sh's ensure_deps, as scripts/serve and scripts/test run it on a machine: it
installs the missing packages and, when no npm is on PATH, Debian's npm (configuring packs Swagger
UI with npm), and leaves an npm the machine already has alone. The package tools are stand-ins
that record what they are asked."""
import os
import subprocess
from pathlib import Path

import pytest

COMMON = Path(__file__).resolve().parents[2] / "scripts" / "common.sh"


def stand_in(path, text):
    path.write_text("#!/bin/sh\n" + text)
    path.chmod(0o755)


@pytest.mark.parametrize("has_npm, missing, installed", [
    (True, [], None),
    (False, [], "npm"),
    (True, ["cmake"], "cmake"),
    (False, ["cmake", "zlib1g-dev"], "cmake zlib1g-dev npm"),
])
def test_ensure_deps_installs_what_is_missing(tmp_path, has_npm, missing, installed):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    log = tmp_path / "apt-get.log"
    for tool in ("dirname", "grep", "id", "env", "nproc"):
        real = subprocess.run(["/bin/sh", "-c", f"command -v {tool}"], capture_output=True, text=True).stdout.strip()
        (bin_dir / tool).symlink_to(real)
    # Package states as dpkg-query prints them: its last argument is the package.
    stand_in(bin_dir / "dpkg-query", 'for p; do :; done\n'
             'case " $MISSING " in *" $p "*) echo "deinstall ok config-files";; *) echo "install ok installed";; esac\n')
    stand_in(bin_dir / "apt-get", f'echo "$@" >> {log}\n')
    stand_in(bin_dir / "sudo", 'exec "$@"\n')
    if has_npm:
        stand_in(bin_dir / "npm", "echo 11.0.0\n")
    result = subprocess.run(["/bin/bash", "-c", f"source {COMMON} && ensure_deps"],
                            env={"PATH": str(bin_dir), "MISSING": " ".join(missing)},
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    calls = log.read_text().splitlines() if log.exists() else []
    if installed is None:
        assert calls == []
    else:
        assert calls == ["update -q", "install -y -q --no-install-recommends " + installed]


SERVE = COMMON.parent / "serve"


@pytest.mark.parametrize("arguments, status, shown", [
    (["--help"], 0, "usage: scripts/serve [-h] [--host HOST] [--port PORT] [--output OUTPUT]\n"),
    (["--prot", "9000"], 2, "scripts/serve: unrecognized arguments: --prot 9000 (see scripts/serve --help)\n"),
    (["--output", "/sys"], 1, "scripts/serve: no acquisition can be created in the root /sys: "),
])
def test_serve_answers_its_options_before_installing_or_building(tmp_path, arguments, status, shown):
    # No package tool and no build tool on PATH: reaching either would fail.
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    for tool in ("dirname", "nproc"):
        real = subprocess.run(["/bin/sh", "-c", f"command -v {tool}"], capture_output=True, text=True).stdout.strip()
        (bin_dir / tool).symlink_to(real)
    result = subprocess.run(["/bin/bash", str(SERVE), *arguments], env={"PATH": str(bin_dir)},
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == status, result.stdout + result.stderr
    assert shown in result.stdout + result.stderr
    assert "Checking the packages" not in result.stdout
    if status != 0:  # a wrong option or root: one line
        assert result.stdout == "" and result.stderr.startswith(shown) and result.stderr.count("\n") == 1, \
            result.stderr
