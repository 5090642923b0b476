#!/bin/sh
# A start with nothing to update, timed as a whole process: the update harness signs
# in against the identity emulator, checks the channel of the local storage service
# (plain http on loopback) and ends where the launcher would pause before starting
# the application (the harness does not wait out that pause). The installation is
# made once before the timing; every timed run finds it current.
#   bench/daily_start/run_daily_start_bench.sh [BUILD_DIR] [RUNS] [OTHER_BUILD_DIR]
# With OTHER_BUILD_DIR the two builds' harnesses run in turn over the same
# installation, A B A B …, the ratio taken pair by pair. KEEP_WORK=1 keeps the
# work folder (its runs' output, the launcher log) for a look afterwards.
# Goal: no run over 0.3 s (the launcher's 500 ms pause comes on top of this figure).
set -eu
. "$(dirname "$0")/../storage_service.sh"

BUILD=${1:-build/dev}
RUNS=${2:-20}
OTHER=${3:-}
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
SERVICE=$BUILD/tools/storage_service/talvero-storage-service
PUBLISHER=$BUILD/tools/publisher/publisher
HARNESS=$BUILD/tests/support/update_harness/update_harness
for f in "$SERVICE" "$PUBLISHER" "$HARNESS"; do
  [ -x "$f" ] || { echo "missing $f (build the dev preset first)" >&2; exit 2; }
done
[ -z "$OTHER" ] || [ -x "$OTHER/tests/support/update_harness/update_harness" ] ||
  { echo "missing the update harness under $OTHER" >&2; exit 2; }
for c in curl python3; do
  command -v $c >/dev/null || { echo "$c is not installed" >&2; exit 2; }
done

WORK=$(mktemp -d "${TMPDIR:-/tmp}/talvero-daily-start.XXXXXX")
SERVICE_PID=
cleanup() {
  [ -n "$SERVICE_PID" ] && kill "$SERVICE_PID" 2>/dev/null || true
  "$ROOT/tests/support/identity_emulator/emulator" stop "$WORK/emulator" >/dev/null 2>&1 || true
  [ -n "${KEEP_WORK:-}" ] || rm -rf "$WORK"
}
trap cleanup EXIT INT TERM

echo "making the channel (200 app files, a 50-entry runtime)…"
python3 - "$WORK" <<'PY'
import os, sys
work = sys.argv[1]
for i in range(200):
    p = os.path.join(work, "src/app", f"pkg{i % 10}", f"mod{i}.py")
    os.makedirs(os.path.dirname(p), exist_ok=True)
    open(p, "wb").write(os.urandom(20_000))
open(os.path.join(work, "src/app/main_user.py"), "w").write("print('hello')\n")
for i in range(50):
    p = os.path.join(work, "src/runtime", "Lib", f"m{i}.py")
    os.makedirs(os.path.dirname(p), exist_ok=True)
    open(p, "w").write("x = 1\n" * 100)
# The runtime's interpreter as the installation test looks for it; the precompile
# of the first installation runs it (best effort).
open(os.path.join(work, "src/runtime/python.exe"), "w").write("#!/bin/sh\nexit 0\n")
os.chmod(os.path.join(work, "src/runtime/python.exe"), 0o755)
PY
"$PUBLISHER" keygen --out "$WORK/keys" > /dev/null
KEY=$(cat "$WORK/keys/public_key.hex")
"$PUBLISHER" publish --key "$WORK/keys/private_key.pem" --app "$WORK/src/app" \
  --runtime "$WORK/src/runtime" --out "$WORK/bucket/talvero-user" > /dev/null

"$ROOT/tests/support/identity_emulator/emulator" start "$WORK/emulator" > /dev/null
IDENTITY=$(cat "$WORK/emulator/base_url")
EMAIL=daily-start@talvero.test
PASSWORD=daily-start-password
curl -sf -H 'Content-Type: application/json' \
  -d "{\"email\": \"$EMAIL\", \"password\": \"$PASSWORD\", \"returnSecureToken\": true}" \
  "$IDENTITY/identitytoolkit.googleapis.com/v1/accounts:signUp?key=bench" > /dev/null

start_storage_service "$WORK/service.out" "$SERVICE" --root "$WORK/bucket"
ARGS="--identity $IDENTITY --storage http://127.0.0.1:$PORT --base $WORK/AppData --email $EMAIL --password $PASSWORD --public-key $KEY"

# shellcheck disable=SC2086
"$HARNESS" $ARGS > "$WORK/first.out"
grep -q '^launch:' "$WORK/first.out" || { echo "the first installation failed:" >&2; cat "$WORK/first.out" >&2; exit 1; }
# shellcheck disable=SC2086
"$HARNESS" $ARGS > "$WORK/second.out"
[ "$(grep -c '^status:' "$WORK/second.out")" -eq 2 ] ||
  { echo "the second run found something to update:" >&2; cat "$WORK/second.out" >&2; exit 1; }

# Whole-process wall times from a monotonic clock, two warm-up runs of each not counted;
# with a second build the runs alternate, so a drift of the machine's speed moves both.
# shellcheck disable=SC2086
python3 - "$RUNS" "$HARNESS $ARGS" ${OTHER:+"$OTHER/tests/support/update_harness/update_harness $ARGS"} <<'PY'
import shlex, statistics, subprocess, sys, time
runs, commands = int(sys.argv[1]), [shlex.split(c) for c in sys.argv[2:]]
def once(cmd):
    t = time.monotonic()
    done = subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL)
    if done.returncode != 0:
        sys.exit(f"{cmd[0]} ended with status {done.returncode}")
    return time.monotonic() - t
for _ in range(2):
    for cmd in commands:
        once(cmd)
times = [[] for _ in commands]
for _ in range(runs):
    for i, cmd in enumerate(commands):
        times[i].append(once(cmd))
def line(name, xs):
    print(f"{name:<10} min {min(xs):.4f}  median {statistics.median(xs):.4f}  max {max(xs):.4f} s")
line("this", times[0])
if len(commands) > 1:
    line("other", times[1])
    ratios = [a / b for a, b in zip(times[0], times[1])]
    print(f"this/other min {min(ratios):.3f}  median {statistics.median(ratios):.3f}  "
          f"max {max(ratios):.3f} (pair by pair, {runs} pairs)")
PY
