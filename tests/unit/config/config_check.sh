#!/usr/bin/env bash
# Configures the deployment values alone with a table of settings: each malformed or
# missing one must stop the configure with a message naming it; the good ones must
# land in the generated header.
set -uo pipefail
src=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fails=0

key=AIzaSyTalveroLocalDevKey-00000000000000
pk=d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a
good=(-DTALVERO_PROJECT_ID=demo-talvero -DTALVERO_FIREBASE_WEB_API_KEY=$key
      -DTALVERO_WEBSITE_URL=https://talvero.example -DTALVERO_PUBLIC_KEY_HEX=$pk)

n=0
configure() {  # configure ARGS... ; output in $out, status in $rc
  n=$((n + 1))
  out=$(cmake -S "$src/tests/unit/config/project" -B "$work/b$n" -DTALVERO_SOURCE_DIR="$src" "$@" 2>&1)
  rc=$?
}

# name | the setting the message must name | arguments after the good ones (last wins)
refuse() {
  local want=$1; shift
  configure "${good[@]}" "$@"
  if [ "$rc" = 0 ]; then
    echo "FAIL: accepted $*"; fails=$((fails + 1))
  elif ! grep -q "$want" <<<"$out"; then
    echo "FAIL: refused $* without naming $want:"; echo "$out" | tail -5; fails=$((fails + 1))
  fi
}
refuse TALVERO_FIREBASE_WEB_API_KEY -DTALVERO_FIREBASE_WEB_API_KEY=
refuse TALVERO_FIREBASE_WEB_API_KEY -DTALVERO_FIREBASE_WEB_API_KEY=${key%?}
refuse TALVERO_FIREBASE_WEB_API_KEY -DTALVERO_FIREBASE_WEB_API_KEY=${key%?}!
refuse TALVERO_PUBLIC_KEY_HEX -DTALVERO_PUBLIC_KEY_HEX=
refuse TALVERO_PUBLIC_KEY_HEX -DTALVERO_PUBLIC_KEY_HEX=${pk%?}
refuse TALVERO_PUBLIC_KEY_HEX -DTALVERO_PUBLIC_KEY_HEX=${pk%?}g
refuse TALVERO_PROJECT_ID -DTALVERO_PROJECT_ID=
refuse TALVERO_WEBSITE_URL -DTALVERO_WEBSITE_URL=https://talvero.example/
refuse TALVERO_WEBSITE_URL -DTALVERO_WEBSITE_URL=talvero.example
refuse TALVERO_WEBSITE_URL -DTALVERO_WEBSITE_URL=http://talvero.example
refuse TALVERO_STORAGE_URL -DTALVERO_STORAGE_URL=http://storage.example
refuse TALVERO_STORAGE_URL -DTALVERO_STORAGE_URL=http://10.0.0.1:9199
refuse TALVERO_IDENTITY_TOOLKIT_URL -DTALVERO_IDENTITY_TOOLKIT_URL=ftp://127.0.0.1
refuse TALVERO_SECURE_TOKEN_URL -DTALVERO_SECURE_TOKEN_URL=https://securetoken.googleapis.com/

# Accepted: https anywhere, http on loopback with a port and a path; the header
# carries the values, the bucket derived from the project id.
configure "${good[@]}" -DTALVERO_STORAGE_URL=http://127.0.0.1:9199 \
  -DTALVERO_IDENTITY_TOOLKIT_URL=http://localhost:9099/identitytoolkit.googleapis.com \
  -DTALVERO_PUBLIC_KEY_HEX=$(tr a-f A-F <<<"$pk")
header="$work/b$n/talvero_config/include/talvero_config/talvero_config.h"
if [ "$rc" != 0 ]; then
  echo "FAIL: good settings refused:"; echo "$out" | tail -5; fails=$((fails + 1))
else
  for want in 'STORAGE_BUCKET = R"tv(demo-talvero.firebasestorage.app)tv"' \
              "FIREBASE_WEB_API_KEY = R\"tv($key)tv\"" \
              "PUBLIC_KEY_HEX = R\"tv($pk)tv\"" \
              'STORAGE_URL = R"tv(http://127.0.0.1:9199)tv"' \
              'STORAGE_PREFIX_BETA = "talvero-user-beta"'; do
    grep -qF "$want" "$header" || { echo "FAIL: header lacks $want"; fails=$((fails + 1)); }
  done
fi
[ "$fails" = 0 ] && echo "all configure cases behaved"
exit "$fails"
