#!/bin/sh
# What a resume saves: a 200 MB archive whose first download was closed by the
# storage service at 60 %, then downloaded again with the partial and its record
# in place (the rest asked for with Range), against the same download without a
# partial, in the same run; then the bytes the service served for each.
# Usage: bench/download/run_resume_bench.sh [BUILD_DIR] [RUNS]
set -eu
. "$(dirname "$0")/../storage_service.sh"

BUILD=${1:-build/dev}
RUNS=${2:-5}
SERVICE=$BUILD/tools/storage_service/talvero-storage-service
BENCH=$BUILD/bench/download/download_bench
for f in "$SERVICE" "$BENCH"; do
  [ -x "$f" ] || { echo "missing $f (build the dev preset first)" >&2; exit 2; }
done
for c in hyperfine curl python3; do
  command -v $c >/dev/null || { echo "$c is not installed" >&2; exit 2; }
done

WORK=$(mktemp -d "${TMPDIR:-/tmp}/talvero-resume-bench.XXXXXX")
SERVICE_PID=
cleanup() {
  [ -n "$SERVICE_PID" ] && kill "$SERVICE_PID" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT INT TERM

SIZE=200000000
CUT=$((SIZE * 6 / 10))
mkdir -p "$WORK/bucket/bench"
OBJECT=$WORK/bucket/bench/runtime.zip
head -c $SIZE /dev/urandom > "$OBJECT"
SHA=$(sha256sum "$OBJECT" | cut -d' ' -f1)

start_storage_service "$WORK/service.out" "$SERVICE" --root "$WORK/bucket"
BASE="http://127.0.0.1:$PORT"
URL="$BASE/v0/b/demo-talvero.firebasestorage.app/o/bench%2Fruntime.zip?alt=media"
TOKEN=$(bench_token)
control() { curl -sf -X "$1" -d "${3:-{\}}" "$BASE/_control/$2" > /dev/null; }

# The partial a connection closed at 60 % leaves, kept aside for every run.
control POST fault "{\"target\": \"bench/runtime.zip\", \"cut_after\": $CUT, \"times\": 1}"
"$BENCH" resumable "$URL" "$WORK/cut.zip" "$TOKEN" "$SHA" 2> /dev/null && {
  echo "the cut download did not fail" >&2; exit 1; }
control DELETE faults
mv "$WORK/cut.zip.part" "$WORK/kept.part"
mv "$WORK/cut.zip.part.json" "$WORK/kept.part.json"
echo "kept: $(stat -c %s "$WORK/kept.part") of $SIZE bytes"

DEST=$WORK/dest.zip
RESUMED="$BENCH resumable '$URL' '$DEST' '$TOKEN' $SHA"
hyperfine --runs "$RUNS" --export-json "$WORK/times.json" \
  --prepare "rm -f '$DEST' && cp '$WORK/kept.part' '$DEST.part' && cp '$WORK/kept.part.json' '$DEST.part.json'" \
  -n "resumed at 60 %" "$RESUMED" \
  --prepare "rm -f '$DEST' '$DEST.part' '$DEST.part.json'" \
  -n "whole download" "$RESUMED"

served() {
  control DELETE log
  sh -c "$1"
  sh -c "$RESUMED"
  curl -sf "$BASE/_control/log" | python3 -c 'import json, sys
print(sum(r["bytes_sent"] for r in json.load(sys.stdin)["requests"]))'
}
A=$(served "rm -f '$DEST' && cp '$WORK/kept.part' '$DEST.part' && cp '$WORK/kept.part.json' '$DEST.part.json'")
B=$(served "rm -f '$DEST' '$DEST.part' '$DEST.part.json'")
python3 - "$WORK/times.json" "$A" "$B" <<'PY'
import json, sys
t = {x["command"]: sorted(x["times"]) for x in json.load(open(sys.argv[1]))["results"]}
med = {k: v[len(v) // 2] for k, v in t.items()}
a, b = int(sys.argv[2]), int(sys.argv[3])
print(f"served: resumed {a} bytes, whole {b} bytes; saved {b - a} bytes")
r, w = med["resumed at 60 %"], med["whole download"]
print(f"median: resumed {r:.3f} s, whole {w:.3f} s; saved {w - r:.3f} s")
PY
