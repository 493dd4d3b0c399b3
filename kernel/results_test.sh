#!/usr/bin/env bash
# The lane's judgement on its own, without a guest: the checks a script
# declares, the rows and steps a table's file holds, a console read as text
# and held against them (kernel/results.sh, kernel/boot.sh), and a guest's
# life: bounded by its progress, and a boot taken as done only when it
# finished. Each case prints "ok - NAME" or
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

# The steps of a table's rows, as the judge reads them from the file.
printf '%s\n' "# a comment | with; steps" "first | export;  write  edge both ok ;; open a" "" \
    "	second	|repeat 2; pin 1; wait a pri" "third | pin 0; repeat 0; pin 1" >"$scratch/steps.txt"
check "a table's steps are read from its file, blanks trimmed, repeats expanded round by round" \
    "step k 1.1 - export
step k 1.2 - write edge both ok
step k 1.3 - open a
step k 2.1 - repeat 2
step k 2.2 round 1 - pin 1
step k 2.3 round 1 - wait a pri
step k 2.2 round 2 - pin 1
step k 2.3 round 2 - wait a pri
step k 3.1 - pin 0
step k 3.2 - repeat 0" "$(table_steps k "$scratch/steps.txt")"
table_steps k "$scratch/bad.txt" >/dev/null 2>"$scratch/err"
check "a table line without a bar stops the lane's reading of steps, naming its line" "1 yes" \
    "$? $(grep -q "bad.txt:2: a row without a bar" "$scratch/err" && echo yes)"

# A client's step lines held against them: steps_judged on a console's
# check lines, the reported steps (file $1) the client printed.
table_steps k "$scratch/steps.txt" >"$scratch/steps.expected"
reported() { sed -n -e 's/$/: seen/' -e '/^step k 1\./p' -e '/^step k 2\./p' "$scratch/steps.expected"; }
rows_ran() { printf '%s\n' "ok k 1 - first" "ok k 2 - second" "ok - voltprobe: count 0"; }
steps_of() { steps_judged "$scratch/steps.expected" "$1" <(rows_ran); }
reported >"$scratch/reported"
check "rows whose every step reported, in order, each with what it saw, pass as they are" \
    "$(rows_ran)" "$(steps_of "$scratch/reported")"
reported | grep -v '^step k 2.2 round 2 ' >"$scratch/reported"
check "a round of a repeat that did not run fails its row, naming the step and round" \
    "ok k 1 - first
not ok k 2 - second: round 2, step 2 'pin 1' did not report (round 2, step 3 'wait a pri' reported in its place)
ok - voltprobe: count 0" "$(steps_of "$scratch/reported")"
reported | grep -v ' round 2 ' >"$scratch/reported"
check "a repeat that returned early fails its row, naming the first step of the round left out" \
    "not ok k 2 - second: round 2, step 2 'pin 1' did not report" \
    "$(steps_of "$scratch/reported" | grep ' 2 - ')"
reported | grep -v '^step k 1\.3 ' >"$scratch/reported"
check "a step that did not report fails its row, naming it" \
    "not ok k 1 - first: step 3 'open a' did not report" "$(steps_of "$scratch/reported" | grep ' 1 - ')"
reported | sed 's/^\(step k 1\.2 - .*\): seen$/\1:/' >"$scratch/reported"
check "a step that reported nothing it saw fails its row" \
    "not ok k 1 - first: step 2 'write edge both ok' reported nothing it saw" \
    "$(steps_of "$scratch/reported" | grep ' 1 - ')"
reported | sed -e '1{h;d}' -e '2{p;x}' >"$scratch/reported"
check "steps out of order fail their row" \
    "not ok k 1 - first: step 1 'export' did not report (step 2 'write edge both ok' reported in its place)" \
    "$(steps_of "$scratch/reported" | grep ' 1 - ')"
{
    reported
    echo "step k 1.4 - close a: closed"
} >"$scratch/reported"
check "a step reported that the row does not hold fails the row" \
    "not ok k 1 - first: step 4 'close a' reported, which the row does not hold" \
    "$(steps_of "$scratch/reported" | grep ' 1 - ')"
: >"$scratch/reported"
printf '%s\n' "not ok k 1 - first: step 1 'export': expected ok, saw EBUSY" "ok k 2 - second # skip: no user" \
    "ok j 1 - another table" >"$scratch/rows"
check "a failed row keeps its why; skipped rows and rows of another table pass as they are" \
    "$(cat "$scratch/rows")" "$(steps_judged "$scratch/steps.expected" "$scratch/reported" "$scratch/rows")"

# A guest's life, bounded by its progress: a stand-in for the emulator.
say() { echo "lane: $*" >>"$scratch/said"; }
watch_every=0.05
(for i in 1 2 3; do echo "line $i"; sleep 0.1; done) >"$scratch/console" &
watch_console $! "$scratch/console" 1000 5000
check "a guest that ends by itself has ended" ended "$watched"
# Five lines half a second apart, 2 s in all, longer than the quiet bound of
# a second: the guest is ended only once it is quiet, so its console holds
# every line by then.
(for i in 1 2 3 4 5; do echo "line $i"; sleep 0.5; done; exec sleep 60) >"$scratch/console" &
pid=$!
watch_console $pid "$scratch/console" 1000 10000
check "a guest that goes on printing for longer than the quiet bound goes on; quiet for it, it is ended" \
    "quiet 5 no" "$watched $(wc -l <"$scratch/console") $(running $pid && echo yes || echo no)"
(while :; do echo more; sleep 0.05; done) >"$scratch/console" &
pid=$!
watch_console $pid "$scratch/console" 1000 2000
check "a guest that prints on without end is ended at the cap" "cap no" \
    "$watched $(running $pid && echo yes || echo no)"

# Whether a boot finished, and the boots of one disk.
printf '%s\n' "lane: kernel 6" "  lane: checks end" >"$scratch/first.txt"
boot_end=ended boot_for=40 quiet_bound=180
check "a boot that ended by itself after its last line finished" "ok - b" \
    "$(boot_finished b "lane: kernel" "$scratch/first.txt")"
check "one that ended before its last line (only at a line's start) did not" \
    "not ok - b: it ended after 40 s without 'lane: checks end'
1" "$(boot_finished b "lane: checks end" "$scratch/first.txt"; echo $?)"
boot_end=quiet boot_for=300
check "one ended for its silence did not, whatever its console shows" \
    "not ok - b: its console showed nothing new for 180 s, and it was ended after 300 s, before 'lane: kernel'" \
    "$(boot_finished b "lane: kernel" "$scratch/first.txt")"
boot_end=cap boot_for=1260
check "one ended at its cap did not" \
    "not ok - b: it still ran after 1260 s, the bound on its life, and was ended before it finished" \
    "$(boot_finished b "lane: kernel" "$scratch/first.txt")"

# A stand-in for a boot of the disk: boot N's console ends with its last
# line unless N is in $unfinished; one in $quiet is ended for its silence.
fake_boot() {
    echo "$1" >>"$scratch/booted"
    boot_console=$scratch/console-$1.txt
    boot_end=ended boot_for=10
    [[ " $quiet " == *" $1 "* ]] && boot_end=quiet
    if [[ " $unfinished " == *" $1 "* ]]; then
        echo "lane: installing" >"$boot_console"
    elif [[ $1 -lt 3 ]]; then
        echo "lane: rebooting" >"$boot_console"
    else
        echo "lane: checks end" >"$boot_console"
    fi
}
boots_of() {
    : >"$scratch/booted"
    : >"$scratch/said"
    ran=$scratch/ran
    : >"$ran"
    disk_boots 3 fake_boot
    echo "status $? booted $(paste -sd' ' "$scratch/booted")"
    cat "$ran" "$scratch/said"
}
unfinished="" quiet=""
check "a disk's boots all finish" "status 0 booted 1 2 3
ok - boot 1 of 3 finished
ok - boot 2 of 3 finished
ok - boot 3 of 3 finished" "$(boots_of)"
unfinished="" quiet=1
check "a first boot ended for its silence is the last: the install is never run again" \
    "status 1 booted 1
not ok - boot 1 of 3 finished: its console showed nothing new for 180 s, and it was ended after 10 s, before 'lane: rebooting'
lane: boot 1 of 3 did not finish: boot 2 is not started, so that nothing of boot 1 is run again on its disk" \
    "$(boots_of)"
unfinished=2 quiet=""
check "a boot that ended before its last line is the last" \
    "status 1 booted 1 2
ok - boot 1 of 3 finished
not ok - boot 2 of 3 finished: it ended after 10 s without 'lane: rebooting'
lane: boot 2 of 3 did not finish: boot 3 is not started, so that nothing of boot 2 is run again on its disk" \
    "$(boots_of)"
printf '%s\n' "- boot 1 of 3 finished" "- boot 2 of 3 finished" "- boot 3 of 3 finished" "- a check of boot 3" \
    >"$scratch/expected"
unfinished=2 quiet=""
boots_of >/dev/null
check "the checks of the boots not started fail as not run" \
    "ok g - boot 1 of 3 finished
not ok g - boot 2 of 3 finished: it ended after 10 s without 'lane: rebooting'
not ok g - boot 3 of 3 finished: did not run
not ok g - a check of boot 3: did not run
g: 1 passed, 3 failed" "$(judge g "$scratch/expected" "$ran")"

# A row that a kernel answers otherwise: its answer under it, taken on that
# kernel alone; an answer under no row, or a second one, stops the lane.
cat >"$scratch/kernels_rows.txt" <<'ROWS'
# a table
first | export; wait a none
# on 7.2: export; wait a pri
second | pin 1
ROWS
check "a kernel's answer replaces its row on that kernel" "# a table
first | export; wait a pri
second | pin 1" "$(kernel_table "$scratch/kernels_rows.txt" 7.2 table 2>"$scratch/said")"
check "the lane says which row that kernel answered" "lane: table 1 answered as 7.2 answers it" \
    "$(cat "$scratch/said")"
check "another kernel runs the row as it stands" "# a table
first | export; wait a none
second | pin 1" "$(kernel_table "$scratch/kernels_rows.txt" 6.12 table 2>/dev/null)"
printf '%s\n' "# on 7.2: export" "first | export" >"$scratch/orphan_rows.txt"
kernel_table "$scratch/orphan_rows.txt" 7.2 table >/dev/null 2>&1
check "an answer under no row stops the lane" 1 $?
printf '%s\n' "first | export" "# on 7.2: export" "# on 7.2: pin 1" >"$scratch/twice_rows.txt"
kernel_table "$scratch/twice_rows.txt" 6.1 table >/dev/null 2>&1
check "a second answer of one kernel stops the lane" 1 $?

echo "$passed passed, $failed failed"
[[ $failed -eq 0 ]]
