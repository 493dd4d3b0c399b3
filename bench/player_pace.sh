#!/usr/bin/env bash
# How much of a fine button pattern the board plays in a 3 s run while N
# presswatch instances wait on the line: the time of the last event in the
# run's log, which is 3 s (and the run's start-up) when the board keeps the
# pace. Prints "WAITERS PLAYED" for each N.
#   bench/player_pace.sh BUILD_DIR [EVERY HOLD [N...]]
#   bench/player_pace.sh build 20us 10us 0 1 5 10 20
set -euo pipefail

if [[ $# -lt 1 ]]; then
    echo "usage: player_pace.sh BUILD_DIR [EVERY HOLD [N...]]" >&2
    exit 2
fi
build=$(cd "$1" && pwd)
every=${2:-100us}
hold=${3:-50us}
shift $(($# < 3 ? $# : 3))
counts=("$@")
[[ ${#counts[@]} -gt 0 ]] || counts=(0 1 5 10 20)
log=$(mktemp)
trap 'rm -f "$log"' EXIT

for n in "${counts[@]}"; do
    # shellcheck disable=SC2016 # expanded by the shell on the board
    "$build/vboard/vboard" run --adc absent --button "periodic:every=$every,hold=$hold" \
        --log "$log" -- sh -c '
i=0
while [ "$i" -lt "$1" ]; do "$2" >/dev/null & i=$((i + 1)); done
sleep 3
kill $(jobs -p) 2>/dev/null
true' sh "$n" "$build/presswatch/presswatch"
    echo "$n $(tail -1 "$log" | cut -d' ' -f1)"
done
