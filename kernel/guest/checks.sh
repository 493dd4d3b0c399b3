#!/bin/sh
# The checks of the real-kernel lane, run by the guest's /init with busybox:
# the tables of the sysfs GPIO interface's and the converter's behaviours,
# then presswatch and voltprobe on the kernel's own attributes. One line
# "ok - NAME" or "not ok - NAME: why" each. The lane reads the names of the
# checks from this file before the guest boots and fails on any that did not
# run: each check is one call of result with its name written out whole.
gpio=/sys/class/gpio
pin=
for file in /sys/kernel/debug/gpio-mockup/gpiochip*/30; do
    [ -e "$file" ] && pin=$file && break
done
converter=/lane/converter.sh
pressed="Button is pressed"

# The result of one check: its name, what was expected, what was seen.
result() {
    if [ "$2" = "$3" ]; then
        echo "ok - $1"
    else
        echo "not ok - $1: expected $2, saw $3"
    fi
}

# A conformance client's lines (file $2), named by its table's kind: each
# row's line, and before it a line for each step of the row that ran to its
# end, which the lane holds against the table's steps; the closing count is
# the lane's to make.
rows_of() {
    while IFS= read -r line; do
        case $line in
        "ok "*) echo "ok $1 ${line#ok }" ;;
        "not ok "*) echo "not ok $1 ${line#not ok }" ;;
        "step "*) echo "step $1 ${line#step }" ;;
        esac
    done <"$2"
}

lines_of() { grep -c "$1" "$2" 2>/dev/null || true; }

set_pin() { echo "$1" >"$pin"; }

# Line 30 exported, an input with the edge setting.
line_up() {
    [ -d $gpio/gpio30 ] || echo 30 >$gpio/export
    echo in >$gpio/gpio30/direction
    echo "$1" >$gpio/gpio30/edge
}

line_down() {
    [ -d $gpio/gpio30 ] && echo 30 >$gpio/unexport
    set_pin 0
}

presses() {
    i=0
    while [ $i -lt "$1" ]; do
        set_pin 1
        sleep 0.2
        set_pin 0
        sleep 0.2
        i=$((i + 1))
    done
}

start_presswatch() {
    /lane/presswatch >"/tmp/presswatch.$1" 2>&1 &
    watcher=$!
    sleep 0.5
}

stop_presswatch() {
    sleep 0.3
    kill "$watcher"
    wait "$watcher" 2>/dev/null
}

# presswatch's lines for three presses with the edge setting.
lines_with_edge() {
    line_up "$1"
    start_presswatch "$1"
    presses 3
    stop_presswatch
    line_down
    lines_of "$pressed" "/tmp/presswatch.$1"
}

if [ -n "$pin" ]; then
    /lane/gpio_conformance --pin "$pin" /lane/gpio_rows.txt >/tmp/gpio_conformance.out 2>&1
    status=$?
    rows_of table /tmp/gpio_conformance.out
    result "gpio_conformance ends with 0" 0 "$status"
    line_down

    result "presswatch, edge both: a line per press read at 1" 3 "$(lines_with_edge both)"
    result "presswatch, edge rising: a line per press read at 1" 3 "$(lines_with_edge rising)"
    result "presswatch, edge falling: a line per press read at 1" 0 "$(lines_with_edge falling)"

    set_pin 1
    line_up both
    start_presswatch held
    stop_presswatch
    result "presswatch: a line held at start reports once" 1 "$(lines_of "$pressed" /tmp/presswatch.held)"
    line_down

    start_presswatch early
    line_up both
    sleep 0.5
    presses 2
    stop_presswatch
    result "presswatch: started before the export" 2 "$(lines_of "$pressed" /tmp/presswatch.early)"
    line_down

    line_up both
    start_presswatch again
    presses 1
    echo 30 >$gpio/unexport
    sleep 0.5
    line_up both
    sleep 0.5
    presses 1
    stop_presswatch
    result "presswatch: unexported and exported again" 2 "$(lines_of "$pressed" /tmp/presswatch.again)"
    line_down

    result "presswatch: never prints poll() failed" 0 "$(cat /tmp/presswatch.* | grep -c 'poll() failed')"
else
    echo "lane: no gpio-mockup debugfs file for line 30: the GPIO checks cannot run"
fi

/lane/adc_conformance --set-converter $converter /lane/adc_rows.txt >/tmp/adc_conformance.out 2>&1
status=$?
rows_of converter /tmp/adc_conformance.out
result "adc_conformance ends with 0" 0 "$status"

# voltprobe's last line after a pass or two.
last_line() { tail -n 1 /tmp/voltprobe.out; }

# voltprobe's line a pass after the converter reads the count.
line_for_count() {
    $converter "$1"
    sleep 1.1
    last_line
}

# What voltprobe printed after its first $1 lines: "nothing", or its lines
# joined by "; ".
printed_since() {
    out=
    n=0
    while IFS= read -r line; do
        n=$((n + 1))
        [ $n -le "$1" ] || out="${out:+$out; }$line"
    done </tmp/voltprobe.out
    echo "${out:-nothing}"
}

$converter absent
/lane/voltprobe >/tmp/voltprobe.out 2>&1 &
sampler=$!
sleep 1.2
result "voltprobe: absent at start, no line" 0 "$(wc -l </tmp/voltprobe.out)"
result "voltprobe: the converter comes, a line for its count 73" "0.032 V" "$(line_for_count 73)"
result "voltprobe: count 0" "0 V" "$(line_for_count 0)"
result "voltprobe: count 1000" "0.44 V" "$(line_for_count 1000)"
result "voltprobe: count 2048" "0.9 V" "$(line_for_count 2048)"
result "voltprobe: count 4095" "1.8 V" "$(line_for_count 4095)"
result "voltprobe: count 4096" "1.8 V" "$(line_for_count 4096)"
$converter absent
sleep 0.7
before=$(wc -l </tmp/voltprobe.out)
sleep 1.5
result "voltprobe: no line while the converter is gone" nothing "$(printed_since "$before")"
result "voltprobe: the converter back, its line again" "0.032 V" "$(line_for_count 73)"
# The driver fails every read (EIO) with the device there: each such pass
# prints nothing, as a missing attribute's does.
$converter failing
sleep 0.7
before=$(wc -l </tmp/voltprobe.out)
sleep 1.5
result "voltprobe: no line while the converter's reads fail with EIO" nothing "$(printed_since "$before")"
result "voltprobe: the converter reads again, its line again" "0.044 V" "$(line_for_count 99)"
before=$(wc -l </tmp/voltprobe.out)
sleep 3
passes=$(($(wc -l </tmp/voltprobe.out) - before))
if [ $passes -ge 5 ] && [ $passes -le 7 ]; then passes=5-7; fi
result "voltprobe: one line per pass, about two a second" 5-7 "$passes"
kill $sampler
result "voltprobe: nothing on standard error or besides its lines" 0 "$(grep -vc ' V$' /tmp/voltprobe.out)"
