# shellcheck shell=bash
# What the systemd lane's check scripts share: the verdict line, waiting,
# the button's presses, the units' journal and scores, and the report a
# failed check leaves on the disk. Sourced by checks.sh and
# numbered-checks.sh.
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

# The exposure that systemd-analyze security gives the unit, as it prints
# it (0.2).
exposure_of() {
    local exposure
    exposure=$(systemd-analyze security "$1.service" 2>/dev/null | sed -n 's/.*exposure level for [^:]*: \([0-9.]*\).*/\1/p')
    echo "lane: systemd-analyze security $1.service: exposure $exposure" >&2
    echo "${exposure:-none}"
}

# Whether systemd-analyze security scores the unit at most 1.0 (yes or no).
exposure_at_most_1() {
    awk -v e="$(exposure_of "$1")" 'BEGIN { print (e != "none" && e <= 1.0) ? "yes" : "no" }'
}

# What a reader of a failed check needs, left on the disk, where the lane
# reads it out of the image: the units' status and their journal this boot,
# in a file named after the boot's phase.
report() {
    local phase=${phase:-boot}
    local units=(monitors-board-setup.service monitors-board-converter.service presswatch.service
        voltprobe.service lane-simulators.service lane-checks.service)
    {
        systemctl status --no-pager --full --lines=0 "${units[@]}"
        echo
        # voltprobe's own line each pass left out.
        journalctl -q --no-pager -b -o short-monotonic "${units[@]/#/-u}" |
            grep -v 'voltprobe\[[0-9]*\]: [0-9.]* V$'
    } >"/lane/report-$phase.txt" 2>&1
    sync
}

