#!/usr/bin/env bash
# scripts/test.sh itself, with stand-ins for cmake, ctest and dpkg-query on
# PATH that play a build and a run of four tests: its closing line tells a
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
# Four tests as ctest reports them: the two skipped ones count among the
# passed in ctest's summary and are named in its list of tests not run; one
# skipped by GoogleTest's marker, one by its SKIP_RETURN_CODE, each with its
# reason in LastTest.log as it printed it. THIRD names the third test's
# result.
cat >"$scratch/bin/ctest" <<'STUB'
#!/bin/sh
mkdir -p build/Testing/Temporary
cat >build/Testing/Temporary/LastTest.log <<LOG
2/4 Test: suite.skips
Output:
----------------------------------------------------------
suite.cpp:10: Skipped
no line to serve here

[  SKIPPED ] suite.skips (0 ms)
<end of output>
4/4 Test: shell.skips
Output:
----------------------------------------------------------
checking the tools
SKIPPED: haproxy is not installed
<end of output>
LOG
echo "1/4 Test #1: suite.passes ...   Passed    0.01 sec"
echo "2/4 Test #2: suite.skips ...***Skipped   0.01 sec"
echo "4/4 Test #4: shell.skips ...***Skipped   0.01 sec"
if [ "$THIRD" = fails ]; then
    echo "3/4 Test #3: suite.third ...***Failed    0.01 sec"
    echo
    echo "75% tests passed, 1 tests failed out of 4"
    printf '\nThe following tests did not run:\n\t  2 - suite.skips (Skipped)\n\t  4 - shell.skips (Skipped)\n'
    exit 8
fi
echo "3/4 Test #3: suite.third ...   Passed    0.01 sec"
echo
echo "100% tests passed, 0 tests failed out of 4"
printf '\nThe following tests did not run:\n\t  2 - suite.skips (Skipped)\n\t  4 - shell.skips (Skipped)\n'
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
    if [[ $build_fails == "" ]]; then
        grep -qx '  suite.skips: no line to serve here' <<<"$out" ||
            why+=("expected GoogleTest's skip listed with its reason")
        grep -qx '  shell.skips: haproxy is not installed' <<<"$out" ||
            why+=("expected the skip by its return code listed with its reason")
    fi
    if [[ ${#why[@]} -eq 0 ]]; then
        echo "ok - $name"
        passed=$((passed + 1))
    else
        printf 'not ok - %s: %s; the output:\n  | %s\n' "$name" "${why[*]}" "${out//$'\n'/$'\n'  | }"
        failed=$((failed + 1))
    fi
}

check "a pass, a failure and two skips: each counted, and the run fails" fails "" \
    "default: 1 passed, 1 failed, 2 skipped" no
check "two passes and two skips: a skip is no pass, and the run passes" passes "" \
    "default: 2 passed, 0 failed, 2 skipped" yes
check "a build that fails fails the run" passes yes "default: 0 passed, 1 failed, 0 skipped" no

echo "$passed passed, $failed failed"
[[ $failed -eq 0 ]]
