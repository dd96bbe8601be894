#!/usr/bin/env bash
# Load, side by side: N concurrent quillane-cli installs of the demo game (game 25516, three
# packages), each into its own folder, against quillane-service and against the nginx site of
# deploy/nginx, all on loopback.
#   bench/load.sh [BUILD_DIR]
# Prints one table: completed installs per second, p50/p99 install time (every install, failed
# ones included), failed installs, server CPU seconds and server peak memory, per server and N.
# Not a test: nothing asserts on the figures.
# Every install is compared with the published files; one that differs counts as failed.
#   BENCH_N="1 10 50 200"     the numbers of concurrent installs
#   BENCH_SERVERS="service nginx"
#   BENCH_SERVICE_ARGS=""     extra quillane-service arguments (e.g. --threads 64)
#   BENCH_TIMEOUT=300         seconds after which an install is stopped and counted as failed
# Each server is started afresh for every N, so its peak memory belongs to that N.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(cd "${1:-$ROOT/build}" && pwd)
TOOLS=$BUILD/tools
NGINX_SCRIPT=$ROOT/deploy/nginx/quillane-nginx.sh
COUNTS=${BENCH_N:-1 10 50 200}
SERVERS=${BENCH_SERVERS:-service nginx}
for tool in quillane-demo-game quillane-publish quillane-service quillane-cli; do
  [ -x "$TOOLS/$tool" ] || { echo "load: $TOOLS/$tool is missing; build it first" >&2; exit 1; }
done
command -v nginx >/dev/null || { echo "load: nginx is missing (apt-get install nginx libnginx-mod-http-js)" >&2; exit 1; }

WORK=$(mktemp -d "${TMPDIR:-/tmp}/quillane-load.XXXXXX")
SERVER_PID=
stop_server() {
  if [ -n "$SERVER_PID" ]; then
    kill "$SERVER_PID" 2>/dev/null || true
    wait "$SERVER_PID" 2>/dev/null || true
    SERVER_PID=
  fi
}
cleanup() { stop_server; rm -rf "$WORK"; }
trap cleanup EXIT
trap 'exit 130' INT TERM

"$TOOLS/quillane-demo-game" --out "$WORK/src" >/dev/null
"$TOOLS/quillane-publish" --root "$WORK/tree" --package 23646 --version 1.0.4 "$WORK/src/23646" >/dev/null
"$TOOLS/quillane-publish" --root "$WORK/tree" --package 25516 --version 13.21.1 "$WORK/src/25516" >/dev/null
"$TOOLS/quillane-publish" --root "$WORK/tree" --package 332904062 --version 7.1 "$WORK/src/332904062" >/dev/null

# What every install must hold: the launcher package inside "Riot Client", the rest at the top.
tree_sum() { (cd "$1" && find . -type f -print0 | LC_ALL=C sort -z | xargs -0 md5sum | md5sum | cut -c1-32); }
mkdir -p "$WORK/expected/Riot Client"
cp -a "$WORK/src/25516/." "$WORK/src/332904062/." "$WORK/expected/"
cp -a "$WORK/src/23646/." "$WORK/expected/Riot Client/"
EXPECTED=$(tree_sum "$WORK/expected")
FILES=$(find "$WORK/expected" -type f | wc -l)
BYTES=$(du -sb "$WORK/expected" | cut -f1)
rm -rf "$WORK/expected"

KEY=
while [ ${#KEY} -lt 22 ]; do KEY+=$(head -c 64 /dev/urandom | LC_ALL=C tr -dc 'A-Za-z0-9'); done
KEY=${KEY:0:22}
printf '%s\n' "$KEY" >"$WORK/keys" && chmod 600 "$WORK/keys"

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

start_service() {
  QUILLANE_SIGNING_KEY=$KEY "$TOOLS/quillane-service" --root "$WORK/tree" --port 0 --time-port 0 \
    ${BENCH_SERVICE_ARGS:-} >"$WORK/server.out" 2>&1 &
  SERVER_PID=$!
  for _ in $(seq 200); do
    grep -q listening "$WORK/server.out" && break
    kill -0 "$SERVER_PID" 2>/dev/null || break
    sleep 0.05
  done
  grep -q listening "$WORK/server.out" || { cat "$WORK/server.out" >&2; return 1; }
  read -r PORT TIME_PORT < <(sed -n 's/.* port \([0-9]*\), time port \([0-9]*\).*/\1 \2/p' "$WORK/server.out")
}

# nginx binds the ports it is given; a port taken in between makes it stop, so try again.
start_nginx() {
  for attempt in 1 2 3 4 5; do
    PORT=$(free_port) TIME_PORT=$(free_port)
    rm -rf "$WORK/nginx"
    "$NGINX_SCRIPT" run --prefix "$WORK/nginx" --tree "$WORK/tree" --key-file "$WORK/keys" \
      --listen "127.0.0.1:$PORT" --time-listen "127.0.0.1:$TIME_PORT" >"$WORK/server.out" 2>&1 &
    SERVER_PID=$!
    for _ in $(seq 200); do
      [ "$(cat "$WORK/nginx/nginx.pid" 2>/dev/null)" = "$SERVER_PID" ] && return 0
      kill -0 "$SERVER_PID" 2>/dev/null || break
      sleep 0.05
    done
    stop_server
  done
  cat "$WORK/server.out" "$WORK/nginx/logs/error.log" >&2 2>/dev/null
  return 1
}

# The server's processes: the service, or the nginx master and its workers.
server_pids() { echo "$SERVER_PID" $(pgrep -P "$SERVER_PID" || true); }
cpu_ticks() {
  local total=0 pid
  for pid in $(server_pids); do
    # utime and stime: fields 14 and 15, counted after the ")" that ends the command name.
    total=$((total + $(sed 's/.*) //' "/proc/$pid/stat" | awk '{print $12 + $13}')))
  done
  echo "$total"
}
peak_kib() {
  local total=0 pid
  for pid in $(server_pids); do
    total=$((total + $(awk '/^VmHWM:/ {print $2}' "/proc/$pid/status")))
  done
  echo "$total"
}
TICKS=$(getconf CLK_TCK)

install_one() {  # install_one DIR -> DIR/result: "STATUS MILLISECONDS"
  local dir=$1 start end status=0
  mkdir -p "$dir/sandbox"
  start=$(date +%s%N)
  env QUILLANE_SERVICE_URL="http://127.0.0.1:$PORT" QUILLANE_TIME_URL="http://127.0.0.1:$TIME_PORT/" \
    QUILLANE_SIGNING_KEY="$KEY" QUILLANE_EVENT_PORT="$EVENT_PORT" \
    "ProgramFiles(x86)=$dir/sandbox/pf" "ProgramData=$dir/sandbox/pd" \
    QUILLANE_DESKTOP_DIR="$dir/sandbox/desktop" QUILLANE_REGISTRY_FILE="$dir/sandbox/registry.reg" \
    timeout "${BENCH_TIMEOUT:-300}" "$TOOLS/quillane-cli" download --game 25516 --dir "$dir/game" \
    >"$dir/output" 2>&1 || status=$?
  end=$(date +%s%N)
  echo "$status $(((end - start) / 1000000))" >"$dir/result"
}

# Nearest-rank percentile of the numbers on standard input.
percentile() { sort -n | awk -v p="$1" '{v[NR] = $1} END {i = int(NR * p / 100); if (i < NR * p / 100) i++; if (i < 1) i = 1; print v[i]}'; }

EVENT_PORT=$(free_port)  # events go to a port nobody reads
echo "load: demo game of $FILES files, $BYTES bytes; $(nproc) cores; $(date -u +%Y-%m-%d)"
printf '| server | N | installs/s | p50 s | p99 s | failed | server CPU s | server peak MiB |\n'
printf '|---|---|---|---|---|---|---|---|\n'
for server in $SERVERS; do
  for n in $COUNTS; do
    "start_$server"
    runs=$WORK/runs
    rm -rf "$runs" && mkdir -p "$runs"
    cpu_before=$(cpu_ticks)
    batch_start=$(date +%s%N)
    for i in $(seq "$n"); do install_one "$runs/$i" & done
    wait $(jobs -p | grep -v "^$SERVER_PID\$") 2>/dev/null || true
    batch_end=$(date +%s%N)
    cpu_after=$(cpu_ticks)
    peak=$(peak_kib)
    stop_server
    failed=0
    for i in $(seq "$n"); do
      read -r status _ <"$runs/$i/result"
      if [ "$status" != 0 ] || [ "$(tree_sum "$runs/$i/game")" != "$EXPECTED" ]; then
        failed=$((failed + 1))
        [ "$failed" -eq 1 ] && tail -n 3 "$runs/$i/output" | sed "s/^/load: $server N=$n install $i: /" >&2
      fi
    done
    times=$(for i in $(seq "$n"); do cut -d' ' -f2 "$runs/$i/result"; done)
    awk -v s="$server" -v n="$n" -v ns=$((batch_end - batch_start)) -v p50="$(percentile 50 <<<"$times")" \
      -v p99="$(percentile 99 <<<"$times")" -v f="$failed" -v cpu=$((cpu_after - cpu_before)) \
      -v tck="$TICKS" -v kib="$peak" \
      'BEGIN {printf "| %s | %d | %.1f | %.2f | %.2f | %d | %.2f | %.1f |\n", s, n, (n - f) / (ns / 1e9), p50 / 1000, p99 / 1000, f, cpu / tck, kib / 1024}'
    rm -rf "$runs"
  done
done
