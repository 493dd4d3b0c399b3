#!/bin/bash
# The checks of the systemd lane's wiring guest: one boot with the GPIO
# chip there, the package installed, and a button wired active-low (the line
# pulled up, a press pulling it low), first with ACTIVE_LOW left at 0, then
# set up for it. One line "ok - NAME" or "not ok - NAME: why" each, as
# checks.sh.

# shellcheck source=kernel/systemd/lib.sh
source /lane/lib.sh

settings=/etc/default/monitors-board

# The realtime stamps of presswatch's "Button is pressed" lines, one a line.
press_stamps() {
    journalctl -q -o short-unix -u presswatch.service | awk '/Button is pressed/ { print $1 }'
}

# Whether presswatch printed a line stamped at or after $1.
line_since() { press_stamps | awk -v t="$1" '$1 >= t { found = 1 } END { exit !found }'; }

# Counts presswatch's lines in the windows between the stamps given, as
# "N N ...": the first window from $1 to $2, and so on.
lines_in_windows() {
    press_stamps | awk -v bounds="$*" '
        BEGIN { n = split(bounds, b, " "); for (i = 1; i < n; i++) count[i] = 0 }
        { for (i = 1; i < n; i++) if ($1 >= b[i] && $1 < b[i + 1]) count[i]++ }
        END { for (i = 1; i < n; i++) printf "%s%d", (i > 1 ? " " : ""), count[i]; print "" }'
}

now() { date +%s.%N; }

active_low_button() {
    local pin out stamps=()
    pin=$(pin_of)
    cp "$settings" /tmp/monitors-board.settings
    # The pull-up: at rest the pin is high.
    echo 1 >"$pin"
    out=$(/usr/sbin/monitors-board check 2>&1)
    result "check fails on an active-low button with ACTIVE_LOW=0" 1 $?
    result "check says the wiring looks active-low and to set ACTIVE_LOW=1" yes \
        "$(grep -q 'the wiring looks active-low' <<<"$out" && grep -qx ' *ACTIVE_LOW=1' <<<"$out" && echo yes || echo no)"

    # In place of the shipped line: a setting given twice is refused.
    sed -i 's/^ACTIVE_LOW=.*/ACTIVE_LOW=1/' "$settings"
    stamps+=("$(now)")
    # presswatch requires the set-up, so it restarts with it.
    systemctl restart monitors-board-setup.service
    result "presswatch.service restarts with the set-up" yes "$(within 10 active presswatch.service && echo yes || echo no)"
    result "the set-up writes active_low 1 for ACTIVE_LOW=1" 1 "$(cat /sys/class/gpio/gpio30/active_low)"
    /usr/sbin/monitors-board check >/tmp/evidence 2>&1
    result "check passes on the active-low button with ACTIVE_LOW=1" 0 $?
    # Time for presswatch to open the attribute, whose fresh open reports.
    sleep 1
    # Three presses, each held until its line has come (or 3 s went by);
    # the third's line also shows that every line before it is in the
    # journal, so the windows before it are complete.
    for _ in 1 2 3; do
        stamps+=("$(now)")
        echo 0 >"$pin"
        within 3 line_since "${stamps[-1]}"
        stamps+=("$(now)")
        echo 1 >"$pin"
        sleep 0.3
    done
    # Windows: start, press 1, release 1, press 2, release 2, press 3.
    result "active-low button: no line at start, one per press while held, none at release" \
        "0 1 0 1 0 1" "$(lines_in_windows "${stamps[@]::7}")"

    # Back to the wiring the later checks press with.
    cp /tmp/monitors-board.settings "$settings"
    echo 0 >"$pin"
    systemctl restart monitors-board-setup.service
    within 10 active presswatch.service
}

echo "lane: wiring guest, $(systemctl --version | head -1), kernel $(uname -r)"
dpkg -i /lane/sysfs-monitors.deb >/tmp/evidence 2>&1
result "the package installs on the wiring guest" 0 $?
result "presswatch.service runs after the install with the chip there" yes \
    "$(within 20 active presswatch.service && echo yes || echo no)"
active_low_button
echo "lane: rebooting"
echo "lane: checks end"
systemctl poweroff
