#!/bin/bash
# The checks of the systemd lane, run once the guest has booted, in three
# boots of one disk. The first installs the package with no GPIO chip yet,
# brings the chip late, presses, sends the journal to a collector on the
# loopback and reboots; the second has presswatch disabled
# (button-checks.sh); the third finds the monitors started again, presses,
# then removes and purges the package. One line "ok - NAME" or
# "not ok - NAME: why" each. The lane reads the names of the checks from the
# scripts beside this one before the guest boots and fails on any that did
# not run: each check is one call of result with its name written out whole.
set -u
export SYSTEMD_PAGER=
pin_of() {
    local file
    for file in /sys/kernel/debug/gpio-mockup/gpiochip*/30; do
        [[ -e $file ]] && echo "$file" && return
    done
}

result() {
    if [[ $2 == "$3" ]]; then
        echo "ok - $1"
    else
        echo "not ok - $1: expected $2, saw $3"
    fi
}

# Waits up to $2 seconds for a command to succeed.
within() {
    local seconds=$1 i
    shift
    for ((i = 0; i < seconds * 5; i++)); do
        "$@" && return 0
        sleep 0.2
    done
    return 1
}

active() { [[ $(systemctl is-active "$1") == active ]]; }
ended_with_a_status() { [[ $(systemctl show -P ExecMainStatus "$1") != 0 ]]; }

presses() {
    local pin i
    pin=$(pin_of)
    for ((i = 0; i < $1; i++)); do
        echo 1 >"$pin"
        sleep 0.3
        echo 0 >"$pin"
        sleep 0.3
    done
}

# How many of a unit's journal lines hold the text.
count_lines() { journalctl -q -o cat -u "$1" | grep -c "$2"; }

# Presses the button $1 times; prints how many lines presswatch's journal
# gained, once they have come (or 5 s went by).
lines_for_presses() {
    local before
    before=$(count_lines presswatch.service 'Button is pressed')
    sleep 1
    presses "$1"
    within 5 bash -c "(( \$(journalctl -q -o cat -u presswatch.service | grep -c 'Button is pressed') >= $before + $1 ))"
    sleep 0.5
    echo $(($(count_lines presswatch.service 'Button is pressed') - before))
}

# Whether systemd-analyze security scores the unit at most 1.0 (yes or no).
exposure_at_most_1() {
    local exposure
    exposure=$(systemd-analyze security "$1.service" 2>/dev/null | sed -n 's/.*exposure level for [^:]*: \([0-9.]*\).*/\1/p')
    echo "lane: systemd-analyze security $1.service: exposure $exposure" >&2
    awk -v e="${exposure:-99}" 'BEGIN { print (e <= 1.0) ? "yes" : "no" }'
}

# What a reader of a failed check needs, left on the disk, where the lane
# reads it out of the image: the units' status and their journal this boot.
report() {
    local units=(monitors-board-setup.service presswatch.service voltprobe.service
        lane-simulators.service lane-checks.service)
    {
        systemctl status --no-pager --full --lines=0 "${units[@]}"
        echo
        # voltprobe's own line each pass left out.
        journalctl -q --no-pager -b -o short-monotonic "${units[@]/#/-u}" |
            grep -v 'voltprobe\[[0-9]*\]: [0-9.]* V$'
    } >"/lane/report-$phase.txt" 2>&1
    sync
}

# shellcheck source=kernel/systemd/button-checks.sh
source /lane/button-checks.sh

# shellcheck source=kernel/systemd/fleet-checks.sh
source /lane/fleet-checks.sh

phase=$(cat /lane/phase 2>/dev/null || echo install)
echo "lane: kernel $(uname -r) on $(uname -m)"
echo "lane: systemd phase $phase, $(systemctl --version | head -1), kernel $(uname -r)"
[[ $phase == disabled ]] && disabled_boot

if [[ $phase == install ]]; then
    dpkg -i /lane/sysfs-monitors.deb >/tmp/dpkg.log 2>&1
    result "the package installs" 0 $?
    result "voltprobe.service runs after the install" yes "$(within 10 active voltprobe.service && echo yes || echo no)"
    sleep 2
    result "voltage lines reach the journal" yes "$(journalctl -q -o cat -u voltprobe | grep -q ' V$' && echo yes || echo no)"
    # No GPIO chip yet: the set-up waits its TIMEOUT, then says so.
    within 15 ended_with_a_status monitors-board-setup.service
    result "the set-up without a chip ends with status 14" 14 "$(systemctl show -P ExecMainStatus monitors-board-setup)"
    result "presswatch.service waits for the set-up" inactive "$(systemctl is-active presswatch.service)"
    # The chip's driver probes late: the udev rule starts the set-up again,
    # and presswatch after it.
    insmod /lane/modules/gpio-mockup.ko gpio_mockup_ranges=0,32
    result "a chip that comes late starts presswatch" yes "$(within 20 active presswatch.service && echo yes || echo no)"
    result "presses reach the journal" 3 "$(lines_for_presses 3)"
    active_low_button

    # Many boards, one collector: the fleet's journal on the loopback.
    fleet_install_checks
    # The set-up as a user other than root, on the line it set up: no
    # permission, said at once.
    started=$(date +%s)
    setpriv --reuid=nobody --regid=nogroup --clear-groups /usr/sbin/monitors-board setup >/tmp/setup.out 2>&1
    result "the set-up as another user than root ends with status 4" 4 $?
    result "the set-up as another user says so at once" yes "$([[ $(($(date +%s) - started)) -lt 3 ]] && echo yes || echo no)"
    result "voltprobe.service's exposure is at most 1.0" yes "$(exposure_at_most_1 voltprobe)"
    result "presswatch.service's exposure is at most 1.0" yes "$(exposure_at_most_1 presswatch)"
    # The chip is there from now on. The next boot is presswatch's
    # disabled one, the one after it the reboot's.
    touch /lane/chip-at-boot
    report
    before_disabled_boot
    echo "lane: rebooting"
    systemctl reboot
    exit 0
fi

result "voltprobe.service started again at boot" yes "$(within 10 active voltprobe.service && echo yes || echo no)"
result "presswatch.service started again at boot" yes "$(within 10 active presswatch.service && echo yes || echo no)"
result "presses reach the journal after the reboot" 2 "$(lines_for_presses 2)"
fleet_reboot_checks
report
apt-get remove -y -q sysfs-monitors >/tmp/remove.log 2>&1
result "the package is removed" 0 $?
result "removal stops the monitors" "inactive inactive" "$(systemctl is-active voltprobe.service presswatch.service | tr '\n' ' ' | sed 's/ $//')"
result "removal unexports line 30" no "$([[ -e /sys/class/gpio/gpio30 ]] && echo yes || echo no)"
apt-get purge -y -q sysfs-monitors >/tmp/purge.log 2>&1
result "the package is purged" 0 $?
left=$(find /etc /lib/systemd /var/lib/systemd -name '*monitors-board*' -o -name 'voltprobe*' -o -name 'presswatch*' 2>/dev/null | tr '\n' ' ')
result "purging leaves nothing" "" "$left"
echo "lane: checks end"
systemctl poweroff
