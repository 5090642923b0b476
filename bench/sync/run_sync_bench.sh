#!/bin/sh
# App sync and runtime installation over https from the local storage service on
# loopback, each timed against its baseline in the same run:
#   cold sync of 2,000 files (200 MB) into an empty APP_DIR
#       vs curl --parallel --parallel-max 8 of the same objects + sha256sum -c
#   warm sync (every file current) vs sha256sum -c over the same tree
#   runtime install of a 150 MB archive of 3,000 deflated entries
#       vs curl -o + sha256sum + unzip -q + the rename
#   cold and warm sync with the launcher log vs the same without it
# then the peak resident memory of each of the three. Before each cold run the disk
# is flushed, so that no run waits for what the channel's making or the previous run
# left to write back.
# Usage: bench/sync/run_sync_bench.sh [BUILD_DIR] [RUNS]
# Goals: cold <= 1.0, warm <= 0.5 (4+ cores), runtime <= 1.0; peak RSS <= 64 MiB;
# the launcher log costs at most 2 % (ratio <= 1.02).
set -eu
. "$(dirname "$0")/../storage_service.sh"

BUILD=${1:-build/dev}
RUNS=${2:-3}
SERVICE=$BUILD/tools/storage_service/talvero-storage-service
PUBLISHER=$BUILD/tools/publisher/publisher
BENCH=$BUILD/bench/sync/sync_bench
for f in "$SERVICE" "$PUBLISHER" "$BENCH"; do
  [ -x "$f" ] || { echo "missing $f (build the dev preset first)" >&2; exit 2; }
done
for c in hyperfine curl unzip sha256sum python3; do
  command -v $c >/dev/null || { echo "$c is not installed" >&2; exit 2; }
done

WORK=$(mktemp -d "${TMPDIR:-/tmp}/talvero-sync-bench.XXXXXX")
SERVICE_PID=
cleanup() {
  [ -n "$SERVICE_PID" ] && kill "$SERVICE_PID" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT INT TERM

echo "making the channel (2,000 app files, 3,000 runtime entries)…"
python3 - "$WORK" <<'PY'
import os, sys, random
work = sys.argv[1]
rnd = random.Random(5)
def blob(n):
    # half incompressible, half text: deflate has real work to do
    half = n // 2
    return os.urandom(half) + (b"def f(x):\n    return x * 2\n" * (half // 28 + 1))[: n - half]
for i in range(2000):
    p = os.path.join(work, "src/app", f"pkg{i % 40}", f"mod{i}.py")
    os.makedirs(os.path.dirname(p), exist_ok=True)
    open(p, "wb").write(os.urandom(100_000))
for i in range(3000):
    p = os.path.join(work, "src/runtime", "Lib", f"pkg{i % 60}", f"m{i}.py")
    os.makedirs(os.path.dirname(p), exist_ok=True)
    open(p, "wb").write(blob(104_000))
open(os.path.join(work, "src/runtime/python.exe"), "wb").write(b"#!/bin/sh\n")
PY
"$PUBLISHER" keygen --out "$WORK/keys" > /dev/null
KEY=$(cat "$WORK/keys/public_key.hex")
"$PUBLISHER" publish --key "$WORK/keys/private_key.pem" --app "$WORK/src/app" \
  --runtime "$WORK/src/runtime" --out "$WORK/bucket/talvero-user" > /dev/null
RT_SHA=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["runtime_sha256"])' \
  "$WORK/bucket/talvero-user/runtime_manifest.json")
echo "runtime.zip: $(du -m "$WORK/bucket/talvero-user/runtime/runtime.zip" | cut -f1) MB"

start_storage_service "$WORK/service.out" "$SERVICE" --root "$WORK/bucket" --https --ca-out "$WORK/ca.pem"
BASE_URL="https://127.0.0.1:$PORT"
BUCKET=demo-talvero.firebasestorage.app
TOKEN=$(bench_token)

# curl's config (one url/output pair per file) and sha256sum's list, both from the
# signed manifest.
python3 - "$WORK" "$BASE_URL/v0/b/$BUCKET/o/" <<'PY'
import json, sys
work, base = sys.argv[1], sys.argv[2]
files = json.load(open(f"{work}/bucket/talvero-user/app_manifest.json"))["files"]
with open(f"{work}/curl.cfg", "w") as cfg, open(f"{work}/sums.txt", "w") as sums:
    for rel, digest in files.items():
        name = ("talvero-user/app/" + rel).replace("/", "%2F")
        cfg.write(f'url = "{base}{name}?alt=media"\noutput = "{work}/curl_app/{rel}"\n')
        sums.write(f"{digest}  {rel}\n")
PY

APP_BASE=$WORK/ours
OURS_APP="$BENCH app '$APP_BASE' '$BASE_URL' $BUCKET '$WORK/ca.pem' '$TOKEN' talvero-user $KEY > /dev/null"
OURS_RT="$BENCH runtime '$APP_BASE' '$BASE_URL' $BUCKET '$WORK/ca.pem' '$TOKEN' talvero-user $KEY $RT_SHA > /dev/null"
AUTH="Authorization: Bearer $TOKEN"
CURL_APP="curl -sf --cacert '$WORK/ca.pem' -H '$AUTH' --create-dirs --parallel --parallel-max 8 -K '$WORK/curl.cfg' && cd '$WORK/curl_app' && sha256sum -c --quiet '$WORK/sums.txt'"
RT_URL="$BASE_URL/v0/b/$BUCKET/o/talvero-user%2Fruntime%2Fruntime.zip?alt=media"
CURL_RT="mkdir -p '$WORK/curl_rt' && cd '$WORK/curl_rt' && curl -sf --cacert '$WORK/ca.pem' -H '$AUTH' -o runtime.zip '$RT_URL' && echo '$RT_SHA  runtime.zip' | sha256sum -c --quiet && unzip -q runtime.zip -d runtime.new && mv runtime.new runtime && rm runtime.zip"

hyperfine --runs "$RUNS" --export-json "$WORK/cold.json" \
  --prepare "rm -rf '$APP_BASE/TalveroUser/app' '$WORK/curl_app' && sync" \
  -n "cold sync" "$OURS_APP" -n "curl --parallel + sha256sum -c" "$CURL_APP"
# The tree the last cold runs left is current for both warm runs.
hyperfine --warmup 1 --runs "$RUNS" --export-json "$WORK/warm.json" \
  -n "warm sync" "$OURS_APP" -n "sha256sum -c" "cd '$APP_BASE/TalveroUser/app' && sha256sum -c --quiet '$WORK/sums.txt'"
# The launcher log on and off in the same run (the sync harness keeps it unless told).
hyperfine --runs "$RUNS" --export-json "$WORK/log_cold.json" \
  --prepare "rm -rf '$APP_BASE/TalveroUser/app' '$APP_BASE/Talvero' && sync" \
  -n "cold sync, launcher log" "$OURS_APP" -n "cold sync, no launcher log" "TALVERO_BENCH_NO_LOG=1 $OURS_APP"
hyperfine --warmup 1 --runs "$RUNS" --export-json "$WORK/log_warm.json" \
  -n "warm sync, launcher log" "$OURS_APP" -n "warm sync, no launcher log" "TALVERO_BENCH_NO_LOG=1 $OURS_APP"
hyperfine --runs "$RUNS" --export-json "$WORK/runtime.json" \
  --prepare "rm -rf '$APP_BASE/TalveroUser/runtime' '$WORK/curl_rt' && sync" \
  -n "runtime install" "$OURS_RT" -n "curl -o + sha256sum + unzip + mv" "$CURL_RT"

python3 - "$WORK" "$(nproc)" <<'PY'
import json, sys
work, cores = sys.argv[1], sys.argv[2]
def ratio(name, goal):
    results = json.load(open(f"{work}/{name}.json"))["results"]
    ours, base = (sorted(x["times"]) for x in results[:2])
    def spread(t):
        mid = t[len(t) // 2] if len(t) % 2 else (t[len(t) // 2 - 1] + t[len(t) // 2]) / 2
        return mid, f"min {t[0]:.3f} / median {mid:.3f} / max {t[-1]:.3f} s"
    (m0, s0), (m1, s1) = spread(ours), spread(base)
    print(f"{name}: {s0} vs {s1}, ratio of medians {m0 / m1:.3f} (goal <= {goal})")
ratio("cold", "1.0")
ratio("warm", f"0.5 on 4+ cores; {cores} here")
ratio("runtime", "1.0; 0.6 with parallel unpacking")
ratio("log_cold", "1.02")
ratio("log_warm", "1.02")
PY

rss() {
  /usr/bin/time -v sh -c "$2" 2> "$WORK/time.txt"
  echo "$1 peak resident memory: $(sed -n 's/.*Maximum resident set size (kbytes): //p' "$WORK/time.txt") KiB (goal <= 65536 KiB)"
}
rm -rf "$APP_BASE/TalveroUser/app"
rss "cold sync" "$OURS_APP"
rss "warm sync" "$OURS_APP"
rm -rf "$APP_BASE/TalveroUser/runtime"
rss "runtime install" "$OURS_RT"
