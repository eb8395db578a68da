# Shared by scripts/serve and scripts/test: install what is missing, then build.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
PY=/usr/bin/python3
JOBS="${JOBS:-$(nproc)}"

APT_PACKAGES=(g++ cmake ninja-build pkg-config python3-dev python3-numpy python3-yaml
  python3-pytest python3-requests pybind11-dev libboost1.81-dev nlohmann-json3-dev
  libyaml-cpp-dev libfmt-dev libserialport-dev libftdi1-dev libusb-1.0-0-dev
  libgtest-dev libgmock-dev zlib1g-dev curl libnghttp2-dev nghttp2-client)

# Only scripts/fuzz needs these (about 300 MB): the other scripts don't install them.
FUZZ_APT_PACKAGES=(clang-15 libfuzzer-15-dev)

as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

# ensure_deps [extra package...]
ensure_deps() {
  local missing=()
  for p in "${APT_PACKAGES[@]}" "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    as_root env DEBIAN_FRONTEND=noninteractive apt-get update -q
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
  fi
}

# build <dir> [cmake args...]
build() {
  local dir="$1"; shift
  if [ ! -f "$ROOT/$dir/build.ninja" ]; then
    cmake -S "$ROOT" -B "$ROOT/$dir" -G Ninja "$@"
  fi
  cmake --build "$ROOT/$dir" -j "$JOBS"
}
