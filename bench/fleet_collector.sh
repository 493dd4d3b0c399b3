#!/usr/bin/env bash
# What one collector of the fleet's journal holds, on this machine's
# loopback: the terminator with the configuration collector-setup.sh writes
# (deploy/fleet/common.sh), one systemd-journal-remote per board, and
# simulated boards (bench/fleet_client.py), each with a certificate of its own
# from its own loopback address. Prints the entries each second the
# collector took, entries lost, and the memory each board costs.
set -euo pipefail

usage() {
    cat <<'USAGE'
usage: bench/fleet_collector.sh steady BOARDS RATE SECONDS
       bench/fleet_collector.sh burst BOARDS ENTRIES

  steady  BOARDS boards send RATE entries a second each for SECONDS, as the
          uploader sends a board's lines (a POST each half second); the
          monitors' steady rate is about 2.2
  burst   BOARDS boards send ENTRIES entries each at once, as fast as the
          collector takes them (boards catching up after an outage)

Prints the entries sent and stored, the entries a second, the uploads that
failed, the memory (PSS) of the receivers and of the terminator, in all and
per board, the CPU time they took, and the disk the boards' folders take. Needs haproxy, systemd-journal-remote, openssl and python3;
sends to 127.0.0.0/8 only, and removes what it made.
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
steady) [[ $# -eq 4 ]] || usage_error "steady needs BOARDS RATE SECONDS" ;;
burst) [[ $# -eq 3 ]] || usage_error "burst needs BOARDS ENTRIES" ;;
*) usage_error "steady or burst" ;;
esac
mode=$1 boards=$2
[[ $boards =~ ^[1-9][0-9]*$ && $boards -le 1000 ]] || usage_error "BOARDS is a number from 1 to 1000"
for tool in /usr/sbin/haproxy /lib/systemd/systemd-journal-remote; do
    [[ -x $tool ]] || fail 5 "$tool is missing (apt-get install haproxy systemd-journal-remote)"
done
port=19632
work=$(mktemp -d /tmp/fleet-bench.XXXXXX)
pids=()
stop() {
    local pid
    for pid in "${pids[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
    for pid in "${pids[@]}"; do
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$work"
}
trap stop EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
ulimit -n "$(ulimit -Hn)"

# The CA and a certificate per board, one key shared (a bench's shortcut:
# the terminator routes by the certificate's name, not its key).
certs=$work/certs
mkdir -p "$certs/boards" "$work/run" "$work/store"
export FLEET_CA_PASSPHRASE=bench-passphrase
"$repo/deploy/fleet/fleet-certs.sh" -d "$certs" ca >/dev/null
"$repo/deploy/fleet/fleet-certs.sh" -d "$certs" collector collector >/dev/null
cp "$certs/collector.pem" "$work/terminator.pem"
cp "$certs/collector.key" "$work/terminator.pem.key"
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$certs/board.key" 2>/dev/null
printf 'extendedKeyUsage=clientAuth\n' >"$certs/ext"
# shellcheck disable=SC2016 # expanded by the inner shell
seq "$boards" | xargs -P "$(nproc)" -I{} sh -c '
    openssl req -new -key "$1/board.key" -subj "/CN=board$2" 2>/dev/null |
        openssl x509 -req -CA "$1/ca.pem" -CAkey "$1/ca.key" -passin env:FLEET_CA_PASSPHRASE \
            -days 2 -extfile "$1/ext" -out "$1/boards/board$2.pem" 2>/dev/null' sh "$certs" {}

# One receiver per board, as journal-fleet-receiver@NAME runs it.
names=$(seq -f 'board%g' "$boards")
receivers=()
for name in $names; do
    mkdir -p "$work/store/$name"
    python3 "$repo/deploy/fleet/fleet-receiver.py" --listen "$work/run/$name.sock" \
        --output="$work/store/$name/$name.journal" 2>>"$work/receivers.log" &
    pids+=($!)
    receivers+=($!)
done
mkdir -p "$work/etc"
cp "$certs/ca.pem" "$certs/crl.pem" "$work/etc/"
terminator_files "$work/etc"
terminator_map <<<"$names" >"$work/etc/boards.map"
terminator_config "$port" "$work/terminator.pem" "$work/etc" "$work/run" "$work/admin.sock" \
    $((boards * 4 + 100)) 32 8 <<<"$names" >"$work/haproxy.cfg"
for _ in $(seq 100); do
    [[ $(find "$work/run" -name '*.sock' | wc -l) -eq $boards ]] && break
    sleep 0.1
done
/usr/sbin/haproxy -f "$work/haproxy.cfg" >"$work/terminator.log" 2>&1 &
terminator=$!
pids+=("$terminator")
sleep 1
kill -0 "$terminator" || {
    cat "$work/terminator.log" >&2
    fail 1 "the terminator did not start"
}

# Memory: the proportional share of each process, so that the pages the
# receivers share are counted once, in all and of it what no file backs
# (the pages of the journal files they map the kernel can take back).
pss_of() {
    local pid
    for pid in "$@"; do
        cat "/proc/$pid/smaps_rollup" 2>/dev/null || true
    done | awk '/^Pss:/ { all += $2 } /^Pss_Anon:/ { anon += $2 } END { print all + 0 "/" anon + 0 }'
}
uploader=(python3 "$repo/bench/fleet_client.py" --ca "$certs/ca.pem" --port "$port")
load=("${uploader[@]}" "$mode" "$certs" "${@:2}")
# Each receiver and the systemd-journal-remote it writes with.
receiving() {
    local pid
    for pid in "${receivers[@]}"; do
        echo "$pid"
        pgrep -P "$pid" || true
    done
}
if [[ $mode == steady ]]; then
    # Memory sampled half way, while every board is sending.
    "${load[@]}" >"$work/load.json" &
    client=$!
    pids+=("$client")
    sleep "$(awk -v s="$4" 'BEGIN { print s / 2 }')"
    # shellcheck disable=SC2046 # process ids
    receivers_kb=$(pss_of $(receiving))
    terminator_kb=$(pss_of "$terminator")
    wait "$client"
else
    # Each board's entries made beforehand, then sent by curl, one process
    # a board, as the uploader sends them after an outage.
    "${uploader[@]}" write "$certs" "$boards" "$3" "$work/entries"
    started=$(date +%s%N)
    senders=()
    : >"$work/failed"
    for name in $names; do
        n=${name#board}
        curl -sS --fail -X POST -T "$work/entries/$name" -H 'Content-Type: application/vnd.fdo.journal' \
            -H 'Accept: text/plain' --interface "127.1.$((n / 250)).$((n % 250 + 1))" \
            --cacert "$certs/ca.pem" --cert "$certs/boards/$name.pem" --key "$certs/board.key" \
            --resolve "collector:$port:127.0.0.1" "https://collector:$port/upload" -o /dev/null 2>>"$work/curl.log" || echo "$name" >>"$work/failed" &
        senders+=($!)
    done
    wait "${senders[@]}"
    [[ ! -s $work/curl.log ]] || sed 's/^/curl: /' "$work/curl.log" | sort | uniq -c | head -5 >&2
    seconds=$(awk -v ns=$(($(date +%s%N) - started)) 'BEGIN { printf "%.2f", ns / 1e9 }')
    # shellcheck disable=SC2046 # process ids
    receivers_kb=$(pss_of $(receiving))
    terminator_kb=$(pss_of "$terminator")
    python3 -c 'import json, sys
boards, entries, seconds, failed = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4])
print(json.dumps({"sent": {f"board{i}": entries for i in range(1, boards + 1)}, "failed": failed, "seconds": seconds}))' \
        "$boards" "$3" "$seconds" "$(wc -l <"$work/failed")" >"$work/load.json"
fi
# What each board's folder holds, once the receivers have written the last.
sleep 2
stored=0
lost_boards=0
while IFS=' ' read -r name sent; do
    held=$(journalctl --directory="$work/store/$name" -o cat 2>/dev/null | wc -l)
    stored=$((stored + held))
    ((held == sent)) || lost_boards=$((lost_boards + 1))
done < <(python3 -c 'import json, sys; [print(k, v) for k, v in json.load(sys.stdin)["sent"].items()]' <"$work/load.json")
# CPU: the seconds the receivers and the terminator ran, user and system,
# over the whole run; disk: what the boards' folders take, and the bytes a
# stored entry takes in the journal files beyond the first file's 8 MiB.
cpu_of() {
    local pid
    for pid in "$@"; do
        cat "/proc/$pid/stat" 2>/dev/null || true
    done | awk -v hz="$(getconf CLK_TCK)" '{ sub(/^.*\) /, ""); n += $12 + $13 } END { printf "%.1f", n / hz }'
}
# shellcheck disable=SC2046 # process ids
receivers_cpu=$(cpu_of $(receiving))
terminator_cpu=$(cpu_of "$terminator")
disk=$(du -sb "$work/store" | cut -f1)
python3 - "$work/load.json" "$stored" "$lost_boards" "$receivers_kb" "$terminator_kb" "$boards" "$mode" \
    "$receivers_cpu" "$terminator_cpu" "$disk" <<'PYTHON'
import json, sys
load = json.load(open(sys.argv[1]))
stored, lost_boards, boards = int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[6])
rkb, rkb_anon = (int(x) for x in sys.argv[4].split("/"))
tkb, tkb_anon = (int(x) for x in sys.argv[5].split("/"))
sent = sum(load["sent"].values())
print(f"{sys.argv[7]}: {boards} boards, {sent} entries sent in {load['seconds']} s "
      f"({sent / load['seconds']:.0f} entries/s), {stored} stored, {sent - stored} lost "
      f"({lost_boards} boards short), {load['failed']} uploads failed")
print(f"memory (PSS): receivers {rkb / 1024:.1f} MiB ({rkb / boards:.0f} KiB a board, "
      f"{rkb_anon / boards:.0f} KiB of it anonymous), terminator {tkb / 1024:.1f} MiB "
      f"({tkb / boards:.0f} KiB a board, {tkb_anon / boards:.0f} KiB anonymous)")
rcpu, tcpu, disk = float(sys.argv[8]), float(sys.argv[9]), int(sys.argv[10])
print(f"CPU: receivers {rcpu:.1f} s, terminator {tcpu:.1f} s over {load['seconds']} s "
      f"({100 * (rcpu + tcpu) / load['seconds']:.1f} % of one core)")
print(f"disk: {disk / 2**20:.1f} MiB ({disk / boards / 2**20:.1f} MiB a board), "
      f"{max(disk - boards * 8 * 2**20, 0) / max(stored, 1):.0f} bytes an entry beyond each board's first 8 MiB")
PYTHON
