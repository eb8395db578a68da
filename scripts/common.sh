# Shared by scripts/serve and scripts/test: install what is missing, then build.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
PY=/usr/bin/python3
JOBS="${JOBS:-$(nproc)}"

APT_PACKAGES=(g++ cmake ninja-build pkg-config python3-dev python3-numpy python3-yaml
  python3-pytest python3-requests pybind11-dev libboost1.81-dev nlohmann-json3-dev
  libyaml-dev libfmt-dev libserialport-dev libftdi1-dev libusb-1.0-0-dev
  libgtest-dev libgmock-dev zlib1g-dev curl locales chromium libnghttp2-dev nghttp2-client)

# Only scripts/fuzz needs these (about 300 MB): the other scripts don't install them.
FUZZ_APT_PACKAGES=(clang-15 libfuzzer-15-dev)

as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

# ensure_deps [extra package...]
ensure_deps() {
  local missing=()
  for p in "${APT_PACKAGES[@]}" "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  # Configuring packs Swagger UI with npm once. A machine that has an npm of its own (such as
  # Node.js from another source, which brings npm) keeps it: Debian's npm would conflict with it.
  command -v npm >/dev/null 2>&1 || missing+=(npm)
  if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing the missing packages: ${missing[*]}"
    as_root env DEBIAN_FRONTEND=noninteractive apt-get update -q
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
  fi
}

# The tests read and write numbers under a German locale (decimal comma) as well.
TEST_LOCALE=de_DE.UTF-8
ensure_test_locale() {
  if locale -a 2>/dev/null | grep -qix 'de_DE\.utf-\?8'; then return; fi
  echo "Generating the locale $TEST_LOCALE for the tests"
  if grep -q "^# *$TEST_LOCALE UTF-8" /etc/locale.gen 2>/dev/null; then
    as_root sed -i "s/^# *\($TEST_LOCALE UTF-8\)/\1/" /etc/locale.gen
  elif ! grep -q "^$TEST_LOCALE UTF-8" /etc/locale.gen 2>/dev/null; then
    echo "$TEST_LOCALE UTF-8" | as_root tee -a /etc/locale.gen >/dev/null
  fi
  as_root locale-gen
}

# configure <dir> [cmake args...]: once per build directory.
configure() {
  local dir="$1"; shift
  if [ ! -f "$ROOT/$dir/build.ninja" ]; then
    echo "Configuring $dir/"
    cmake -S "$ROOT" -B "$ROOT/$dir" -G Ninja "$@"
  fi
}

# build <dir> [cmake args...]: everything.
build() {
  local dir="$1"; shift
  configure "$dir" "$@"
  cmake --build "$ROOT/$dir" -j "$JOBS"
}

# build_targets <dir> <target>...: only the given targets (and what they need).
build_targets() {
  local dir="$1"; shift
  configure "$dir"
  cmake --build "$ROOT/$dir" -j "$JOBS" --target "$@"
}
