# shellcheck shell=bash
# shellcheck disable=SC2154 # fleet_store is fleet-checks.sh's
# The systemd lane's checks of a collector under load, sourced by
# fleet-load-guest.sh (fleet-checks.sh's functions at hand): board2's huge
# entry, refused, then its flood under a cap, while board1's lines are all
# kept.

fleet_load_checks() {
    local before sender most pid restarts
    cd /lane || return
    # A huge entry: one field of 200 MiB. board2's receiver refuses it
    # before it holds it (413), and goes on, as does board1's.
    restarts=$(systemctl show -P NRestarts journal-fleet-receiver@board2.service)
    pid=$(systemctl show -P MainPID journal-fleet-receiver@board1.service)
    timeout 120 python3 /lane/fleet_client.py huge fleet-ca/board2.pem fleet-ca/board2.key 200 >/tmp/fleet-huge.log 2>&1
    result "a huge entry is refused by board2's receiver, which says so" yes \
        "$(within 30 bash -c "journalctl -q -o cat -u journal-fleet-receiver@board2.service | grep -q 'refused an entry larger than'" && echo yes || echo no)"
    result "board2's receiver goes on after the huge entry, not started again" "active $restarts" \
        "$(systemctl is-active journal-fleet-receiver@board2.service) $(systemctl show -P NRestarts journal-fleet-receiver@board2.service)"
    result "board1's receiver went on through board2's huge entry" "$pid" \
        "$(systemctl show -P MainPID journal-fleet-receiver@board1.service)"
    result "board1's lines arrive after board2's huge entry" yes "$(fleet_lines_since "$(date +%s)" && echo yes || echo no)"
    # A board that fills: unique entries from board2 for 150 s (or 600
    # MiB), with the cap at 48 MiB a board, at least three times the cap
    # taken. Its folder stays within the cap, the oldest of its files gone;
    # board1's lines are all kept.
    deploy/fleet/collector-setup.sh --board-cap 48M fleet-ca/ca.pem fleet-ca/localhost.pem fleet-ca/localhost.key \
        fleet-ca/crl.pem >/tmp/fleet-step.log 2>&1
    result "the collector's set-up takes a cap of 48 MiB a board" 0 $?
    before=$(fleet_collected voltprobe ' V$')
    fleet_python send fleet-ca/board2.pem fleet-ca/board2.key 600 4096 150 >/tmp/fleet-flood.log 2>&1 &
    sender=$!
    most=$(fleet_largest_store board2 "$sender")
    echo "lane: board2's flood (entries, uploads failed, MiB taken): $(cat /tmp/fleet-flood.log); its folder held $most bytes at most"
    result "board2's flood took three times the cap at least, with at most one upload failed" yes \
        "$(awk '$3 >= 144 && $2 <= 1 { ok = 1 } END { print ok ? "yes" : "no" }' /tmp/fleet-flood.log)"
    result "board2's folder stayed within its cap of 48 MiB" yes "$( ((most <= 48 << 20)) && echo yes || echo no)"
    result "board2's oldest lines are gone, its newest kept" "0 1" \
        "$(journalctl -q -o cat -D "$fleet_store/board2" | grep -c '^flood 0 ') $(journalctl -q -o cat -D "$fleet_store/board2" | grep -c "^flood $(($(awk '{ print $1 }' /tmp/fleet-flood.log) - 1)) ")"
    result "board1's lines are all kept after board2's flood" yes \
        "$( (($(fleet_collected voltprobe ' V$') >= before)) && echo yes || echo no)"
}
