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

# The verdict of one check: "ok - NAME", or "not ok - NAME: expected X,
# saw Y" followed by the evidence that judges it. A check keeps the output
# of what it ran in /tmp/evidence, which each verdict empties.
result() {
    if [[ $2 == "$3" ]]; then
        echo "ok - $1"
        : >/tmp/evidence
    else
        echo "not ok - $1: expected $2, saw $3"
        evidence
    fi
}

# The units a check judges, whose state and journal a failure shows: the
# package's, unless the check names others (judged=(...) before it).
package_units=(monitors-board-setup.service monitors-board-converter.service presswatch.service
    voltprobe.service)
judged=("${package_units[@]}")

# What a failed check judged, each line "evidence: ...", as the lane prints
# it under the failure: the output a check kept in /tmp/evidence (then
# emptied), the state of the units judged and of every failed unit, and
# their last 25 journal lines of this boot (voltprobe's own voltage lines
# left out first, which would crowd out the rest).
evidence() {
    local units failed_units
    mapfile -t failed_units < <(systemctl list-units --failed --plain --no-legend | awk '{ print $1 }')
    # A pattern (journal-fleet-receiver@*.service) stands for the units it
    # matches.
    mapfile -t units < <(for unit in "${judged[@]}" "${failed_units[@]}"; do
        if [[ $unit == *'*'* ]]; then
            systemctl list-units --all --plain --no-legend "$unit" | awk '{ print $1 }'
        else
            echo "$unit"
        fi
    done | awk '!seen[$0]++')
    {
        if [[ -s /tmp/evidence ]]; then
            echo "what the check ran printed:"
            cat /tmp/evidence
            : >/tmp/evidence
        fi
        for unit in "${units[@]}"; do
            echo "$unit: $(systemctl show -P ActiveState "$unit") ($(systemctl show -P SubState "$unit"), result $(systemctl show -P Result "$unit"), enabled: $(systemctl is-enabled "$unit" 2>&1))"
        done
        journalctl -q --no-pager -b -o short-monotonic "${units[@]/#/-u}" |
            grep -v 'voltprobe\[[0-9]*\]: [0-9.]* V$' | tail -n 25
    } 2>&1 | sed 's/^/evidence: /'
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

# The button's level: through gpio-mockup's debugfs file, or the numbered
# guest's chip, which may be gpio-sim's.
set_level() {
    if [[ $(cat /lane/guest 2>/dev/null) == numbered ]]; then
        /lane/numbered-chip.sh level "$1"
    else
        echo "$1" >"$(pin_of)"
    fi
}

presses() {
    local i
    for ((i = 0; i < $1; i++)); do
        set_level 1
        sleep 0.3
        set_level 0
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
    # Once presswatch has its line's value open: a slow guest (an emulated
    # ARM one under load) may start it well after its unit went active.
    within 20 watching_the_line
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

main_pid() { systemctl show -P MainPID "$1"; }

# Whether presswatch's process has a GPIO line's value file open.
watching_the_line() {
    local fd
    for fd in /proc/"$(main_pid presswatch.service)"/fd/*; do
        [[ $(readlink "$fd" 2>/dev/null) == */gpio*/value ]] && return 0
    done
    return 1
}

# The user a unit's process runs as: "unprivileged" when it is neither root
# nor a user of the system's own range (below 1000), else its number.
user_of() {
    local uid
    uid=$(awk '/^Uid:/ { print $2 }' "/proc/$(main_pid "$1")/status" 2>/dev/null)
    if [[ -z $uid ]]; then
        echo "not running"
    elif ((uid >= 1000)); then
        echo unprivileged
    else
        echo "uid $uid"
    fi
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

