#!/bin/sh
# Times download_file of a 1 GiB object from the local storage service on loopback
# against `curl -s -o FILE URL && sha256sum FILE` on the same object in the same
# run, reports download_bench's peak resident memory, then the connection counts
# of the reuse run. Usage: bench/download/run_download_bench.sh [BUILD_DIR] [RUNS]
# Goals: peak RSS under 32 MiB; mean time within 1.1x of curl + sha256sum.
set -eu
. "$(dirname "$0")/../storage_service.sh"

BUILD=${1:-build/dev}
RUNS=${2:-5}
SERVICE=$BUILD/tools/storage_service/talvero-storage-service
BENCH=$BUILD/bench/download/download_bench
for f in "$SERVICE" "$BENCH"; do
  [ -x "$f" ] || { echo "missing $f (build the dev preset first)" >&2; exit 2; }
done
command -v hyperfine >/dev/null || { echo "hyperfine is not installed" >&2; exit 2; }

WORK=$(mktemp -d "${TMPDIR:-/tmp}/talvero-download-bench.XXXXXX")
SERVICE_PID=
cleanup() {
  [ -n "$SERVICE_PID" ] && kill "$SERVICE_PID" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT INT TERM

mkdir -p "$WORK/bucket/bench"
OBJECT=$WORK/bucket/bench/big.bin
head -c 1073741824 /dev/urandom > "$OBJECT"
SHA=$(sha256sum "$OBJECT" | cut -d' ' -f1)

start_storage_service "$WORK/service.out" "$SERVICE" --root "$WORK/bucket"
URL="http://127.0.0.1:$PORT/v0/b/demo-talvero.firebasestorage.app/o/bench%2Fbig.bin?alt=media"
TOKEN=$(bench_token)

OURS="$BENCH file '$URL' '$WORK/ours.bin' '$TOKEN' $SHA"
CURL="curl -sf -H 'Authorization: Bearer $TOKEN' -o '$WORK/curl.bin' '$URL' && sha256sum '$WORK/curl.bin' >/dev/null"

hyperfine --warmup 1 --runs "$RUNS" --export-json "$WORK/times.json" \
  -n download_file "$OURS" -n "curl+sha256sum" "$CURL"

python3 - "$WORK/times.json" <<'PY'
import json, sys
r = {x["command"]: x["mean"] for x in json.load(open(sys.argv[1]))["results"]}
ratio = r["download_file"] / r["curl+sha256sum"]
print(f"download_file / (curl + sha256sum) = {ratio:.3f} (goal <= 1.10)")
PY

/usr/bin/time -v sh -c "$OURS" 2> "$WORK/time.txt"
RSS_KB=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$WORK/time.txt")
echo "download_file peak resident memory: $RSS_KB KiB (goal < 32768 KiB)"

"$BENCH" reuse
