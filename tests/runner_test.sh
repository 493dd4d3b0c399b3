#!/usr/bin/env bash
# scripts/test.sh itself, with stand-ins for cmake, ctest and dpkg-query on
# PATH that play a build and a run of three tests: its closing line tells a
# skipped test from a passed one, its status keeps ctest's failure, and a
# build that fails fails the run. The script is run from a copy of scripts/,
# so that the stand-ins' files land in a folder of the test's own.
set -uo pipefail
repo=${1:?usage: runner_test.sh REPOSITORY}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/repo/scripts" "$scratch/bin"
cp "$repo/scripts/test.sh" "$repo/scripts/common.sh" "$scratch/repo/scripts/"

# Every package is installed; cmake builds, unless BUILD_FAILS is set.
cat >"$scratch/bin/dpkg-query" <<'STUB'
#!/bin/sh
printf 'install ok installed'
STUB
cat >"$scratch/bin/cmake" <<'STUB'
#!/bin/sh
[ -z "$BUILD_FAILS" ] || { echo "stand-in cmake: the build failed" >&2; exit 1; }
STUB
# Three tests as ctest reports them: the skipped one counts among the passed
# in ctest's summary, and its reason is in LastTest.log, as GoogleTest's
# skip writes it. RESULTS names the third test's result.
cat >"$scratch/bin/ctest" <<'STUB'
#!/bin/sh
mkdir -p build/Testing/Temporary
cat >build/Testing/Temporary/LastTest.log <<LOG
2/3 Test: suite.skips
Output:
----------------------------------------------------------
suite.cpp:10: Skipped
no line to serve here

[  SKIPPED ] suite.skips (0 ms)
LOG
echo "1/3 Test #1: suite.passes ...   Passed    0.01 sec"
echo "2/3 Test #2: suite.skips ...***Skipped   0.01 sec"
if [ "$THIRD" = fails ]; then
    echo "3/3 Test #3: suite.third ...***Failed    0.01 sec"
    echo
    echo "67% tests passed, 1 tests failed out of 3"
    exit 8
fi
echo "3/3 Test #3: suite.third ...   Passed    0.01 sec"
echo
echo "100% tests passed, 0 tests failed out of 3"
STUB
chmod 755 "$scratch"/bin/*

passed=0
failed=0
# A case: its name, the stand-ins' settings, the closing line and whether
# the status is 0.
check() {
    local name=$1 third=$2 build_fails=$3 line=$4 zero=$5 out status
    out=$(cd "$scratch" && PATH="$scratch/bin:$PATH" THIRD=$third BUILD_FAILS=$build_fails \
        bash repo/scripts/test.sh default 2>&1)
    status=$?
    local why=()
    [[ $(tail -n 1 <<<"$out") == "$line" ]] || why+=("expected the closing line '$line'")
    local zero_seen=no
    [[ $status -eq 0 ]] && zero_seen=yes
    [[ $zero_seen == "$zero" ]] || why+=("expected status 0: $zero, saw $status")
    if [[ $build_fails == "" ]] && ! grep -qx '  suite.skips: no line to serve here' <<<"$out"; then
        why+=("expected the skip listed with its reason")
    fi
    if [[ ${#why[@]} -eq 0 ]]; then
        echo "ok - $name"
        passed=$((passed + 1))
    else
        printf 'not ok - %s: %s; the output:\n  | %s\n' "$name" "${why[*]}" "${out//$'\n'/$'\n'  | }"
        failed=$((failed + 1))
    fi
}

check "a pass, a failure and a skip: each counted, and the run fails" fails "" \
    "default: 1 passed, 1 failed, 1 skipped" no
check "two passes and a skip: the skip is no pass, and the run passes" passes "" \
    "default: 2 passed, 0 failed, 1 skipped" yes
check "a build that fails fails the run" passes yes "default: 0 passed, 1 failed, 0 skipped" no

echo "$passed passed, $failed failed"
[[ $failed -eq 0 ]]
