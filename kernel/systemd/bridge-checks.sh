#!/bin/bash
# The checks of the systemd lane's bridge guest: the button's line served to
# presswatch from the GPIO character device (GPIO_INTERFACE=chardev) by
# monitors-board-bridge, on a chip at a dynamic base (gpio-mockup-A, there
# at boot). One boot: the package installed, the settings named, presses
# slow and fast, a bouncing button debounced, the chip's driver unbound and
# bound again, and removal and purge; no legacy gpioN/ folder appears at any
# time. One line "ok - NAME" or "not ok - NAME: why" each, as checks.sh.

# shellcheck source=kernel/systemd/lib.sh
source /lane/lib.sh

settings=/etc/default/monitors-board
label=gpio-mockup-A
judged=("${package_units[@]}" monitors-board-bridge.service)
echo "lane: bridge guest, $(systemctl --version | head -1), kernel $(uname -r) on $(uname -m)"

# Every legacy line folder (gpioN, not gpiochipN) that /sys/class/gpio
# lists at any time, watched from the start to the end of the checks.
appeared=/tmp/legacy-folders
: >"$appeared"
(
    while [[ ! -e /tmp/checks-end ]]; do
        for folder in /sys/class/gpio/gpio*; do
            [[ ${folder##*/} =~ ^gpio[0-9]+$ ]] && echo "${folder##*/}" >>"$appeared"
        done
        sleep 0.05
    done
) &
watcher=$!

# The settings' line for the name, set to the value.
set_setting() {
    if grep -q "^$1=" "$settings"; then
        sed -i "s|^$1=.*|$1=$2|" "$settings"
    else
        echo "$1=$2" >>"$settings"
    fi
}

# The set-up run again with the settings, and presswatch (and the bridge
# with it) after it.
set_up_again() {
    systemctl restart monitors-board-setup.service
    systemctl start presswatch.service
    within 10 active presswatch.service
}

# Presses held $2 s, $3 s apart, $1 of them; prints how many lines
# presswatch's journal gained once they have come (or 10 s went by).
timed_presses() {
    local pin before i
    pin=$(pin_of)
    before=$(count_lines presswatch.service 'Button is pressed')
    sleep 1
    for ((i = 0; i < $1; i++)); do
        echo 1 >"$pin"
        sleep "$2"
        echo 0 >"$pin"
        sleep "$3"
    done
    within 10 bash -c "(( \$(journalctl -q -o cat -u presswatch.service | grep -c 'Button is pressed') >= $before + $1 ))"
    sleep 1
    echo $(($(count_lines presswatch.service 'Button is pressed') - before))
}

# Presses whose contact bounces: five times to and fro at the press and
# again at the release, each held 100 ms, $1 of them. The bounces of a
# press are meant to come well within the debounce period, $2 ms; where the
# emulator held the guest up in the middle of one (the guest's own clock
# says so), that press bounced longer than a debounce hides, and it is left
# out. Prints "A of B": the presses counted (B) and those that gave exactly
# one line (A).
bouncing_presses() {
    local pin before i j level start longest span lines counted=0 single=0
    pin=$(pin_of)
    sleep 1
    for ((i = 0; i < $1; i++)); do
        before=$(count_lines presswatch.service 'Button is pressed')
        longest=0
        for level in 1 0; do
            start=${EPOCHREALTIME/./}
            for ((j = 0; j < 5; j++)); do
                echo "$level" >"$pin"
                echo $((1 - level)) >"$pin"
            done
            echo "$level" >"$pin"
            span=$((${EPOCHREALTIME/./} - start))
            ((span > longest)) && longest=$span
            sleep 0.1
        done
        within 5 bash -c "(( \$(journalctl -q -o cat -u presswatch.service | grep -c 'Button is pressed') > $before ))"
        # A second line of the press, were the bounces let through, comes
        # within the hold that followed; this waits for it as long again.
        sleep 0.5
        lines=$(($(count_lines presswatch.service 'Button is pressed') - before))
        if ((longest < $2 * 1000)); then
            counted=$((counted + 1))
            ((lines == 1)) && single=$((single + 1))
        fi
    done
    echo "$single of $counted"
}

# The lines that the bridge holds, as the kernel lists its requested lines.
lines_requested() { grep -c 'monitors-board' /sys/kernel/debug/gpio; }

dpkg -i /lane/sysfs-monitors.deb >/tmp/evidence 2>&1
result "the package installs on the bridge's board" 0 $?
set_setting GPIO_INTERFACE chardev
set_setting GPIO_CHIP "$label"
set_setting GPIO_LINE 30
set_up_again
result "the set-up with GPIO_INTERFACE=chardev succeeds" 0 "$(systemctl show -P ExecMainStatus monitors-board-setup.service)"
result "monitors-board-bridge.service runs" yes "$(within 10 active monitors-board-bridge.service && echo yes || echo no)"
/usr/sbin/monitors-board check >/tmp/check 2>&1
status=$?
cp /tmp/check /tmp/evidence
result "check passes with the bridge" 0 "$status"
cp /tmp/check /tmp/evidence
result "check says the character device serves presswatch" yes \
    "$(grep -q '^ok    interface: the GPIO character device, through monitors-board-bridge (GPIO_INTERFACE=chardev)$' /tmp/check && echo yes || echo no)"
result "presses through the bridge reach the journal" 3 "$(lines_for_presses 3)"
result "100 presses held 5 ms, 5 ms apart, reach the journal" 100 "$(timed_presses 100 0.005 0.005)"
result "monitors-board-bridge.service's exposure is 3.5" 3.5 "$(exposure_of monitors-board-bridge)"
result "monitors-board-bridge.service runs as root, for its mount" "uid 0" "$(user_of monitors-board-bridge.service)"
result "presswatch.service with the bridge runs as an unprivileged user" unprivileged "$(user_of presswatch.service)"

# A contact that bounces, debounced for 10 ms: the kernel does it (in
# software where the driver cannot), and check says so.
set_setting DEBOUNCE 10
set_up_again
within 10 active monitors-board-bridge.service
/usr/sbin/monitors-board check >/tmp/evidence 2>&1
result "check says the kernel debounces the line" yes \
    "$(grep -q '^ok    line 30 of gpio-mockup-A (gpiochip[0-9]*) (/dev/gpiochip[0-9]*): served by monitors-board-bridge, 10 ms debounce by the kernel$' /tmp/evidence && echo yes || echo no)"
bounced=$(bouncing_presses 10 10)
result "a button bouncing five times at each press gives one line a press" "${bounced##* of } of ${bounced##* of }" "$bounced"
result "presses bounced within the debounce period to judge the debounce by" yes "$([[ ${bounced##* of } -gt 0 ]] && echo yes || echo no)"
set_setting DEBOUNCE 0
set_up_again

# The chip's driver unbound and bound again: the bridge waits for the chip
# and serves its line again.
for chip in /sys/bus/platform/drivers/gpio-mockup/gpio-mockup.*; do device=${chip##*/}; done
echo "$device" >/sys/bus/platform/drivers/gpio-mockup/unbind
result "the bridge says when the chip goes" yes \
    "$(within 10 bash -c "journalctl -q -o cat -u monitors-board-bridge.service | grep -q 'went away'" && echo yes || echo no)"
echo "$device" >/sys/bus/platform/drivers/gpio-mockup/bind
result "the bridge serves the chip's line again when it is back" yes \
    "$(within 10 bash -c "(( \$(journalctl -q -o cat -u monitors-board-bridge.service | grep -c '^serving') >= 2 ))" && echo yes || echo no)"
result "presses after the chip came back reach the journal" 2 "$(lines_for_presses 2)"

report
apt-get purge -y -q sysfs-monitors >/tmp/evidence 2>&1
result "the package is purged from the bridge's board" 0 $?
result "purging leaves no mount of the bridge's" 0 "$(grep -c monitors-board /proc/mounts)"
result "purging leaves no line requested" 0 "$(lines_requested)"
touch /tmp/checks-end
wait "$watcher"
result "no legacy gpioN/ folder ever appeared" "" "$(sort -u "$appeared" | tr '\n' ' ')"
echo "lane: checks end"
systemctl poweroff
