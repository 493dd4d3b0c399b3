#!/bin/bash
# The checks of the systemd lane's load guest: one boot, the GPIO chip
# there, the package installed and the fleet's journal set up as
# docs/fleet.md's recipe prints it (the fleet guest checks each of its
# steps; here they only set the collector up), board2 admitted beside
# board1; then the collector under load (fleet-load-checks.sh). It boots
# beside the fleet guest, so that neither waits for the other's checks. One
# line "ok - NAME" or "not ok - NAME: why" each, as checks.sh.

# shellcheck source=kernel/systemd/lib.sh
source /lane/lib.sh
# shellcheck source=kernel/systemd/fleet-checks.sh
source /lane/fleet-checks.sh
# shellcheck source=kernel/systemd/fleet-load-checks.sh
source /lane/fleet-load-checks.sh

judged=("${package_units[@]}" journal-fleet-tls.service systemd-journal-upload.service
    'journal-fleet-receiver@*.service')

echo "lane: load guest, $(systemctl --version | head -1), kernel $(uname -r)"
dpkg -i /lane/sysfs-monitors.deb >/tmp/evidence 2>&1
result "the package installs on the load guest" 0 $?
within 20 active presswatch.service
(
    cd /lane || exit
    while IFS= read -r line; do
        bash -c "$line" >>/tmp/evidence 2>&1 || echo "lane: the recipe's step failed: $line"
    done < <(fleet_guide_lines 1 'deploy\/fleet\/')
    deploy/fleet/fleet-certs.sh board board2 >>/tmp/evidence 2>&1
    deploy/fleet/fleet-admit.sh board2 >>/tmp/evidence 2>&1
)
result "board1's lines reach the load guest's collector" yes \
    "$(fleet_lines_since "$(date +%s)" && echo yes || echo no)"
fleet_load_checks
echo "lane: checks end"
systemctl poweroff
