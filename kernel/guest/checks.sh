#!/bin/sh
# The checks of the real-kernel lane, run by the guest's /init with busybox:
# the table of the sysfs GPIO interface's behaviours, then presswatch and
# voltprobe on the kernel's own attributes. One line "ok - NAME" or
# "not ok - NAME: why" each.
gpio=/sys/class/gpio
pin=
for file in /sys/kernel/debug/gpio-mockup/gpiochip*/30; do
    [ -e "$file" ] && pin=$file && break
done
dummy=/sys/kernel/config/iio/devices/dummy/lane
adc=/sys/bus/iio/devices/iio:device0/in_voltage0_raw
pressed="Button is pressed"

# The result of one check: its name, what was expected, what was seen.
result() {
    if [ "$2" = "$3" ]; then
        echo "ok - $1"
    else
        echo "not ok - $1: expected $2, saw $3"
    fi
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

if [ -z "$pin" ]; then
    echo "not ok - the simulated GPIO chip: no gpio-mockup debugfs file for line 30"
else
    /lane/gpio_conformance --pin "$pin" /lane/gpio_rows.txt | grep -v ' passed, '
    line_down

    for edge in both rising falling; do
        line_up $edge
        start_presswatch $edge
        presses 3
        stop_presswatch
        case $edge in
        falling) want=0 ;;
        *) want=3 ;;
        esac
        result "presswatch, edge $edge: a line per press read at 1" $want "$(lines_of "$pressed" /tmp/presswatch.$edge)"
        line_down
    done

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
fi

# voltprobe's last line after a pass or two.
last_line() { tail -n 1 /tmp/voltprobe.out; }

/lane/voltprobe >/tmp/voltprobe.out 2>&1 &
sampler=$!
sleep 1.2
result "voltprobe: absent at start, no line" 0 "$(wc -l </tmp/voltprobe.out)"
mkdir "$dummy"
sleep 1.2
result "voltprobe: the converter comes, a line for its count 73" "0.032 V" "$(last_line)"
if [ -e "$adc" ]; then
    for pair in "0:0 V" "1000:0.44 V" "2048:0.9 V" "4095:1.8 V" "4096:1.8 V"; do
        echo "${pair%%:*}" >"$adc"
        sleep 1.1
        result "voltprobe: count ${pair%%:*}" "${pair#*:}" "$(last_line)"
    done
    rmdir "$dummy"
    sleep 0.7
    before=$(wc -l </tmp/voltprobe.out)
    sleep 1.5
    result "voltprobe: no line while the converter is gone" "$before" "$(wc -l </tmp/voltprobe.out)"
    mkdir "$dummy"
    sleep 1.2
    result "voltprobe: the converter back, its line again" "0.032 V" "$(last_line)"
    before=$(wc -l </tmp/voltprobe.out)
    sleep 3
    passes=$(($(wc -l </tmp/voltprobe.out) - before))
    if [ $passes -ge 5 ] && [ $passes -le 7 ]; then passes=5-7; fi
    result "voltprobe: one line per pass, about two a second" 5-7 "$passes"
fi
kill $sampler
result "voltprobe: nothing on standard error or besides its lines" 0 "$(grep -vc ' V$' /tmp/voltprobe.out)"
