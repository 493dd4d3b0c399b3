#!/bin/bash
# The systemd lane's checks of the button as boards wire it and of the
# operator's say over presswatch.service, sourced by checks.sh (whose
# result, within, active and pin_of they use).
#
# active_low_button: in the first boot, a button wired active-low (the line
# pulled up, a press pulling it low), first with ACTIVE_LOW left at 0, then
# set up for it.
# disabled_boot: a boot of its own between the first and the reboot, with
# presswatch.service disabled before it: it stays stopped at boot and when a
# GPIO chip appears, and, enabled again, starts when one does.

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
        "$(grep -q 'the wiring looks active-low' <<<"$out" && grep -q 'set ACTIVE_LOW=1' <<<"$out" && echo yes || echo no)"

    echo ACTIVE_LOW=1 >>"$settings"
    stamps+=("$(now)")
    # presswatch requires the set-up, so it restarts with it.
    systemctl restart monitors-board-setup.service
    result "presswatch.service restarts with the set-up" yes "$(within 10 active presswatch.service && echo yes || echo no)"
    result "the set-up writes active_low 1 for ACTIVE_LOW=1" 1 "$(cat /sys/class/gpio/gpio30/active_low)"
    /usr/sbin/monitors-board check >/tmp/check.out 2>&1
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

# No job for presswatch.service or the set-up is queued.
settled() { ! systemctl list-jobs --no-legend | grep -q -e presswatch -e monitors-board-setup; }

gpio_device_plugged() { systemctl list-units --type=device --no-legend | grep -q gpiochip; }

# The chip's driver goes and comes again, as one that probes late: with the
# set-up stopped, as a set-up that found no chip at boot is, the chip's
# appearance starts it again (the udev rule). systemd starts a device's
# wanted units only when they are not active, so a set-up left active
# would pull nothing in.
chip_again() {
    systemctl stop monitors-board-setup.service
    echo 30 >/sys/class/gpio/unexport 2>/dev/null
    rmmod gpio_mockup
    within 10 bash -c '! systemctl list-units --type=device --no-legend | grep -q gpiochip'
    insmod /lane/modules/gpio-mockup.ko gpio_mockup_ranges=0,32
    udevadm settle
    within 10 gpio_device_plugged
    within 20 active monitors-board-setup.service
    within 10 settled
}

before_disabled_boot() {
    systemctl disable --now presswatch.service >/dev/null 2>&1
    result "presswatch.service disables" disabled "$(systemctl is-enabled presswatch.service)"
    echo disabled >/lane/phase
}

disabled_boot() {
    result "a disabled presswatch.service stays disabled across the reboot" disabled "$(systemctl is-enabled presswatch.service)"
    result "the set-up runs at boot with presswatch.service disabled" yes "$(within 30 active monitors-board-setup.service && echo yes || echo no)"
    within 10 settled
    result "a disabled presswatch.service stays stopped at boot" inactive "$(systemctl is-active presswatch.service)"
    chip_again
    result "a GPIO chip that appears starts the set-up again" active "$(systemctl is-active monitors-board-setup.service)"
    result "a disabled presswatch.service stays stopped when a GPIO chip appears" inactive "$(systemctl is-active presswatch.service)"
    systemctl enable presswatch.service >/dev/null 2>&1
    chip_again
    result "an enabled presswatch.service starts when a GPIO chip appears" yes "$(within 10 active presswatch.service && echo yes || echo no)"
    report
    echo reboot >/lane/phase
    echo "lane: rebooting"
    systemctl reboot
    exit 0
}
