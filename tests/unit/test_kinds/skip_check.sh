#!/bin/bash
# Builds the probe project with the tests' CMake rules and checks CTest's verdict on each
# of its tests: a suite whose SetUpTestSuite failed must fail, not pass as skipped.
set -euo pipefail
src=$1 probe=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
gen=()
command -v ninja >/dev/null && gen=(-G Ninja)
cmake -S "$probe" -B "$work/b" "${gen[@]}" -DTALVERO_SOURCE="$src" >"$work/configure.log" 2>&1 ||
  { cat "$work/configure.log"; exit 1; }
cmake --build "$work/b" >"$work/build.log" 2>&1 || { cat "$work/build.log"; exit 1; }
ctest --test-dir "$work/b" >"$work/ctest.log" 2>&1 || true
cat "$work/ctest.log"
fail=0
expect() {  # test name, CTest's word for it
  if ! grep -Eq "Test +#[0-9]+: $1 \.*[* ]*$2" "$work/ctest.log"; then
    echo "expected $1 to be reported as $2" >&2
    fail=1
  fi
}
expect BrokenSetUp.NeverRuns Failed
expect SelfSkip.SaysWhy Skipped
expect Plain.Passes Passed
expect Plain.FailsThenSkips Failed
exit $fail
