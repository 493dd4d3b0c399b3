#!/usr/bin/env bash
# The collector's terminator as deploy/fleet/common.sh configures it, run by
# HAProxy on the loopback in front of two boards' systemd-journal-remote:
# each board's lines land in its own file whatever names they claim, only
# admitted names get through, and the caps per address and per name and the
# handshake's time-out hold. Sends to 127.0.0.0/8 only. Each wait is for what
# it waits for, within one generous limit (a bound on a hang, not on speed).
limit=30
set -uo pipefail

if [[ $# -ne 1 ]]; then
    echo "usage: fleet_terminator_test.sh REPO" >&2
    exit 2
fi
for tool in openssl python3 journalctl; do
    if ! command -v "$tool" >/dev/null; then
        echo "SKIPPED: $tool is not installed"
        exit 77
    fi
done
repo=$(cd "$1" && pwd)
# shellcheck source=deploy/fleet/common.sh
source "$repo/deploy/fleet/common.sh"
work=$(mktemp -d)
pids=()
cleanup() {
    local pid
    for pid in "${pids[@]}"; do
        kill "$pid" 2>/dev/null
        wait "$pid" 2>/dev/null
    done
    rm -rf "$work"
}
trap cleanup EXIT
cd "$work" || exit 1
# shellcheck source=tests/support/checks.sh
source "$repo"/tests/support/checks.sh
need_collector_tools

export FLEET_CA_PASSPHRASE=test-passphrase
certs=$repo/deploy/fleet/fleet-certs.sh
for what in ca "collector localhost" "board board1" "board board2" "board board4" "board board5" "board board6"; do
    # shellcheck disable=SC2086 # the words of what to make
    "$certs" $what >/dev/null || exit 1
done
# Certificates of the fleet's CA that fleet-certs.sh would not make.
odd() {
    openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "$2" -keyout "odd-$1.key" \
        -out "odd-$1.csr" 2>/dev/null &&
        openssl x509 -req -in "odd-$1.csr" -CA fleet-ca/ca.pem -CAkey fleet-ca/ca.key -passin env:FLEET_CA_PASSPHRASE \
            -days 2 -extfile <(echo extendedKeyUsage=clientAuth) -out "odd-$1.pem" 2>/dev/null
}
odd empty '/CN='
odd nosubject '/'
odd dots '/CN=..\/..\/x'
odd newline $'/CN=board1\nadmitted board="board1'
odd unadmitted '/CN=board3'
odd twonames '/CN=board2/CN=board1'
# Names no -subj can give: board1 and a NUL, with and without more after it.
for name in 'nul-suffix|board1\x00.evil' 'nul-end|board1\x00'; do
    "$repo/kernel/systemd/fleet-odd-cert.sh" fleet-ca "odd-${name%%|*}" "${name#*|}" || exit 1
done

# The boards' receivers, the terminator with 4 connections an address and
# 2 a name, on a port of its own, board5 not admitted yet. board4's
# connections are held open at first, so that they count against no name
# the first uploads use.
boards=(board1 board2 board4 board5 board6)
mkdir -p run etc
for name in "${boards[@]}"; do
    mkdir -p "store/$name"
    python3 "$repo/deploy/fleet/fleet-receiver.py" --listen "$work/run/$name.sock" \
        --output="$work/store/$name/$name.journal" 2>>receivers.log &
    pids+=($!)
done
cp fleet-ca/localhost.pem terminator.pem
cp fleet-ca/localhost.key terminator.pem.key
cp fleet-ca/ca.pem fleet-ca/crl.pem etc/
terminator_files etc
port=$((20000 + RANDOM % 20000))
printf 'board1\nboard2\nboard4\nboard6\n' | terminator_map >etc/boards.map
printf 'board1\nboard2\nboard4\nboard6\n' | terminator_config "$port" "$work/terminator.pem" "$work/etc" "$work/run" \
    "$work/admin.sock" 200 4 2 >haproxy.cfg

# Polls until the command succeeds, for at most $limit seconds.
until_true() {
    local deadline=$((SECONDS + limit))
    until "$@"; do
        ((SECONDS < deadline)) || return 1
        sleep 0.05
    done
}
sockets() { [[ $(find run -type s | wc -l) -eq ${#boards[@]} ]]; }
until_true sockets || echo "the receivers' sockets did not appear"
/usr/sbin/haproxy -f haproxy.cfg >terminator.log 2>&1 &
pids+=($!)
listening() { python3 -c 'import socket, sys; socket.create_connection(("127.0.0.1", int(sys.argv[1])), 1).close()' "$port" 2>/dev/null; }
until_true listening || echo "the terminator is not listening"

# Connections held open until the terminator closes them, each timed from
# its opening to its close, side by side with the rest: bare ones from one
# address, past the cap per address; board4's from five addresses, past the
# cap per name. Those over a cap close at once; those held close at the
# time-out for a client that sends nothing (5 s): within twice that, room
# for a loaded machine to be late, and short of any other time-out of the
# configuration (the next is the server's, 30 s). Prints how many were held,
# and whether each held one closed at that time-out.
held() {
    python3 - "$port" "$limit" "$@" <<'PYTHON'
import selectors, socket, ssl, sys, time
port, limit, count, cert, source = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5]
watch = selectors.DefaultSelector()
opened = 0
for i in range(count):
    # Bare ones from the one address given, TLS ones each from its own.
    address = source if cert == "-" else f"{source}.{i + 1}"
    try:
        s = socket.create_connection(("127.0.0.1", port), limit, source_address=(address, 0))
        if cert != "-":
            ctx = ssl.create_default_context(cafile="fleet-ca/ca.pem")
            ctx.check_hostname = False
            ctx.load_cert_chain(cert + ".pem", cert + ".key")
            s = ctx.wrap_socket(s, server_hostname="localhost")
        s.setblocking(False)
        watch.register(s, selectors.EVENT_READ, time.monotonic())
        opened += 1
    except OSError:
        pass
lasted = []
deadline = time.monotonic() + limit + 10
while watch.get_map() and time.monotonic() < deadline:
    for key, _ in watch.select(deadline - time.monotonic()):
        try:
            if key.fileobj.recv(4096):
                continue
        except (BlockingIOError, ssl.SSLWantReadError):
            continue
        except OSError:
            pass
        lasted.append(time.monotonic() - key.data)
        watch.unregister(key.fileobj)
        key.fileobj.close()
held = [t for t in lasted if t >= 4]
timed_out = not watch.get_map() and all(4.5 <= t < 10 for t in held)
print(len(held), "yes" if timed_out else "no (" + " ".join(f"{t:.1f}" for t in sorted(lasted)) + " s)")
PYTHON
}
held 10 - 127.0.0.9 >held-address &
holders=($!)
held 5 fleet-ca/board4 127.0.1 >held-name &
holders+=($!)

# One voltage line, with the fields given, uploaded with the key and
# certificate $1.key and $1.pem.
upload() {
    local name=$1
    shift
    printf '%s\n' "__REALTIME_TIMESTAMP=$(date +%s%6N)" "$@" '' >entry
    /lib/systemd/systemd-journal-upload --url="https://localhost:$port" --key="$name.key" --cert="$name.pem" \
        --trust=fleet-ca/ca.pem --save-state="$work/state-$RANDOM" entry >upload.log 2>&1
}
lines() { journalctl -q -o cat --file "$work/store/$1/*.journal" 2>/dev/null | grep -c "$2"; }
admitted_lines() { awk '$1 == "admitted" && $2 == "board=\"board1\""' terminator.log | wc -l; }

upload fleet-ca/board1 _HOSTNAME=board1 'MESSAGE=own 1.2 V'
check "board1's line is taken" 0 $?
# board2's certificate, board1's name, machine and boot, an hour back.
printf '%s\n' "__REALTIME_TIMESTAMP=$(($(date +%s%6N) - 3600000000))" _HOSTNAME=board1 \
    _MACHINE_ID=0123456789abcdef0123456789abcdef _BOOT_ID=fedcba9876543210fedcba9876543210 \
    'MESSAGE=forged 1.2 V' '' >entry
/lib/systemd/systemd-journal-upload --url="https://localhost:$port" --key=fleet-ca/board2.key \
    --cert=fleet-ca/board2.pem --trust=fleet-ca/ca.pem --save-state="$work/state-forged" entry >upload.log 2>&1
check "board2's line in board1's name is taken" 0 $?
# Both lines in their files and board1's connection logged, or the limit.
stored() { [[ $(lines board1 own) -ge 1 && $(lines board2 forged) -ge 1 && $(admitted_lines) -ge 1 ]]; }
until_true stored
check "board1's file holds its own line" 1 "$(lines board1 own)"
check "board1's file holds none of board2's lines in its name" 0 "$(lines board1 forged)"
check "board2's file holds board2's lines in board1's name" 1 "$(lines board2 forged)"
admitted=$(admitted_lines)
check "the terminator logged board1's connection under its name" 1 "$admitted"

# Certificates of the fleet's CA for no admitted name: refused, the reason
# logged, nothing stored.
state() { find store -type f -printf '%P %s\n' | sort && journalctl -q -o export --file "$work/store/*/*.journal" | sha256sum; }
before=$(state)
refusals() { grep -c "^refused .* why=\"$1\"" terminator.log; }
while IFS='|' read -r name reason; do
    check "the certificate $name is made" yes "$([[ -s odd-$name.pem ]] && echo yes || echo no)"
    logged=$(refusals "$reason")
    upload "odd-$name" _HOSTNAME=board1 "MESSAGE=$name 1.2 V"
    check "a certificate of the fleet's CA ($name) is refused" 1 $?
    logged_more() { [[ $(refusals "$reason") -gt $logged ]]; }
    until_true logged_more
    check "the terminator says why it refused $name" $((logged + 1)) "$(refusals "$reason")"
done <<'CASES'
empty|not a host name
nosubject|not a host name
dots|not a host name
newline|not a host name
nul-suffix|not a host name
nul-end|not a host name
unadmitted|not admitted
twonames|two names
CASES
check "nothing is stored from the refused certificates" "$before" "$(state)"
check "a name with a line break writes no line of its own" "$admitted" "$(admitted_lines)"
# Clients the handshake refuses, and an admitted board that sends nothing:
# each its own words in the terminator's log, on a line of its own kind.
logged() { grep -c "^$1 .*$2" terminator.log; }
while IFS='|' read -r kind words what; do
    before=$(logged "$kind" "$words")
    case $what in
    plain) curl -sS --max-time 5 "http://localhost:$port/upload" ;;
    bare) curl -sS --max-time 5 --cacert fleet-ca/ca.pem "https://localhost:$port/upload" ;;
    old) curl -sS --max-time 5 --tlsv1.1 --tls-max 1.1 --cacert fleet-ca/ca.pem --cert fleet-ca/board1.pem \
        --key fleet-ca/board1.key "https://localhost:$port/upload" ;;
    silent) openssl s_client -connect "127.0.0.1:$port" -CAfile fleet-ca/ca.pem -cert fleet-ca/board1.pem \
        -key fleet-ca/board1.key </dev/null ;;
    esac >/dev/null 2>&1
    status=$?
    [[ $kind == closed ]] || check "$what: no upload is taken" yes "$([[ $status -ne 0 ]] && echo yes || echo no)"
    logged_more() { [[ $(logged "$kind" "$words") -gt $before ]]; }
    until_true logged_more
    check "$what: the terminator logs $kind ... $words" $((before + 1)) "$(logged "$kind" "$words")"
done <<'CASES'
refused|tls="plain HTTP, not TLS"|plain
refused|tls="no certificate"|bare
refused|tls="a TLS version refused"|old
closed|board="board1" why="no request" handshake="done"|silent
CASES

# The suites: TLS 1.2's CBC ones (two with a SHA-1 MAC) and one without
# forward secrecy refused, each AEAD one of the terminator's list that the
# collector's EC key can serve taken, and TLS 1.3.
suite() {
    openssl s_client -connect "127.0.0.1:$port" -CAfile fleet-ca/ca.pem -cert fleet-ca/board1.pem \
        -key fleet-ca/board1.key "$@" </dev/null >/dev/null 2>&1 && echo taken || echo refused
}
for cipher in ECDHE-ECDSA-AES128-SHA ECDHE-ECDSA-AES256-SHA ECDHE-ECDSA-AES128-SHA256 AES128-GCM-SHA256; do
    check "TLS 1.2 with $cipher is refused" refused "$(suite -tls1_2 -cipher "$cipher")"
done
for cipher in ${terminator_tls12_suites//:/ }; do
    [[ $cipher == ECDHE-ECDSA-* ]] || continue
    check "TLS 1.2 with $cipher is taken" taken "$(suite -tls1_2 -cipher "$cipher")"
done
check "TLS 1.3 is taken" taken "$(suite -tls1_3)"

wait "${holders[@]}"
read -r address_held address_timed_out <held-address
read -r name_held name_timed_out <held-name
check "one address holds 4 connections at most" 4 "$address_held"
check "one name holds 2 connections at most" 2 "$name_held"
check "no connection without a handshake is held past 5 s" yes "$address_timed_out"
check "no connection without a request is held past 5 s" yes "$name_timed_out"
# The 10 bare connections from 127.0.0.9, 4 of them held: 6 refused over the
# cap, each counted.
check "the refusals over the cap per address are counted" "::ffff:127.0.0.9 6" \
    "$(terminator_over_cap admin.sock | grep -F '127.0.0.9 ')"

# Changes that end no one else's upload: board2's stays open while board5
# is admitted, board4 taken off and board6's certificate revoked, and is
# taken whole; board4's and board6's own, open as theirs change, end.
slows=()
for name in board2 board4 board6; do
    python3 "$repo/bench/fleet_client.py" --ca fleet-ca/ca.pem --port "$port" slow "fleet-ca/$name.pem" \
        "fleet-ca/$name.key" "$name" "$work/changed" >"slow-$name" 2>&1 &
    slows+=($!)
    pids+=($!)
done
started() { [[ -e changed.board2.started && -e changed.board4.started && -e changed.board6.started ]]; }
until_true started
terminator_admit admin.sock "$work/etc" board5 "$work/run"
check "board5 is admitted on the running terminator" 0 $?
upload fleet-ca/board5 _HOSTNAME=board5 'MESSAGE=admitted 1.2 V'
check "board5's first upload after its admission is taken" 0 $?
terminator_remove admin.sock "$work/etc" board4
upload fleet-ca/board4 _HOSTNAME=board4 'MESSAGE=removed 1.2 V'
check "board4's upload after its removal is refused" 1 $?
"$certs" revoke board6 >/dev/null && cp fleet-ca/crl.pem etc/crl.pem
check "revoking board6 ends the uploads of board6 alone" board6 "$(terminator_revoke admin.sock "$work/etc")"
upload fleet-ca/board6 _HOSTNAME=board6 'MESSAGE=revoked 1.2 V'
check "board6's upload after its revocation is refused" 1 $?
check "board6's refusal is logged as a revoked certificate's" 1 "$(grep -c '^refused .*verify=23' terminator.log)"
touch changed
wait "${slows[@]}"
read -r board2_status board2_sent <slow-board2
check "board2's upload, open across an admission, a removal and a revocation, is taken" 202 "$board2_status"
held_all() { [[ $(lines board2 "^slow board2 ") -ge $board2_sent ]]; }
until_true held_all
check "every entry of board2's upload is stored" "$board2_sent" "$(lines board2 "^slow board2 ")"
check "board4's upload in progress ends at its removal" cut "$(cut -d' ' -f1 slow-board4)"
check "board6's upload in progress ends at its revocation" cut "$(cut -d' ' -f1 slow-board6)"

checks_end fleet-terminator
