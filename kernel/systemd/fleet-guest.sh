#!/bin/bash
# The checks of the systemd lane's fleet guest: the fleet's journal, the
# guest collector and board at once (fleet-checks.sh). Two boots of one disk,
# the GPIO chip there at each: the first installs the package, presses, and
# follows the recipe of docs/fleet.md; the second sees the board's lines of the new
# boot reach the collector. One line "ok - NAME" or "not ok - NAME: why"
# each, as checks.sh.

# shellcheck source=kernel/systemd/lib.sh
source /lane/lib.sh
# shellcheck source=kernel/systemd/fleet-checks.sh
source /lane/fleet-checks.sh

# A failed check shows the fleet's units too: the terminator, the board's
# uploader and the receivers.
judged=("${package_units[@]}" journal-fleet-tls.service systemd-journal-upload.service
    'journal-fleet-receiver@*.service')

phase=$(cat /lane/phase 2>/dev/null || echo install)
echo "lane: fleet guest, phase $phase, $(systemctl --version | head -1), kernel $(uname -r)"
if [[ $phase == install ]]; then
    dpkg -i /lane/sysfs-monitors.deb >/tmp/evidence 2>&1
    result "the package installs on the fleet guest" 0 $?
    within 20 active presswatch.service
    # Presses for the collector to hold.
    result "presses reach the fleet guest's journal" 2 "$(lines_for_presses 2)"
    fleet_install_checks
    report
    echo reboot >/lane/phase
    echo "lane: rebooting"
    systemctl reboot
    exit 0
fi
within 10 active voltprobe.service
fleet_reboot_checks
echo "lane: checks end"
systemctl poweroff
