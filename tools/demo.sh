#!/usr/bin/env bash
# Runs the installer against a local download service holding a generated demo game.
#   tools/demo.sh BUILD_DIR      the programs of a build folder
#   /usr/share/quillane/demo.sh   installed: the programs beside it in PREFIX/bin
# Everything lives in a temporary folder that is removed on exit; the servers listen on
# 127.0.0.1 only and are stopped on exit.
set -euo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
if [ $# -eq 0 ] && [ -x "$HERE/../../bin/quillane-cli" ]; then
  TOOLS=$(cd "$HERE/../../bin" && pwd)
  WINDOW=$TOOLS/quillane
else
  BUILD=$(cd "${1:-build}" && pwd)
  TOOLS=$BUILD/tools
  WINDOW=$BUILD/app/quillane
fi
for tool in quillane-demo-game quillane-publish quillane-service quillane-events; do
  if [ ! -x "$TOOLS/$tool" ]; then
    echo "demo: $TOOLS/$tool is missing; build the project first" >&2
    exit 1
  fi
done

WORK=$(mktemp -d "${TMPDIR:-/tmp}/quillane-demo.XXXXXX")
SERVICE_PID=
EVENTS_PID=
cleanup() {
  [ -n "$SERVICE_PID" ] && kill "$SERVICE_PID" 2>/dev/null && wait "$SERVICE_PID" 2>/dev/null
  [ -n "$EVENTS_PID" ] && kill "$EVENTS_PID" 2>/dev/null && wait "$EVENTS_PID" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

echo "demo: generating and publishing the demo game in $WORK"
"$TOOLS/quillane-demo-game" --out "$WORK/src"
"$TOOLS/quillane-publish" --root "$WORK/root" --package 23646 --version 1.0.4 "$WORK/src/23646"
"$TOOLS/quillane-publish" --root "$WORK/root" --package 25516 --version 13.21.1 "$WORK/src/25516"
"$TOOLS/quillane-publish" --root "$WORK/root" --package 332904062 --version 7.1 "$WORK/src/332904062"

# A fresh key for this run, shared with the service through the environment only.
KEY=
while [ ${#KEY} -lt 22 ]; do
  KEY+=$(head -c 64 /dev/urandom | LC_ALL=C tr -dc 'A-Za-z0-9')
done
export QUILLANE_SIGNING_KEY=${KEY:0:22}
unset KEY

"$TOOLS/quillane-service" --root "$WORK/root" --port 0 --time-port 0 --log "$WORK/service.log" \
  >"$WORK/service.out" 2>&1 &
SERVICE_PID=$!
for _ in $(seq 100); do
  grep -q listening "$WORK/service.out" && break
  kill -0 "$SERVICE_PID" 2>/dev/null || break
  sleep 0.1
done
if ! grep -q listening "$WORK/service.out"; then
  echo "demo: the download service did not start:" >&2
  cat "$WORK/service.out" >&2
  exit 1
fi
PORTS=$(sed -n 's/.* port \([0-9]*\), time port \([0-9]*\).*/\1 \2/p' "$WORK/service.out")
read -r PORT TIME_PORT <<<"$PORTS"
export QUILLANE_SERVICE_URL=http://127.0.0.1:$PORT
export QUILLANE_TIME_URL=http://127.0.0.1:$TIME_PORT/
export QUILLANE_EVENT_HOST=127.0.0.1
echo "demo: download service $QUILLANE_SERVICE_URL, time service $QUILLANE_TIME_URL"

# The installer sends its events to port 39600 of the event host.
"$TOOLS/quillane-events" --host 127.0.0.1 --port 39600 2>"$WORK/events.err" > >(sed -u 's/^/event: /') &
EVENTS_PID=$!
sleep 0.2
if grep -q 'cannot listen' "$WORK/events.err"; then
  echo "demo: port 39600 is taken; events will not be shown" >&2
fi

run_status=0
# Everything the installer writes stays in the demo folder: game, launchers, launcher metadata.
DEMO_ENV=("ProgramFiles(x86)=$WORK/Program Files (x86)" "ProgramData=$WORK/ProgramData"
          "QUILLANE_DESKTOP_DIR=$WORK/desktop" "QUILLANE_REGISTRY_FILE=$WORK/registry.reg")
mkdir -p "$WORK/desktop"
if [ -x "$WINDOW" ] && [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  echo "demo: starting the installer window; it proposes $WORK/Program Files (x86)/pbe"
  echo "      (launchers go to $WORK/desktop; everything is removed when the demo ends)"
  env "${DEMO_ENV[@]}" "$WINDOW" || run_status=$?
  [ "$run_status" -eq 1 ] && run_status=0  # the installer ends with 1 after a normal close
  if [ -d "$WORK/desktop" ] && [ -n "$(ls -A "$WORK/desktop")" ]; then
    echo "demo: launchers written: $(ls "$WORK/desktop" | tr '\n' ' ')"
  fi
elif [ -x "$TOOLS/quillane-cli" ]; then
  echo "demo: no display (\$DISPLAY and \$WAYLAND_DISPLAY are unset); running the same installation"
  echo "      through the terminal client instead of the window"
  echo "demo: downloading game 25516 into $WORK/install"
  env "${DEMO_ENV[@]}" "$TOOLS/quillane-cli" download --game 25516 --dir "$WORK/install" || run_status=$?
  if [ -d "$WORK/install" ]; then
    echo "demo: installed $(find "$WORK/install" -type f | wc -l) files, $(du -sh "$WORK/install" | cut -f1)"
  fi
else
  if [ -x "$WINDOW" ]; then
    echo "demo: the installer window is built but no display is available, and the terminal client"
    echo "      (tools/quillane-cli) is not in this tree yet."
  else
    echo "demo: the installer window (app/quillane) and the terminal client (tools/quillane-cli)"
    echo "      are not in this tree yet. Showing that the download service answers instead."
  fi
  path=/version/25516.txt
  stamp=$(date +%Y%m%d%H%M)
  digest=$(printf '%s' "$QUILLANE_SIGNING_KEY$stamp$path" | md5sum | cut -c1-32)
  echo "demo: server time: $(curl -s "$QUILLANE_TIME_URL")"
  echo "demo: GET $QUILLANE_SERVICE_URL/$stamp/$digest$path"
  version=$(curl -s -f -H 'referer:quillane.example' "$QUILLANE_SERVICE_URL/$stamp/$digest$path") || run_status=$?
  echo "demo: version of package 25516: $version"
  path=/25516/$version.json
  digest=$(printf '%s' "$QUILLANE_SIGNING_KEY$stamp$path" | md5sum | cut -c1-32)
  files=$(curl -s -f "$QUILLANE_SERVICE_URL/$stamp/$digest$path" | grep -o '"path"' | wc -l) || run_status=$?
  echo "demo: its manifest lists $files files"
  path=/25516/$version/talvik/talvik.exe
  digest=$(printf '%s' "$QUILLANE_SIGNING_KEY$stamp$path" | md5sum | cut -c1-32)
  echo "demo: a refused request (wrong digest) answers $(curl -s -o /dev/null -w '%{http_code}' \
    "$QUILLANE_SERVICE_URL/$stamp/00000000000000000000000000000000$path")"
  echo "demo: a signed file request answers $(curl -s -o /dev/null -w '%{http_code}, %{size_download} bytes' \
    "$QUILLANE_SERVICE_URL/$stamp/$digest$path")"
fi

sleep 0.3  # let the last events print
echo "demo: the service answered $(wc -l <"$WORK/service.log") requests"
exit "$run_status"
