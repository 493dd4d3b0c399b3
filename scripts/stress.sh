#!/usr/bin/env bash
# Runs a suite again and again on a machine kept busy, as a shared CI
# runner is: a suite that fails here for load, and not for a fault, is a
# suite to mend.
set -euo pipefail
# shellcheck source=scripts/common.sh
source "$(dirname "$0")/common.sh"

usage() {
    cat <<'USAGE'
usage: scripts/stress.sh [-n RUNS] [-l LOADERS] SUITE

Builds SUITE once, then runs it RUNS times (20) while LOADERS busy
processes (twice the core count) keep every core loaded; prints each run's
result and, at the end, the count of failures. The busy processes start and
end with the script, however it ends. A failed run's output is kept, and
its path printed.

SUITE: a preset of scripts/test.sh (ci, dev, tsan, arm, arm64), or desk:
       the suites CI runs one after another, each run once a round.

Exit status: 0 when every run passed, 1 when one failed, 2 on bad usage.
USAGE
}

runs=20
loaders=$((2 * $(nproc)))
while [[ $# -gt 0 ]]; do
    case $1 in
    -h | --help)
        usage
        exit 0
        ;;
    -n | -l)
        [[ $# -ge 2 && $2 =~ ^[0-9]+$ && $((10#$2)) -gt 0 ]] || usage_error "$1 takes a count above 0"
        if [[ $1 == -n ]]; then runs=$((10#$2)); else loaders=$((10#$2)); fi
        shift 2
        ;;
    -*) usage_error "unknown option '$1'" ;;
    *) break ;;
    esac
done
[[ $# -eq 1 ]] || usage_error "one SUITE"
case $1 in
desk) read -ra presets <<<"$(desk_presets)" ;;
ci | dev | tsan | arm | arm64) presets=("$1") ;;
*) usage_error "unknown suite '$1'" ;;
esac

logs=$(mktemp -d)
busy=()
suite=''
# The busy processes and the suite running, each in a session of its own,
# end with the script.
# shellcheck disable=SC2317 # called by the trap
stop_load() {
    local pid
    for pid in "${busy[@]}"; do
        kill -KILL -- "-$pid" 2>/dev/null || true
    done
    busy=()
}
# shellcheck disable=SC2317 # called by the trap
end() {
    stop_load
    if [[ -n $suite ]]; then
        # A suite ends its boards on TERM; one that has not within 30 s is
        # killed.
        kill -TERM -- "-$suite" 2>/dev/null || true
        local waited
        for ((waited = 0; waited < 300; waited++)); do
            kill -0 "$suite" 2>/dev/null || break
            sleep 0.1
        done
        kill -KILL -- "-$suite" 2>/dev/null || true
        wait "$suite" 2>/dev/null || true
    fi
    find "$logs" -name 'run-*.ok' -delete
    rmdir "$logs" 2>/dev/null || true
}
trap end EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

# The builds first, on a quiet machine, so that the runs only test: an ARM
# suite is the ci build's, run against the ARM programs.
# In the background, as the suites below, so that a signal ends it at once.
for preset in "${presets[@]}"; do
    case $preset in
    arm | arm64) setsid bash -c "source scripts/common.sh && install_packages build test arm &&
        build_preset ci && build_preset $preset" ;;
    *) setsid bash -c "source scripts/common.sh && install_packages build test &&
        build_preset $preset" ;;
    esac >"$logs/build" 2>&1 &
    suite=$!
    wait "$suite" || {
        suite=''
        cat "$logs/build" >&2
        echo "stress.sh: the $preset build failed" >&2
        exit 1
    }
    suite=''
done
rm -f "$logs/build"

# Each spins, and ends by itself once this script is gone, however it went
# (even by SIGKILL, which no trap sees).
for ((i = 0; i < loaders; i++)); do
    # shellcheck disable=SC2016 # the busy shell expands $1
    setsid bash -c 'while kill -0 "$1" 2>/dev/null; do for ((n = 0; n < 100000; n++)); do :; done; done' \
        busy "$$" &
    busy+=($!)
    disown "$!"
done
echo "$loaders busy processes on $(nproc) cores; ${runs} runs of ${presets[*]}"

failures=0
for ((run = 1; run <= runs; run++)); do
    log=$logs/run-$run
    started=$(date +%s)
    status=0
    closing=()
    for preset in "${presets[@]}"; do
        # In the background, so that a signal to this script is handled at
        # once and ends the suite too.
        setsid scripts/test.sh "$preset" >>"$log" 2>&1 &
        suite=$!
        wait "$suite" || status=1
        suite=
        closing+=("$(tail -n 1 "$log")")
    done
    seconds=$(($(date +%s) - started))
    if [[ $status -eq 0 ]]; then
        mv "$log" "$log.ok"
        echo "run $run: passed in $seconds s ($(IFS=';' && echo "${closing[*]}"))"
    else
        failures=$((failures + 1))
        echo "run $run: FAILED in $seconds s ($(IFS=';' && echo "${closing[*]}")); output in $log"
    fi
done
echo "$runs runs, $failures failed; load average at the end $(cut -d' ' -f1-3 /proc/loadavg)"
stop_load
[[ $failures -eq 0 ]]
