#!/usr/bin/env bash
# What a restart in the middle of a long upload costs the fleet's journal,
# on this machine's loopback: Debian's systemd-journal-upload sends a
# board's journal of ENTRIES lines, each with a text of its own, through the
# terminator with the configuration collector-setup.sh writes
# (deploy/fleet/common.sh) to the board's systemd-journal-remote; once the
# receiver holds a quarter of them, the front (the terminator), the
# receiver (deploy/fleet/fleet-receiver.py and its writer), or the board's
# uploader (as a power cut ends it: SIGKILL) is
# ended and started again, and the uploader tries again until it is done,
# as its unit does. Prints, for each, the entries sent, stored, stored more
# than once and lost.
set -euo pipefail

usage() {
    cat <<'USAGE'
usage: bench/fleet_resend.sh [ENTRIES]

Uploads a journal of ENTRIES entries (default 60000) four times: without a
restart, and with a restart of the front, of the receiver and of the board
once the receiver holds a quarter of them. Prints one line each: what was
restarted, the entries sent, stored, stored twice or more, and lost.
Needs haproxy, systemd-journal-remote, openssl and python3; sends to
127.0.0.1 only, and removes what it made.
USAGE
}

repo=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=deploy/fleet/common.sh
source "$repo/deploy/fleet/common.sh"
case ${1:-} in
-h | --help)
    usage
    exit 0
    ;;
esac
entries=${1:-60000}
[[ $entries =~ ^[1-9][0-9]{0,6}$ ]] || usage_error "ENTRIES is a number from 1 to 9999999"
for tool in /usr/sbin/haproxy /lib/systemd/systemd-journal-remote /lib/systemd/systemd-journal-upload; do
    [[ -x $tool ]] || fail 5 "$tool is missing (apt-get install haproxy systemd-journal-remote)"
done
port=19732
work=$(mktemp -d /tmp/fleet-resend.XXXXXX)
terminator='' receiver='' uploader=''
stop() {
    local pid
    [[ -z $uploader ]] || pkill -P "$uploader" 2>/dev/null || true
    for pid in $uploader $receiver $terminator; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$work"
}
trap stop EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
cd "$work"

export FLEET_CA_PASSPHRASE=bench-passphrase
for what in ca "collector localhost" "board board1"; do
    # shellcheck disable=SC2086 # the words of what to make
    "$repo/deploy/fleet/fleet-certs.sh" $what >/dev/null
done
mkdir -p etc run
cp fleet-ca/ca.pem fleet-ca/crl.pem etc/
cp fleet-ca/localhost.pem terminator.pem
cp fleet-ca/localhost.key terminator.pem.key
terminator_files etc
echo board1 | terminator_map >etc/boards.map
echo board1 | terminator_config "$port" "$work/terminator.pem" "$work/etc" "$work/run" "$work/admin.sock" 100 32 8 \
    >haproxy.cfg

# The board's journal: ENTRIES lines of voltprobe's, each its number.
python3 - "$entries" >source.export <<'PYTHON'
import os, sys, time
boot, start = os.urandom(16).hex(), time.time_ns() // 1000 - 10**9
for n in range(int(sys.argv[1])):
    sys.stdout.write(f"__REALTIME_TIMESTAMP={start + n * 1000}\n__MONOTONIC_TIMESTAMP={n * 1000 + 1}\n"
                     f"_BOOT_ID={boot}\n_HOSTNAME=board1\n_SYSTEMD_UNIT=voltprobe.service\n"
                     f"MESSAGE=entry {n} 1.234 V\n\n")
PYTHON
/lib/systemd/systemd-journal-remote --output="$work/source.journal" source.export 2>/dev/null

until_true() {
    local deadline=$((SECONDS + 120))
    until "$@"; do
        ((SECONDS < deadline)) || return 1
        sleep 0.05
    done
}
start_receiver() {
    python3 "$repo/deploy/fleet/fleet-receiver.py" --listen "$work/run/board1.sock" \
        --output="$work/store/board1.journal" 2>>receiver.log &
    receiver=$!
    until_true test -S run/board1.sock
}
start_terminator() {
    /usr/sbin/haproxy -f haproxy.cfg >>terminator.log 2>&1 &
    terminator=$!
    until_true python3 -c 'import socket, sys; socket.create_connection(("127.0.0.1", int(sys.argv[1])), 1).close()' \
        "$port" 2>/dev/null
}
# The uploader as its unit runs it: started again 0.2 s after it failed
# (the unit waits 10 s), until it sent everything.
upload_loop() {
    until /lib/systemd/systemd-journal-upload --url="https://localhost:$port" --key=fleet-ca/board1.key \
        --cert=fleet-ca/board1.pem --trust=fleet-ca/ca.pem --save-state="$work/state" --follow=no \
        --file="$work/source.journal" >>upload.log 2>&1; do
        sleep 0.2
    done
}
stored() { journalctl -q -o cat --directory="$work/store" 2>/dev/null | grep -c '^entry ' || true; }
quarter() { (($(stored) >= entries / 4)); }

for restart in none front receiver board; do
    rm -rf store state run/board1.sock
    mkdir -p store
    start_receiver
    start_terminator
    upload_loop &
    uploader=$!
    if [[ $restart != none ]]; then
        until_true quarter
        case $restart in
        front)
            kill "$terminator"
            wait "$terminator" || true
            start_terminator
            ;;
        receiver)
            # As systemd ends the unit: the receiver and its writer at once.
            # shellcheck disable=SC2046 # process ids
            kill -9 "$receiver" $(pgrep -P "$receiver") 2>/dev/null || true
            wait "$receiver" 2>/dev/null || true
            rm -f run/board1.sock
            start_receiver
            ;;
        board)
            pkill -9 -P "$uploader" || true
            ;;
        esac
    fi
    wait "$uploader"
    uploader=
    whole() { (($(journalctl -q -o cat --directory="$work/store" 2>/dev/null | sort -u | grep -c '^entry ') >= entries)); }
    until_true whole || true
    journalctl -q -o cat --directory="$work/store" 2>/dev/null | grep '^entry ' | sort | uniq -c |
        awk -v restart="$restart" -v sent="$entries" '{ stored += $1; unique++; if ($1 > 1) twice += $1 - 1 }
            END { printf "restart of the %s: %d sent, %d stored, %d stored twice or more, %d lost\n",
                  restart, sent, stored, twice, sent - unique }'
    kill "$terminator" "$receiver" 2>/dev/null || true
    wait "$terminator" "$receiver" 2>/dev/null || true
    terminator='' receiver=''
done
