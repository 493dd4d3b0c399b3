#!/usr/bin/env bash
# The lane's judgement on its own, without a guest: the checks a script
# declares, and a console read as text and held against them
# (kernel/results.sh, kernel/boot.sh). Each case prints "ok - NAME" or
# "not ok - NAME: why"; the last line counts them.
set -uo pipefail
# shellcheck source=kernel/results.sh
source "$(dirname "$0")/results.sh"
# shellcheck source=kernel/boot.sh
source "$(dirname "$0")/boot.sh"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
passed=0
failed=0

check() {
    if [[ $2 == "$3" ]]; then
        echo "ok - $1"
        passed=$((passed + 1))
    else
        printf 'not ok - %s: expected\n%s\nsaw\n%s\n' "$1" "$2" "$3"
        failed=$((failed + 1))
    fi
}

cat >"$scratch/checks.sh" <<'SCRIPT'
result "voltprobe: count 0" "0 V" "$(line_for_count 0)"
    result 'presswatch.service'"'"'s exposure' yes "$(x)"
result "presswatch.service's exposure is at most 1.0" yes "$(y)"
# result "a comment names no check" 1 1
SCRIPT
check "names are read from result calls, whatever their quotes, comments left out" \
    "- voltprobe: count 0
- presswatch.service
- presswatch.service's exposure is at most 1.0" "$(declared_checks "$scratch/checks.sh")"

# shellcheck disable=SC2016 # the name is meant to hold a variable
echo 'result "presswatch, edge $edge: a line" 3 "$n"' >"$scratch/built.sh"
declared_checks "$scratch/built.sh" >/dev/null 2>"$scratch/err"
check "a name built from a variable stops the lane, naming its file" "1 yes" \
    "$? $(grep -q "built.sh: a check's name holds a variable" "$scratch/err" && echo yes)"

printf '%s\n' "# a comment | with a bar" "" "first row | export; wait a pri" "  # indented comment" \
    "	second row	 |export" >"$scratch/rows.txt"
check "a table's rows are read from its file, numbered as its client numbers them" \
    "table 1 - first row
table 2 - second row" "$(table_rows table "$scratch/rows.txt")"
printf '%s\n' "row | export" "no bar here" >"$scratch/bad.txt"
table_rows table "$scratch/bad.txt" >/dev/null 2>"$scratch/err"
check "a table line without a bar stops the lane, naming its line" "1 yes" \
    "$? $(grep -q "bad.txt:2: a row without a bar" "$scratch/err" && echo yes)"

table_rows table "$scratch/rows.txt" >"$scratch/rows"
printf '%s\n' "1 - first row" "2 - second row" >"$scratch/listing"
check "a client that lists every row of its table passes" \
    "ok - client lists every row of its table" \
    "$(listed_rows_check client "$scratch/rows" "$scratch/listing" table)"
: >"$scratch/listing"
check "a client that lists no row fails, naming each row it left out" \
    "not ok - client lists every row of its table: it leaves out 1 - first row;2 - second row" \
    "$(listed_rows_check client "$scratch/rows" "$scratch/listing" table)"
printf '%s\n' "1 - first row" "2 - second row" "3 - a third" >"$scratch/listing"
check "a client that lists a row its table lacks fails, naming it" \
    "not ok - client lists every row of its table: it lists rows the table lacks: 3 - a third" \
    "$(listed_rows_check client "$scratch/rows" "$scratch/listing" table)"

printf '%s\n' "table 1 - a" "table 2 - b" "- voltprobe: count 0" "- twice" "- twice" >"$scratch/expected"

printf '%s\n' "ok table 1 - a" "ok table 2 - b" "ok - voltprobe: count 0" "ok - twice" "ok - twice" >"$scratch/ran"
check "all declared checks passed" "ok g table 1 - a
ok g table 2 - b
ok g - voltprobe: count 0
ok g - twice
ok g - twice
g: 5 passed, 0 failed
0" "$(judge g "$scratch/expected" "$scratch/ran"; echo $?)"

printf '%s\n' "ok - voltprobe: count 0" "ok - twice" >"$scratch/ran"
check "a client that ran no row, and a check run once of twice, fail by name" \
    "ok g - voltprobe: count 0
ok g - twice
not ok g table 1 - a: did not run
not ok g table 2 - b: did not run
not ok g - twice: did not run
g: 2 passed, 3 failed
1" "$(judge g "$scratch/expected" "$scratch/ran"; echo $?)"

printf '%s\n' "ok table 1 - a" "not ok table 2 - b: step 1 'x': expected 1, saw 2" \
    "not ok - voltprobe: count 0: expected 0 V, saw 1 V" "ok - twice" "ok - twice" "ok - twice" \
    "ok - something new" >"$scratch/ran"
check "failures keep their why; a check ran too often or declared nowhere fails" \
    "ok g table 1 - a
not ok g table 2 - b: step 1 'x': expected 1, saw 2
not ok g - voltprobe: count 0: expected 0 V, saw 1 V
ok g - twice
ok g - twice
not ok g - twice: ran more often than declared
not ok g - something new: ran, but no check script or table declares it
g: 3 passed, 4 failed
1" "$(judge g "$scratch/expected" "$scratch/ran"; echo $?)"

printf '\033c\033[?7l\033[2Jlane: kernel 6.1.0-59-amd64 on x86_64\r\nok - a\r\n' >"$scratch/console"
check "a console's escape sequences and carriage returns go" "lane: kernel 6.1.0-59-amd64 on x86_64
ok - a" "$(console_text "$scratch/console")"
printf '%s\n' "[   41.203117] checks.sh[512]: ok - presswatch.service is active" \
    "[   41.3] checks.sh[512]: lane: rebooting" "[   41.4] simulators.sh[77]: ok - not a check" >"$scratch/console"
check "the checks unit's lines read as the checks wrote them, no other unit's" \
    "ok - presswatch.service is active
lane: rebooting
[   41.4] simulators.sh[77]: ok - not a check" "$(console_text "$scratch/console")"

printf '%s\n' "lane: kernel 6" "  lane: checks end" >"$scratch/first.txt"
printf '%s\n' "lane: checks end, said late" >"$scratch/second.txt"
check "a console line the guest must reach passes in any boot's console, only at a line's start" \
    "ok - end
not ok - end: no boot shows it" \
    "$(console_shows end "lane: checks end" "no boot shows it" "$scratch"/{first,second}.txt
    console_shows end "lane: checks end" "no boot shows it" "$scratch/first.txt")"

echo "$passed passed, $failed failed"
[[ $failed -eq 0 ]]
