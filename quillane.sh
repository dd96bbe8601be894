#!/usr/bin/env bash
# Set-up, build, tests and demo of Quillane on Debian.
#   ./quillane.sh test   install what is missing, build, run the whole test suite
#   ./quillane.sh demo   install what is missing, build, run the installer against a local service
set -euo pipefail
cd "$(dirname "$0")"
ROOT=$PWD
BUILD=${QUILLANE_BUILD_DIR:-$ROOT/build}
JOBS=${QUILLANE_JOBS:-$(nproc)}

PACKAGES=(
  build-essential cmake pkg-config git
  libcurl4-openssl-dev libssl-dev libjsoncpp-dev rapidjson-dev zlib1g-dev
  libsdl2-dev libsdl2-ttf-dev libsdl2-image-dev libpugixml-dev libfontconfig-dev fonts-wqy-microhei
  libcpp-httplib-dev libgtest-dev libgmock-dev libbenchmark-dev xvfb python3
)

deps() {
  local missing=()
  for p in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -eq 0 ]; then
    echo "quillane: installing ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  else
    echo "quillane: missing packages; run:" >&2
    echo "  sudo apt-get install -y ${missing[*]}" >&2
    exit 1
  fi
}

build() {  # build DIR [cmake args...]
  local dir=$1; shift
  cmake -S "$ROOT" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j "$JOBS"
}

cmd_test() {
  deps
  build "$BUILD"
  (cd "$BUILD" && ctest --output-on-failure -j "$JOBS")
}

cmd_demo() {
  deps
  build "$BUILD"
  if [ -x "$ROOT/tools/demo.sh" ]; then
    exec "$ROOT/tools/demo.sh" "$BUILD"
  fi
  echo "quillane: built. The demo needs the local download service and the installer window, which are not in this tree yet."
}

case "${1:-}" in
  test) cmd_test ;;
  demo) cmd_demo ;;
  *) echo "usage: $0 test|demo" >&2; exit 2 ;;
esac
