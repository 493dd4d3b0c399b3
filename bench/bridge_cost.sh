#!/bin/bash
# The bridge's cost beside the kernel's own sysfs path, in one guest of the
# systemd lane (kernel/systemd-lane.sh --guest bridge-cost PACKAGE): the
# installed package on a gpio-mockup chip, presswatch.service reading the
# line first through the legacy sysfs interface, then through
# monitors-board-bridge (GPIO_INTERFACE=chardev). For each: the CPU that
# presswatch (and the bridge) take while the button is idle, over 10 s, and
# edge to line for 100 presses, from the write of the pin's level to the
# time the journal gives presswatch's line (journald's own reception
# included, alike for both). Prints a Markdown table, each line prefixed
# "lane: cost: " on the console as it comes.
set -u
# shellcheck source=kernel/systemd/lib.sh
source /lane/lib.sh

settings=/etc/default/monitors-board
presses=100
idle_seconds=10

set_setting() {
    if grep -q "^$1=" "$settings"; then
        sed -i "s|^$1=.*|$1=$2|" "$settings"
    else
        echo "$1=$2" >>"$settings"
    fi
}

# Clock ticks of user and system time a process has taken.
ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat" 2>/dev/null || echo 0; }

# The percentage of one CPU that the unit's main process takes over the idle
# span; "-" for a unit that does not run.
idle_cpu() {
    local pid before after hz
    pid=$(main_pid "$1")
    [[ $pid != 0 ]] || {
        echo -
        return
    }
    hz=$(getconf CLK_TCK)
    before=$(ticks "$pid")
    sleep "$idle_seconds"
    after=$(ticks "$pid")
    awk -v t=$((after - before)) -v hz="$hz" -v s="$idle_seconds" 'BEGIN { printf "%.1f %%", 100 * t / hz / s }'
}

# Edge to line of each press, in microseconds, one a line.
latencies() {
    local pin cursor stamps i
    pin=$(pin_of)
    stamps=$(mktemp)
    cursor=$(journalctl -q -n 0 --show-cursor -u presswatch.service | sed -n 's/^-- cursor: //p')
    sleep 1
    for ((i = 0; i < presses; i++)); do
        date +%s%6N >>"$stamps"
        echo 1 >"$pin"
        sleep 0.05
        echo 0 >"$pin"
        sleep 0.2
    done
    sleep 2
    journalctl -q -o export --after-cursor="$cursor" -u presswatch.service |
        sed -n 's/^__REALTIME_TIMESTAMP=//p' | paste - "$stamps" | awk 'NF == 2 { print $1 - $2 }'
    rm -f "$stamps"
}

# "median / p99" of the numbers on standard input, in microseconds.
median_p99() {
    sort -n | awk '{ v[NR] = $1 } END {
        if (NR == 0) { print "none"; exit }
        m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
        p = v[int(NR * 0.99 + 0.999)]
        printf "%d / %d µs (%d presses)", m, p, NR }'
}

measure() {
    set_setting GPIO_INTERFACE "$1"
    systemctl restart monitors-board-setup.service
    systemctl start presswatch.service
    within 10 active presswatch.service
    sleep 2
    local watch bridge latency
    watch=$(idle_cpu presswatch.service)
    bridge=-
    [[ $1 == chardev ]] && bridge=$(idle_cpu monitors-board-bridge.service)
    latency=$(latencies | median_p99)
    say "| $2 | $latency | $watch | $bridge |"
}

# A line of the table, on the console as it comes.
say() { echo "lane: cost: $*"; }

echo "lane: bridge cost, $(systemctl --version | head -1), kernel $(uname -r) on $(uname -m), $(nproc) CPUs"
dpkg -i /lane/sysfs-monitors.deb >/dev/null 2>&1
set_setting GPIO_CHIP gpio-mockup-A
set_setting GPIO_LINE 30
say "| presswatch through | edge to line, median / p99 | idle: presswatch's CPU | idle: the bridge's CPU |"
say "|---|---|---|---|"
measure sysfs "the legacy sysfs interface"
measure chardev "the bridge (character device)"
apt-get purge -y -q sysfs-monitors >/dev/null 2>&1
echo "lane: checks end"
systemctl poweroff
