#!/usr/bin/env bash
# Fuzzes the parsers of the board's inputs for a bounded time.
set -euo pipefail
# shellcheck source=scripts/common.sh
source "$(dirname "$0")/common.sh"

usage() {
    cat <<'USAGE'
usage: scripts/fuzz.sh [SECONDS] [--merge]

Builds the fuzz preset (clang's libFuzzer, AddressSanitizer and
UndefinedBehaviorSanitizer) and fuzzes the trace, signal and pattern
parsers for SECONDS (default 60), starting from fuzz/corpus/scenario and
the inputs of fuzz/crashes. An input that breaks a parser is left in
fuzz/crashes/ and the run fails: keep it there, as the test that feeds every
kept input (scenario.fuzz_inputs) then runs it in every build. With --merge
the new inputs that reach new code join fuzz/corpus/scenario.
USAGE
}

seconds=60
merge=false
for arg in "$@"; do
    case $arg in
    -h | --help)
        usage
        exit 0
        ;;
    --merge) merge=true ;;
    *[!0-9]* | '') usage_error "not a number of seconds: '$arg'" ;;
    *) seconds=$arg ;;
    esac
done

install_packages build fuzz
build_preset fuzz
cd "$repo_root"
fuzzer=$repo_root/build-fuzz/fuzz/scenario_fuzz
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/corpus" "$work/found"
# The fuzzer writes what it finds into the first folder, never into the
# repository's corpus.
status=0
"$fuzzer" -max_total_time="$seconds" -max_len=1024 -timeout=10 -rss_limit_mb=2048 \
    -dict=fuzz/scenario.dict -artifact_prefix="$work/found/" -print_final_stats=1 \
    "$work/corpus" fuzz/corpus/scenario fuzz/crashes 2>"$work/log" || status=$?
grep -E '^(stat::number_of_executed_units|stat::new_units_added|Done )' "$work/log" || true
if [[ $status -ne 0 ]]; then
    grep -E 'ERROR|runtime error|broken:' "$work/log" | head -5 >&2 || true
    for found in "$work"/found/*; do
        [[ -e $found ]] || continue
        cp "$found" fuzz/crashes/
        echo "fuzz: kept fuzz/crashes/$(basename "$found")" >&2
    done
    echo "fuzz: 0 passed, 1 failed"
    exit 1
fi
if $merge; then
    "$fuzzer" -merge=1 fuzz/corpus/scenario "$work/corpus" 2>/dev/null
fi
echo "fuzz: 1 passed, 0 failed"
