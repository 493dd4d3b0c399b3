#!/bin/bash
# The checks of the systemd lane, run once the guest has booted. The guest
# named in /lane/guest decides which: "lifecycle" (this script), "wiring"
# (wiring-checks.sh, an active-low button), "fleet" (fleet-guest.sh, the
# fleet's journal), "load" (fleet-load-guest.sh, its collector under load)
# or "numbered" (numbered-checks.sh, a board numbered as
# newer kernels number it). The guests boot side by side.
#
# The lifecycle guest boots one disk three times. The first installs the
# package with no GPIO chip yet, brings the chip late, presses and reboots;
# the second has presswatch disabled (button-checks.sh); the third finds
# the monitors started again, presses, then removes and purges the
# package. One line
# "ok - NAME" or "not ok - NAME: why" each. The lane reads the names of the
# checks from the guest's scripts before the guest boots and fails on any
# that did not run: each check is one call of result with its name written
# out whole.
case $(cat /lane/guest 2>/dev/null) in
numbered) exec /lane/numbered-checks.sh ;;
bridge) exec /lane/bridge-checks.sh ;;
bridge-cost) exec /lane/bridge_cost.sh ;;
wiring) exec /lane/wiring-checks.sh ;;
fleet) exec /lane/fleet-guest.sh ;;
load) exec /lane/fleet-load-guest.sh ;;
esac

# shellcheck source=kernel/systemd/lib.sh
source /lane/lib.sh

# shellcheck source=kernel/systemd/button-checks.sh
source /lane/button-checks.sh

phase=$(cat /lane/phase 2>/dev/null || echo install)
echo "lane: kernel $(uname -r) on $(uname -m)"
echo "lane: systemd phase $phase, $(systemctl --version | head -1), kernel $(uname -r)"
[[ $phase == disabled ]] && disabled_boot

if [[ $phase == install ]]; then
    # First the package as it was, with its units and udev rule under /lib,
    # then this one over it, with them under /usr/lib.
    dpkg -i /lane/sysfs-monitors-lib.deb >/tmp/evidence 2>&1
    result "the package with its units under /lib installs" 0 $?
    dpkg -i /lane/sysfs-monitors.deb >/tmp/evidence 2>&1
    result "the package installs" 0 $?
    kept=0
    for file in /usr/lib/systemd/system/{voltprobe,presswatch,monitors-board-setup,monitors-board-converter}.service \
        /usr/lib/udev/rules.d/60-monitors-board.rules; do
        [[ -s $file ]] && kept=$((kept + 1))
    done
    dpkg -L sysfs-monitors >/tmp/evidence 2>&1
    result "the upgrade from /lib keeps the four units and the udev rule" 5 "$kept"
    # The units and rules the package lists once installed are those its
    # file ships under /usr/lib, and none is left listed under /lib.
    shipped='systemd/system/.*\.service|udev/rules\.d/.*\.rules'
    result "after the upgrade the package lists its units under /usr/lib" \
        "$(dpkg-deb -c /lane/sysfs-monitors.deb | awk '{ sub(/^\./, "", $6); print $6 }' | grep -E "^/usr/lib/($shipped)$" | sort | paste -sd" " -)" \
        "$(dpkg -L sysfs-monitors | grep -E "^/(usr/)?lib/($shipped)$" | sort | paste -sd" " -)"
    result "voltprobe.service runs after the install" yes "$(within 10 active voltprobe.service && echo yes || echo no)"
    sleep 2
    result "voltage lines reach the journal" yes "$(journalctl -q -o cat -u voltprobe | grep -q ' V$' && echo yes || echo no)"
    # No chip of the lane's yet: the set-up waits its TIMEOUT, then says so,
    # with 14 where the board has no GPIO chip at all, and 11 (no line 30)
    # where the machine has one of its own (QEMU's ARM machine: a PL061).
    within 15 ended_with_a_status monitors-board-setup.service
    without=14
    compgen -G '/sys/class/gpio/gpiochip*' >/dev/null && without=11
    result "the set-up without the button's chip ends with 14, or 11 beside another chip" "$without" \
        "$(systemctl show -P ExecMainStatus monitors-board-setup)"
    result "presswatch.service waits for the set-up" inactive "$(systemctl is-active presswatch.service)"
    # What a late chip's start of presswatch rests on, each its own check so
    # that the first to fail names the cause: presswatch enabled, wanted by
    # the set-up, and the udev rule matching the chip.
    result "the install enables presswatch.service" enabled "$(systemctl is-enabled presswatch.service)"
    result "presswatch.service is wanted by the set-up" yes \
        "$(systemctl show -P Wants monitors-board-setup.service | grep -qw presswatch.service && echo yes || echo no)"
    # The chip's driver probes late: the udev rule starts the set-up again,
    # and presswatch after it.
    insmod /lane/modules/gpio-mockup.ko gpio_mockup_ranges=0,32
    udevadm settle
    result "the udev rule asks for the set-up when a GPIO chip appears" yes \
        "$(udevadm info --query=property /sys/class/gpio/gpiochip0 2>&1 | tee /tmp/evidence | grep -q '^SYSTEMD_WANTS=.*monitors-board-setup.service' && echo yes || echo no)"
    result "a chip that comes late starts presswatch" yes "$(within 20 active presswatch.service && echo yes || echo no)"
    result "presses reach the journal" 3 "$(lines_for_presses 3)"

    # The set-up as a user other than root, on the line it set up: no
    # permission, said at once.
    started=$(date +%s)
    setpriv --reuid=nobody --regid=nogroup --clear-groups /usr/sbin/monitors-board setup >/tmp/evidence 2>&1
    result "the set-up as another user than root ends with status 4" 4 $?
    result "the set-up as another user says so at once" yes "$([[ $(($(date +%s) - started)) -lt 3 ]] && echo yes || echo no)"
    # The sandbox as it scores now: a unit that lost a setting (its
    # DynamicUser=, say, so that it runs as root) scores more.
    result "voltprobe.service's exposure is 0.2" 0.2 "$(exposure_of voltprobe)"
    result "presswatch.service's exposure is 0.2" 0.2 "$(exposure_of presswatch)"
    result "voltprobe.service runs as an unprivileged user" unprivileged "$(user_of voltprobe.service)"
    result "presswatch.service runs as an unprivileged user" unprivileged "$(user_of presswatch.service)"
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
report
apt-get remove -y -q sysfs-monitors >/tmp/evidence 2>&1
result "the package is removed" 0 $?
result "removal stops the monitors" "inactive inactive" "$(systemctl is-active voltprobe.service presswatch.service | tr '\n' ' ' | sed 's/ $//')"
result "removal unexports line 30" no "$([[ -e /sys/class/gpio/gpio30 ]] && echo yes || echo no)"
apt-get purge -y -q sysfs-monitors >/tmp/evidence 2>&1
result "the package is purged" 0 $?
left=$(find /etc /lib/systemd /var/lib/systemd -name '*monitors-board*' -o -name 'voltprobe*' -o -name 'presswatch*' 2>/dev/null | tr '\n' ' ')
result "purging leaves nothing" "" "$left"
echo "lane: checks end"
systemctl poweroff
