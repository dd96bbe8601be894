#!/usr/bin/env bash
# Times quillane-cli against curl and aria2c fetching the same synthetic game from the local
# quillane-service: 2,000 files of 4-64 KiB and two of 256 MiB, all sequential. The tools take
# turns, BENCH_ROUNDS (5) runs each; the tables give medians and the range of wall times.
#   bench/run_bench.sh [BUILD_DIR]      (default: build)
# Needs python3 and /usr/bin/time; installs aria2 when missing (as root).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
SMALL=${BENCH_SMALL_FILES:-2000}
LARGE_MIB=${BENCH_LARGE_MIB:-256}

if ! command -v aria2c >/dev/null; then
  if [ "$(id -u)" -eq 0 ]; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends aria2 >/dev/null
  else
    echo "bench: aria2c missing; run: apt-get install aria2" >&2; exit 1
  fi
fi
[ -x /usr/bin/time ] || { echo "bench: /usr/bin/time missing (apt-get install time)" >&2; exit 1; }

cmake -S . -B "$BUILD" >/dev/null
cmake --build "$BUILD" -j2 --target quillane-cli quillane-service quillane-publish >/dev/null

WORK=$(mktemp -d /tmp/quillane-bench-XXXXXX)
SERVICE_PID=
cleanup() { [ -n "$SERVICE_PID" ] && kill "$SERVICE_PID" 2>/dev/null; rm -rf "$WORK"; }
trap cleanup EXIT

# make_game SRC SMALL LARGE_MIB: SMALL files of 4-64 KiB and, when LARGE_MIB > 0, two files of
# LARGE_MIB MiB.
make_game() {
python3 - "$1" "$2" "$3" <<'PY'
import os, random, sys
root, small, large = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = random.Random(25516)
for i in range(small):
    d = os.path.join(root, "data", "d%02d" % (i % 40))
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "f%04d.bin" % i), "wb") as f:
        f.write(os.urandom(rng.randint(4 * 1024, 64 * 1024)))
for name in ("archive1.pak", "archive2.pak") if large > 0 else ():
    os.makedirs(os.path.join(root, "big"), exist_ok=True)
    with open(os.path.join(root, "big", name), "wb") as f:
        for _ in range(large):
            f.write(os.urandom(1 << 20))
PY
}

mkdir -p "$WORK/root"
export QUILLANE_SIGNING_KEY=$(python3 -c "import secrets,string;a=string.ascii_letters+string.digits;print(''.join(secrets.choice(a) for _ in range(22)))")
"$BUILD/tools/quillane-service" --root "$WORK/root" --port 0 --time-port 0 > "$WORK/service.out" 2>&1 &
SERVICE_PID=$!
for _ in $(seq 50); do grep -q listening "$WORK/service.out" && break; sleep 0.1; done
read -r PORT TIME_PORT < <(sed -n 's/.*port \([0-9]*\), time port \([0-9]*\).*/\1 \2/p' "$WORK/service.out")
export QUILLANE_SERVICE_URL="http://127.0.0.1:$PORT" QUILLANE_TIME_URL="http://127.0.0.1:$TIME_PORT/"
REFERER=${QUILLANE_REFERER:-quillane.example}
UA="talvik.exe/6.0 talvikproxy.exe/1.0"

# Signed addresses of every listed file, in manifest order: "URL<TAB>PATH" lines.
sign_list() {
  python3 - "$WORK/root/$GAME/1.0.json" "$QUILLANE_SERVICE_URL" "$GAME" <<'PY'
import hashlib, json, os, sys, time
manifest, base, game = sys.argv[1], sys.argv[2], sys.argv[3]
key = os.environ["QUILLANE_SIGNING_KEY"]
stamp = time.strftime("%Y%m%d%H%M", time.localtime())
for f in json.load(open(manifest))["files"]:
    path = "/%s/1.0/%s" % (game, f["path"].replace(" ", "%20"))
    digest = hashlib.md5((key + stamp + path).encode()).hexdigest()
    print("%s/%s/%s%s\t%s" % (base, stamp, digest, path, f["path"]))
PY
}

# Runs a command under /usr/bin/time -v; prints "wall_s cpu_s peak_kib".
measure() {
  local name=$1; shift
  /usr/bin/time -v -o "$WORK/$name.time" "$@" >"$WORK/$name.log" 2>&1 || { echo "bench: $name failed" >&2; tail "$WORK/$name.log" >&2; exit 1; }
  python3 - "$WORK/$name.time" <<'PY'
import re, sys
t = open(sys.argv[1]).read()
wall = t.split("Elapsed (wall clock) time (h:mm:ss or m:ss): ")[1].split("\n")[0]
parts = [float(p) for p in wall.split(":")]
secs = sum(p * 60 ** i for i, p in enumerate(reversed(parts)))
user = float(re.search(r"User time \(seconds\): ([\d.]+)", t).group(1))
sys_ = float(re.search(r"System time \(seconds\): ([\d.]+)", t).group(1))
rss = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", t).group(1))
print("%.2f %.2f %d" % (secs, user + sys_, rss))
PY
}

same_tree() { diff -rq "$SRC" "$1" >/dev/null || { echo "bench: $1 differs from the source" >&2; exit 1; }; }

ROUNDS=${BENCH_ROUNDS:-5}
TOOLS="cli curl curl-proto aria2"

# run_tool TOOL: one fetch of the phase's game into an empty folder; appends "wall cpu rss" to
# $WORK/TOOL-$PHASE.runs. Addresses are signed right before each run.
run_tool() {
  local tool=$1 out="$WORK/out-$PHASE-$1"
  case $tool in
    cli)
      measure cli-$PHASE "$BUILD/tools/quillane-cli" download --game $GAME --dir "$out" ;;
    curl)
      sign_list | awk -F'\t' -v out="$out" '{printf "url = \"%s\"\noutput = \"%s/%s\"\n", $1, out, $2}' > "$WORK/curl-$PHASE.cfg"
      measure curl-$PHASE curl -sS --fail --create-dirs -H "referer:$REFERER" -H "user-agent:$UA" -K "$WORK/curl-$PHASE.cfg" ;;
    curl-proto)
      # The installer's protocol: a server-time request before every signed file request, both
      # addresses in one config, one process, connections reused.
      sign_list | awk -F'\t' -v out="$out" -v t="$QUILLANE_TIME_URL" '{printf "url = \"%s\"\noutput = \"/dev/null\"\nurl = \"%s\"\noutput = \"%s/%s\"\n", t, $1, out, $2}' > "$WORK/curlp-$PHASE.cfg"
      measure curlp-$PHASE curl -sS --fail --create-dirs -H "referer:$REFERER" -H "user-agent:$UA" -K "$WORK/curlp-$PHASE.cfg" ;;
    aria2)
      sign_list | awk -F'\t' '{printf "%s\n  out=%s\n", $1, $2}' > "$WORK/aria2-$PHASE.list"
      measure aria2-$PHASE aria2c -j1 -x1 -s1 -q --file-allocation=none \
        --allow-overwrite=true --auto-file-renaming=false --header="referer:$REFERER" --header="user-agent:$UA" \
        -d "$out" -i "$WORK/aria2-$PHASE.list" ;;
  esac >> "$WORK/$tool-$PHASE.runs"
  same_tree "$out"; rm -rf "$out"
}

# phase NAME GAME_ID SMALL LARGE_MIB TITLE: publishes one synthetic game and fetches it with each
# client, ROUNDS times each, the tools taking turns, into an empty folder each time.
phase() {
  PHASE=$1 GAME=$2 TITLE=$5
  SRC="$WORK/src-$PHASE"
  echo "bench: $PHASE: making the game ($3 files of 4-64 KiB, two of $4 MiB)"
  make_game "$SRC" "$3" "$4"
  "$BUILD/tools/quillane-publish" --root "$WORK/root" --package "$GAME" --version 1.0 "$SRC" >/dev/null
  for round in $(seq "$ROUNDS"); do
    echo "bench: $PHASE: round $round of $ROUNDS"
    for tool in $TOOLS; do run_tool "$tool"; done
  done

  python3 - "$WORK" "$PHASE" "$TITLE" <<'PY'
import statistics, sys
work, phase, title = sys.argv[1:4]
names = [("cli", "quillane-cli"), ("curl-proto", "curl, time request per file"),
         ("curl", "curl -K"), ("aria2", "aria2c -j1")]
runs = {}
for key, _ in names:
    rows = [[float(x) for x in line.split()] for line in open("%s/%s-%s.runs" % (work, key, phase))]
    runs[key] = rows
def med(key, i):
    return statistics.median(r[i] for r in runs[key])
def spread(key, i):
    v = [r[i] for r in runs[key]]
    return "%.2f-%.2f" % (min(v), max(v))
print()
print("### %s (%d runs each, medians)" % (title, len(runs["cli"])))
print()
print("| tool | wall s | wall range | CPU s | peak RSS MiB | wall vs curl | wall vs curl+time | CPU vs curl+time |")
print("|---|---|---|---|---|---|---|---|")
for key, name in names:
    w, c, r = med(key, 0), med(key, 1), med(key, 2)
    print("| %s | %.2f | %s | %.2f | %.1f | %.2f | %.2f | %.2f |" % (
        name, w, spread(key, 0), c, r / 1024, w / med("curl", 0), w / med("curl-proto", 0),
        c / med("curl-proto", 1) if med("curl-proto", 1) else 0))
PY
}

phase small 9001 "$SMALL" 0 "$SMALL files of 4-64 KiB"
phase large 9002 0 "$LARGE_MIB" "two files of $LARGE_MIB MiB"
