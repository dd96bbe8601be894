#!/usr/bin/env bash
# Set-up, build, tests and demo of Quillane on Debian.
#   ./quillane.sh test   install what is missing, build, run the whole test suite
#   ./quillane.sh demo   install what is missing, build, run the installer against a local service
#   ./quillane.sh package   build quillane_VERSION_amd64.deb in the build folder and check it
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
  libcpp-httplib-dev libmicrohttpd-dev libgtest-dev libgmock-dev libbenchmark-dev xvfb python3 locales ninja-build
  nginx libnginx-mod-http-js
  dpkg-dev file help2man lintian desktop-file-utils appstream
  libx11-dev libxext-dev libwayland-dev libsystemd-dev dbus libglib2.0-bin
  xdotool xcompmgr imagemagick x11-utils x11-xserver-utils weston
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

# Each suite mostly waits (for servers, child programs, the X server), so it runs while the next
# stage compiles; its output is shown when it has ended, and the first failing stage ends the
# command.
cmd_test() {
  PACKAGES+=("${CLANG_PACKAGES[@]}")
  deps
  build "$BUILD"
  # The longest suite (ThreadSanitizer's) beside the longest build (AddressSanitizer's).
  suite_start "$BUILD/suite.log" plain_suite
  # ThreadSanitizer also watches the window thread taking the job's reports (main_dlg_test).
  sanitized_build "$ROOT/build-tsan" thread "" main_dlg_test
  suite_end
  suite_start "$ROOT/build-tsan/suite.log" sanitized_suite "$ROOT/build-tsan" 'engine|threads'
  # The AddressSanitizer build also makes the fuzz targets, to run each committed seed once.
  sanitized_build "$ROOT/build-asan" address,undefined -DQUILLANE_FUZZ_TARGETS=ON quillane_fuzzers
  suite_end
  suite_start "$ROOT/build-asan/suite.log" sanitized_suite "$ROOT/build-asan" engine
  fuzz_replay "$ROOT/build-asan"
  cmd_package
  suite_end
}

plain_suite() {
  echo "quillane: all tests"
  cd "$BUILD" && ctest --output-on-failure -j "$JOBS"
}

SUITE_PID=
SUITE_LOG=
suite_start() {  # suite_start LOG COMMAND...
  SUITE_LOG=$1; shift
  ("$@") >"$SUITE_LOG" 2>&1 &
  SUITE_PID=$!
}
suite_end() {
  [ -n "$SUITE_PID" ] || return 0
  local status=0
  wait "$SUITE_PID" || status=$?
  SUITE_PID=
  cat "$SUITE_LOG"
  return $status
}
# A stage that fails while a suite runs: the suite still ends and shows its output.
trap 'suite_end || true' EXIT

# The Debian package, built from a folder of its own with CPack, then checked (lintian, desktop
# entry, metainfo, and the unpacked programs).
cmd_package() {
  deps
  local dir=$BUILD
  build "$dir"
  local version
  version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$dir/CMakeCache.txt")
  rm -f "$dir"/quillane_*.deb
  (cd "$dir" && cpack -G DEB >/dev/null)
  echo "quillane: built $dir/quillane_${version}_amd64.deb"
  "$ROOT/packaging/check_package.sh" "$dir/quillane_${version}_amd64.deb" "$version"
}

# The engine, handler and reporter tests (target quillane_engine_tests) and any more targets
# under a sanitizer, in a build folder of their own, built with clang: its sanitizers are the reference ones, and it builds this
# instrumented code about three times faster than GCC.
sanitized_build() {  # sanitized_build DIR SANITIZERS [CMAKE_OPTION [MORE_TARGETS...]]
  local dir=$1 kinds=$2 option=${3:-}
  shift 2; shift || true
  echo "quillane: building the tests with -fsanitize=$kinds"
  # -O1 and line tables: what the sanitizers' own guides advise, and quicker to build.
  local flags="-O1 -gline-tables-only -DNDEBUG"
  configure "$dir" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DQUILLANE_SANITIZE="$kinds" \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="$flags" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$flags" ${option:+"$option"}
  cmake --build "$dir" -j "$JOBS" --target quillane_engine_tests quillane-cli "$@"
}

# The tests of the given ctest labels. Any report fails the stage, also one from a child process
# (quillane-service, quillane-cli, quillane): reports go to files under DIR/sanitizer/, which
# must stay empty.
sanitized_suite() {  # sanitized_suite DIR LABELS
  local dir=$1 labels=$2 logs=$1/sanitizer
  echo "quillane: tests labelled $labels in $(basename "$dir")"
  rm -rf "$logs" && mkdir -p "$logs"
  local status=0
  (cd "$dir" &&
    ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:log_path=$logs/asan" \
    UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$logs/ubsan" \
    LSAN_OPTIONS="suppressions=$ROOT/tests/sanitizer/lsan.supp" \
    TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:log_path=$logs/tsan:suppressions=$ROOT/tests/sanitizer/tsan.supp" \
    ctest -L "$labels" --output-on-failure -j "$JOBS") || status=1
  if compgen -G "$logs/*" >/dev/null; then
    echo "quillane: sanitizer reports in $logs:" >&2
    head -n 40 "$logs"/* >&2
    status=1
  fi
  return $status
}

# The sanitizer stages and libFuzzer build with clang.
CLANG_PACKAGES=(clang libclang-rt-14-dev)
FUZZ_DIR=$ROOT/build-fuzz

# Every fuzz target has a seed folder fuzz/corpus/NAME.
fuzz_targets() {
  local d
  for d in "$ROOT"/fuzz/corpus/*/; do basename "$d"; done
}

fuzz_build() {
  configure "$FUZZ_DIR" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DQUILLANE_SANITIZE=address,undefined \
    -DQUILLANE_FUZZ=ON
  cmake --build "$FUZZ_DIR" -j "$JOBS" --target quillane_fuzzers
}

# Each committed seed once through its target, so a broken harness or a seed that fails again
# is caught by the test command (seconds, not a fuzzing run).
fuzz_replay() {  # fuzz_replay BUILD_DIR
  local dir=$1
  echo "quillane: fuzz targets, each committed seed once"
  local status=0 target
  for target in $(fuzz_targets); do
    if [ ! -x "$dir/fuzz/fuzz_$target" ]; then
      echo "quillane: fuzz target fuzz_$target was not built" >&2
      status=1
      continue
    fi
    UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
      "$dir/fuzz/fuzz_$target" -runs=0 -timeout=10 -rss_limit_mb=2048 \
      "$ROOT/fuzz/corpus/$target" >"$dir/replay-$target.log" 2>&1 || {
      echo "quillane: replaying the seeds of $target failed:" >&2
      tail -n 30 "$dir/replay-$target.log" >&2
      status=1
    }
  done
  return $status
}

cmd_fuzz() {
  local seconds=${1:-60}
  PACKAGES+=("${CLANG_PACKAGES[@]}")
  deps
  fuzz_build
  local dir=$FUZZ_DIR
  local status=0
  for target in $(fuzz_targets); do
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
  package) cmd_package ;;
  fuzz) cmd_fuzz "${2:-60}" ;;
  *) echo "usage: $0 test|demo|package|fuzz [seconds]" >&2; exit 2 ;;
esac
