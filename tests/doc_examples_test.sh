#!/usr/bin/env bash
# Runs every vboard example of docs/vboard.md and the README as printed, for
# a few seconds each, from a folder of its own with the built vboard on PATH
# (as docs/vboard.md says to put it there). An example passes when it is
# still running at the end, or has ended with status 0, with nothing on
# standard error but the board's word that a loaded machine made it play
# late, and what it printed is what the docs print: its output
# depends on timing, so each of its lines must have the shape of a line of
# the docs' output blocks (the numbers aside), and an example that runs a
# monitor must have printed at least one.
set -uo pipefail

usage() { echo "usage: doc_examples_test.sh REPO BUILD_DIR"; }
if [[ $# -ne 2 ]]; then
    usage >&2
    exit 2
fi
repo=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
export PATH=$build/vboard:$PATH
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1

# The examples: the lines of the code blocks that start with the command
# (a shell's "$ " lines are typed inside vboard shell, which reads them from
# its terminal; interactive needs one too).
examples() {
    awk '/^```/ { block = !block; next } block && /^(build\/vboard\/)?vboard / { print }' \
        "$repo/docs/vboard.md" "$repo/README.md" |
        grep -v -e '^vboard interactive' -e '^vboard shell'
}

# Where the board cannot serve its GPIO line the examples cannot run: skip
# with the reason (board.gpio_line_available keeps the run red).
if ! why=$(vboard run --adc absent -- true 2>&1); then
    echo "skipped: no virtual GPIO line here: $why"
    exit 77
fi

# A line's shape: every number one N, blanks squeezed, none leading.
shape() { sed -E 's/[0-9]+(\.[0-9]+)?(e[+-][0-9]+)?/N/g; s/^ +//; s/ +/ /g'; }

# The shapes of the lines of the docs' output blocks (those opened with a
# bare ```).
awk '/^```/ { if (!block) out = ($0 == "```"); block = !block; next } block && out { print }' \
    "$repo/docs/vboard.md" "$repo/README.md" | shape | sort -u >"$work/shapes"

# A trace for the replay examples, recorded on a board as the docs do,
# while the other examples run.
(
    vboard run --adc sweep:period=2s -- vboard record --for 1.5s -o field.trace 2>/dev/null ||
        echo "could not record field.trace"
) &
recording=$!

# Every example at once, each for four seconds (the demo presses at 3 s),
# those that replay the trace from when it is recorded until the others
# end (their trace is over by then; the board holds its last values); then
# their results.
count=0
replays=()
run_example() {
    (
        timeout -s INT "$2" bash -c "$(cat "command.$1")" </dev/null >"out.$1" 2>"err.$1"
        echo $? >"status.$1"
    ) &
}
while IFS= read -r example; do
    command=${example%%  #*}
    command=${command%% # *}
    command=${command%"${command##*[![:space:]]}"}
    if [[ $command == *"/usr/bin/"* && ! -x /usr/bin/voltprobe ]]; then
        echo "skip: $command (needs the installed package)"
        continue
    fi
    # The record example runs on a board and would write over field.trace.
    [[ $command == "vboard record"* ]] && command="vboard run -- ${command/field.trace/recorded.trace}"
    [[ $command == build/vboard/vboard* ]] && command=${command#build/vboard/}
    count=$((count + 1))
    printf '%s\n' "$command" >"command.$count"
    if [[ $command == *field.trace* ]]; then
        replays+=("$count")
    else
        run_example "$count" 4
    fi
done < <(examples)
wait "$recording"
for i in "${replays[@]}"; do run_example "$i" 2.5; done
wait

# What the board says when the machine keeps it from its inputs' pace.
late='^vboard: the board is playing [0-9.]* s behind its inputs'"'"' times'
passed=0
failed=0
for ((i = 1; i <= count; i++)); do
    status=$(cat "status.$i")
    unknown=$(shape <"out.$i" | sort -u | comm -23 - shapes)
    wanted_lines=0
    [[ $(cat "command.$i") =~ voltprobe|presswatch|demo && $(cat "command.$i") != *"--adc absent"* ]] &&
        wanted_lines=1
    if [[ -n $unknown ]]; then
        echo "FAILED (printed what the docs do not): $(cat "command.$i")"
        while IFS= read -r line; do printf '    %s\n' "$line"; done <<<"$unknown"
        failed=$((failed + 1))
    elif [[ $(wc -l <"out.$i") -lt $wanted_lines ]]; then
        echo "FAILED (printed nothing): $(cat "command.$i")"
        failed=$((failed + 1))
    elif [[ $status -eq 0 || $status -eq 124 || $status -eq 130 ]] && ! grep -qv "$late" "err.$i"; then
        echo "ok: $(cat "command.$i")"
        passed=$((passed + 1))
    else
        echo "FAILED (status $status): $(cat "command.$i")"
        sed 's/^/    /' "err.$i"
        failed=$((failed + 1))
    fi
done
echo "doc examples: $passed passed, $failed failed"
[[ $failed -eq 0 && $passed -gt 5 ]]
