#!/usr/bin/env bash
# Set-up, build, tests and demo of Quillane on Debian.
#   ./quillane.sh test   install what is missing, build, run the whole test suite
#   ./quillane.sh demo   install what is missing, build, run the installer against a local service
#   ./quillane.sh fuzz [SECONDS]   build the libFuzzer targets with clang, run each for SECONDS
#                        (default 60) on its corpus in fuzz/corpus/; not part of the test command
set -euo pipefail
cd "$(dirname "$0")"
ROOT=$PWD
BUILD=${QUILLANE_BUILD_DIR:-$ROOT/build}
JOBS=${QUILLANE_JOBS:-$(nproc)}

PACKAGES=(
  build-essential cmake pkg-config git
  libcurl4-openssl-dev libssl-dev libjsoncpp-dev rapidjson-dev zlib1g-dev
  libsdl2-dev libsdl2-ttf-dev libsdl2-image-dev libpugixml-dev libfontconfig-dev fonts-wqy-microhei
  libcpp-httplib-dev libgtest-dev libgmock-dev libbenchmark-dev xvfb python3 ninja-build locales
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

# Ninja for new build folders; a folder configured before keeps its generator.
configure() {  # configure DIR [cmake args...]
  local dir=$1; shift
  local generator=()
  [ -f "$dir/CMakeCache.txt" ] || generator=(-G Ninja)
  cmake -S "$ROOT" -B "$dir" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
}

build() {  # build DIR [cmake args...]
  local dir=$1; shift
  configure "$dir" "$@"
  cmake --build "$dir" -j "$JOBS"
}

cmd_test() {
  deps
  build "$BUILD"
  (cd "$BUILD" && ctest --output-on-failure -j "$JOBS")
  sanitized "$ROOT/build-asan" address,undefined
  sanitized "$ROOT/build-tsan" thread
}

# The engine, handler and reporter tests (label "engine") under a sanitizer, in a build folder
# of their own. Any report fails the stage, also one from a child process (quillane-service,
# quillane-cli): reports go to files under DIR/sanitizer/, which must stay empty.
sanitized() {  # sanitized DIR SANITIZERS
  local dir=$1 kinds=$2 logs=$1/sanitizer
  echo "quillane: engine tests under -fsanitize=$kinds"
  configure "$dir" -DQUILLANE_SANITIZE="$kinds"
  cmake --build "$dir" -j "$JOBS" --target quillane_engine_tests quillane-cli
  rm -rf "$logs" && mkdir -p "$logs"
  local status=0
  (cd "$dir" &&
    ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:log_path=$logs/asan" \
    UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$logs/ubsan" \
    LSAN_OPTIONS="suppressions=$ROOT/tests/sanitizer/lsan.supp" \
    TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:log_path=$logs/tsan:suppressions=$ROOT/tests/sanitizer/tsan.supp" \
    ctest -L engine --output-on-failure -j "$JOBS") || status=1
  if compgen -G "$logs/*" >/dev/null; then
    echo "quillane: sanitizer reports in $logs:" >&2
    head -n 40 "$logs"/* >&2
    status=1
  fi
  return $status
}

# libFuzzer needs clang; these packages are only for this command.
FUZZ_PACKAGES=(clang libclang-rt-14-dev)

cmd_fuzz() {
  local seconds=${1:-60}
  PACKAGES+=("${FUZZ_PACKAGES[@]}")
  deps
  local dir=$ROOT/build-fuzz
  CC=clang CXX=clang++ cmake -S "$ROOT" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQUILLANE_SANITIZE=address,undefined -DQUILLANE_FUZZ=ON >/dev/null
  cmake --build "$dir" -j "$JOBS" --target quillane_fuzzers
  local status=0
  for target in manifest version server_time pos payload command_line registry; do
    # New inputs go to a scratch folder; the committed seeds stay small.
    local work=$dir/corpus/$target
    mkdir -p "$work" "$dir/crashes/$target"
    echo "quillane: fuzzing $target for ${seconds}s"
    UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
      "$dir/fuzz/fuzz_$target" -max_total_time="$seconds" -max_len=65536 -timeout=10 \
      -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$dir/crashes/$target/" \
      "$work" "$ROOT/fuzz/corpus/$target" 2>"$dir/fuzz-$target.log" || status=1
    grep -E "stat::number_of_executed_units|stat::peak_rss_mb" "$dir/fuzz-$target.log" || true
    if compgen -G "$dir/crashes/$target/*" >/dev/null; then
      echo "quillane: $target found inputs that fail: $dir/crashes/$target/" >&2
      status=1
    fi
  done
  return $status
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
  fuzz) cmd_fuzz "${2:-60}" ;;
  *) echo "usage: $0 test|demo|fuzz [seconds]" >&2; exit 2 ;;
esac
