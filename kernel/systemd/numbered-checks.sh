#!/bin/bash
# The checks of the systemd lane's numbered guest: a board numbered as newer
# kernels number it. Its GPIO chip, gpio-mockup-A, has a dynamic base, so
# that no line has the global number 30, and a sensor (sensor0) is probed
# before the converter (adc0), which is then iio:device1. Two boots of one
# disk: the first installs the package with only the sensor there, names
# the chip and the converter in the settings, brings the converter and then
# the chip late, presses, loads the chip again, runs the monitors by hand as
# docs/deploy.md prints it, and reboots; the second finds everything there at
# boot, presses, then removes and purges the package. One line "ok - NAME"
# or "not ok - NAME: why" each, as checks.sh.

# shellcheck source=kernel/systemd/lib.sh
source /lane/lib.sh

settings=/etc/default/monitors-board
devices=/sys/kernel/config/iio/devices/dummy
label=gpio-mockup-A
guide=/lane/docs/deploy.md
# What the converter and the sensor hold, and the voltage lines they give
# (count / 4096 * 1.8, two significant digits).
converter_count=1234 converter_line="0.54 V"
sensor_line="0.044 V"

# The line's folder as the kernel numbers it: line 30 of the chip labelled
# gpio-mockup-A, whatever base the kernel gave that chip.
line_folder() {
    local chip
    for chip in /sys/class/gpio/gpiochip*; do
        [[ $(cat "$chip/label" 2>/dev/null) == "$label" ]] &&
            echo "/sys/class/gpio/gpio$(($(cat "$chip/base") + 30))" && return
    done
}

# The voltage lines of voltprobe's present run (its invocation), one a line.
voltage_lines_now() {
    journalctl -q -o cat _SYSTEMD_INVOCATION_ID="$(systemctl show -P InvocationID voltprobe.service)" |
        grep ' V$'
}
last_voltage_line() { journalctl -q -o cat -u voltprobe.service | grep ' V$' | tail -1; }
inactive() { [[ $(systemctl is-active "$1") != active ]]; }

# What check prints and its status, put on the console when it fails, so
# that a failure shows the cause check names.
check_status() {
    local out status
    out=$(/usr/sbin/monitors-board check 2>&1)
    status=$?
    [[ $status -eq 0 ]] || while IFS= read -r line; do echo "lane: check: $line" >&2; done <<<"$out"
    echo "$status"
}

# The lines of the code blocks of docs/deploy.md's "On a board numbered from
# a dynamic base" (the guide to a real board).
guide_lines() {
    awk '/^## On a board numbered from a dynamic base/ { inside = 1; next } inside && /^##/ { exit }
        inside && /^```/ { block = !block; next } inside && block { print }' "$guide"
}

# The guide's by-hand command for the monitor $1, without sudo.
guide_by_hand() { guide_lines | sed -n -e 's/^sudo //' -e "/exec .*$1'\$/p"; }

# The guide's settings, as printed (its comments left out), each put in
# place of the settings file's line; prints how many it set.
apply_guide_settings() {
    local name value count=0
    while IFS='=' read -r name value; do
        sed -i "s|^$name=.*|$name=$value|" "$settings"
        count=$((count + 1))
    done < <(guide_lines | sed -n -E 's/^([A-Z_]+=[^ ]*).*/\1/p')
    echo "$count"
}

# Runs the guide's by-hand command for the monitor $1 in a session of its
# own until its output holds the text $2, doing $3 (a function) meanwhile;
# then ends it, and prints the output's lines (each once), or "left running"
# when anything of it outlived a TERM to its session.
by_hand() {
    local monitor=$1 text=$2 action=$3 command out pid
    command=$(guide_by_hand "$monitor")
    [[ -n $command ]] || {
        echo "no such command in docs/deploy.md"
        return
    }
    out=$(mktemp)
    setsid bash -c "$command" >"$out" 2>&1 &
    pid=$!
    "$action"
    within 5 grep -q "$text" "$out"
    kill -TERM -- "-$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    if kill -0 "$pid" 2>/dev/null || pgrep -x "$monitor" | grep -qvx "$(main_pid "$monitor.service")"; then
        echo "left running"
    else
        sort -u "$out"
    fi
    rm -f "$out"
}

# A press once the by-hand presswatch has opened its line, held until it
# is reported.
press_by_hand() {
    sleep 1
    /lane/numbered-chip.sh level 1
    (
        sleep 2
        /lane/numbered-chip.sh level 0
    ) &
}
nothing() { :; }

phase=$(cat /lane/phase 2>/dev/null || echo install)
echo "lane: numbered guest, phase $phase, $(systemctl --version | head -1), kernel $(uname -r)"

if [[ $phase == install ]]; then
    dpkg -i /lane/sysfs-monitors.deb >/tmp/evidence 2>&1
    result "the package installs on the numbered board" 0 $?
    # The chip, its line and the converter named as docs/deploy.md prints them.
    result "the guide's settings for a numbered board are three" 3 "$(apply_guide_settings)"
    result "the settings name the board's chip, line and converter" "GPIO_CHIP=$label GPIO_LINE=30 CONVERTER=adc0" \
        "$(grep -E '^(GPIO_CHIP|GPIO_LINE|CONVERTER)=' "$settings" | tr '\n' ' ' | sed 's/ $//')"
    echo "$converter_count" >/sys/module/iio_dummy/parameters/voltage0
    systemctl restart voltprobe.service
    within 10 active voltprobe.service
    sleep 3
    # Only the sensor is there: voltprobe reads nothing rather than its count.
    result "voltprobe prints nothing while the converter it is pointed at is absent" 0 \
        "$(voltage_lines_now | wc -l)"
    pid=$(main_pid voltprobe.service)
    # The converter's driver probes late: the udev rule points voltprobe at
    # it, and voltprobe reads it at its next pass.
    mkdir "$devices/adc0"
    result "a converter that probes late is read as soon as it appears" yes \
        "$(within 10 bash -c "journalctl -q -o cat -u voltprobe.service | grep -qx '$converter_line'" && echo yes || echo no)"
    result "voltprobe reads the late converter without a restart" "$pid" "$(main_pid voltprobe.service)"
    result "voltprobe never printed the sensor's count" 0 "$(voltage_lines_now | grep -c "^$sensor_line\$")"

    # The chip's driver probes late, at a dynamic base.
    /lane/numbered-chip.sh up
    result "a chip at a dynamic base starts presswatch" yes "$(within 20 active presswatch.service && echo yes || echo no)"
    folder=$(line_folder)
    echo "lane: the button's line is ${folder:-nowhere}"
    # Where the kernel hands out dynamic bases (the lane writes it from the
    # kernel's version): from 6.2 on upwards from 512, on 6.1 downwards from
    # the top of the GPIO space, where 32 lines end at or below 1024.
    number=${folder##*gpio}
    case $(cat /lane/dynamic-bases 2>/dev/null) in
    up) bases=$([[ $number =~ ^[0-9]+$ ]] && ((number - 30 >= 512)) && echo yes || echo no) ;;
    *) bases=$([[ $number =~ ^[0-9]+$ ]] && ((number - 30 + 32 <= 1024)) && echo yes || echo no) ;;
    esac
    result "the chip's base is where the kernel hands out dynamic bases" yes "$bases"
    result "the set-up exports line 30 of the chip by its global number" yes \
        "$([[ -n $folder && -e $folder/value ]] && echo yes || echo no)"
    result "presses on the numbered board reach the journal" 3 "$(lines_for_presses 3)"
    result "check passes on the numbered board" 0 "$(check_status)"
    result "check names the chip, its base, the offset and the global number" yes \
        "$(/usr/sbin/monitors-board check | grep -qE "^ok    line: gpiochip[0-9]+ \($label, base [0-9]+\), offset 30, global number ${folder##*gpio}\$" && echo yes || echo no)"
    result "voltprobe.service's exposure on the numbered board is 0.2" 0.2 "$(exposure_of voltprobe)"
    result "presswatch.service's exposure on the numbered board is 0.2" 0.2 "$(exposure_of presswatch)"
    result "voltprobe runs as an unprivileged user" unprivileged "$(user_of voltprobe.service)"
    result "presswatch runs as an unprivileged user" unprivileged "$(user_of presswatch.service)"

    # The chip's driver unloaded and loaded again (the line unexported
    # first: an exported line holds the driver's module): presswatch ends
    # with the set-up and starts again on the line the chip has now.
    echo "${folder##*gpio}" >/sys/class/gpio/unexport
    /lane/numbered-chip.sh down
    result "a chip that goes stops presswatch" yes "$(within 10 inactive presswatch.service && echo yes || echo no)"
    /lane/numbered-chip.sh up
    result "the chip loaded again starts presswatch again" yes "$(within 20 active presswatch.service && echo yes || echo no)"
    result "presses after the chip was loaded again reach the journal" 2 "$(lines_for_presses 2)"

    # By hand, as docs/deploy.md prints it: each monitor in a mount namespace of
    # its own, as an unprivileged user.
    result "presswatch run by hand as docs/deploy.md prints it reports a press" "Button is pressed" \
        "$(by_hand presswatch 'Button is pressed' press_by_hand | tr '\n' ' ' | sed 's/ $//')"
    result "voltprobe run by hand as docs/deploy.md prints it reads the converter" "$converter_line" \
        "$(by_hand voltprobe ' V$' nothing | tail -1)"

    touch /lane/at-boot
    report
    echo at-boot >/lane/phase
    echo "lane: rebooting"
    systemctl reboot
    exit 0
fi

# Everything there at boot; the converter's count as the first boot set it.
echo "$converter_count" >/sys/module/iio_dummy/parameters/voltage0
result "the set-up succeeds at boot on the numbered board" yes "$(within 30 active monitors-board-setup.service && echo yes || echo no)"
result "presswatch.service starts at boot on the numbered board" yes "$(within 10 active presswatch.service && echo yes || echo no)"
result "voltprobe.service starts at boot on the numbered board" yes "$(within 10 active voltprobe.service && echo yes || echo no)"
# A bound on a hang: an emulated guest under load may take many seconds
# between the converter's driver probing and the line reaching the journal.
within 30 bash -c "journalctl -q -b -o cat -u voltprobe.service | grep -qx '$converter_line'"
sleep 1
result "the last voltage line at boot is the converter's" "$converter_line" "$(last_voltage_line)"
result "presses at boot on the numbered board reach the journal" 3 "$(lines_for_presses 3)"
result "check passes at boot on the numbered board" 0 "$(check_status)"
folder=$(line_folder)
report
apt-get remove -y -q sysfs-monitors >/tmp/evidence 2>&1
result "the package is removed from the numbered board" 0 $?
result "removal unexports the line by its global number" no "$([[ -e $folder ]] && echo yes || echo no)"
apt-get purge -y -q sysfs-monitors >/tmp/evidence 2>&1
result "the package is purged from the numbered board" 0 $?
left=$(find /etc /lib/systemd /var/lib/systemd /run -name '*monitors-board*' -o -name 'voltprobe*' -o -name 'presswatch*' 2>/dev/null | tr '\n' ' ')
result "purging the numbered board leaves nothing" "" "$left"
echo "lane: checks end"
systemctl poweroff
