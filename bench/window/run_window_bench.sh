#!/bin/sh
# The launcher through its window (window_bench.py): a start with nothing to update,
# and the cold first installation against curl, sha256sum, unzip and compileall.
#   bench/window/run_window_bench.sh daily|first [BUILD_DIR] [RUNS] [OTHER_BUILD_DIR]
# With OTHER_BUILD_DIR that build's launcher runs in turn with this one, over the
# same installation and services. Runs in a private D-Bus session with a Secret
# Service of its own (tests/support/with-session), where the account is remembered.
# KEEP_WORK=1 keeps the work folder (the launcher log among it).
# Goals: daily median <= 0.62 s with no run over 0.8 s (20 runs); first <= 0.45.
set -eu
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
MODE=${1:?usage: run_window_bench.sh daily|first [BUILD_DIR] [RUNS] [OTHER_BUILD_DIR]}
BUILD=$(cd "${2:-build/dev}" && pwd)
RUNS=${3:-$([ "$MODE" = daily ] && echo 20 || echo 5)}
OTHER=${4:+$(cd "$4" && pwd)}
TALVERO=$BUILD/bootstrapper/talvero
SERVICE=$BUILD/tools/storage_service/talvero-storage-service
PUBLISHER=$BUILD/tools/publisher/publisher
for f in "$TALVERO" "$SERVICE" "$PUBLISHER"; do
  [ -x "$f" ] || { echo "missing $f (build the dev preset first)" >&2; exit 2; }
done
[ -z "$OTHER" ] || [ -x "$OTHER/bootstrapper/talvero" ] ||
  { echo "missing the launcher under $OTHER" >&2; exit 2; }
for c in curl unzip sha256sum python3 Xvfb xdotool; do
  command -v $c >/dev/null || { echo "$c is not installed" >&2; exit 2; }
done

# The build's deployment values, as the window tests take them.
value() { sed -n "s/^$1:[A-Z]*=//p" "$BUILD/CMakeCache.txt"; }
BUCKET=$(value TALVERO_STORAGE_BUCKET)
[ -n "$BUCKET" ] || BUCKET="$(value TALVERO_PROJECT_ID).firebasestorage.app"

STATE=$(mktemp -d "${TMPDIR:-/tmp}/talvero-window-bench.XXXXXX")
cleanup() {
  "$ROOT/tests/support/identity_emulator/emulator" stop "$STATE" >/dev/null 2>&1 || true
  rm -rf "$STATE"
}
trap cleanup EXIT INT TERM
"$ROOT/tests/support/identity_emulator/emulator" start "$STATE" > /dev/null

"$ROOT/tests/support/with-session" python3 "$ROOT/bench/window/window_bench.py" "$MODE" \
  --runs "$RUNS" ${OTHER:+--other "$OTHER/bootstrapper/talvero"} \
  --talvero "$TALVERO" --publisher "$PUBLISHER" --storage-service "$SERVICE" \
  --emulator-url-file "$STATE/base_url" \
  --config-api-key "$(value TALVERO_FIREBASE_WEB_API_KEY)" \
  --config-identity-url "$(value TALVERO_IDENTITY_TOOLKIT_URL)" \
  --config-token-url "$(value TALVERO_SECURE_TOKEN_URL)" \
  --config-storage-url "$(value TALVERO_STORAGE_URL)" \
  --config-public-key "$(value TALVERO_PUBLIC_KEY_HEX)" \
  --config-bucket "$BUCKET" --config-project "$(value TALVERO_PROJECT_ID)" \
  --config-website "$(value TALVERO_WEBSITE_URL)"
