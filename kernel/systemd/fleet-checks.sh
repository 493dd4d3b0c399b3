# shellcheck shell=bash
# The systemd lane's checks of the fleet's journal, sourced by fleet-guest.sh
# (whose result and within they use). The guest is collector and board at
# once, the collector on the loopback as localhost, the board board1: the
# fleet guide's recipe runs as printed, with those names; then boards that the
# fleet's CA did not admit try to upload, and admitted ones attack: a
# forgery in board1's name, odd names, idle connections (a flood and a huge
# entry are fleet-load-checks.sh's, in a guest of their own). Attackers connect from 127.0.0.2 and 127.0.0.3, so that the cap per
# address, which board1 on ::1 shares with no one, is theirs alone.

fleet_store=/var/log/journal/fleet
fleet_url=https://localhost:19532
fleet_guide=${fleet_guide:-/lane/docs/fleet.md}
# The CA's passphrase, as where no one types it.
export FLEET_CA_PASSPHRASE=lane-passphrase

# The fleet guide's (docs/fleet.md) commands of "Many boards, one journal", in its code block $1,
# that begin with $2, with the lane's names for its machines: the collector
# localhost, the board board1, the board that is shut out board9.
fleet_guide_lines() {
    awk -v want="$1" '/^# Many boards, one journal/ { inside = 1; next } inside && /^##/ { exit }
        inside && /^```/ { block = !block; blocks += block; next } inside && block && blocks == want { print }' \
        "$fleet_guide" |
        sed -n -e 's/  *#.*//' -e 's/^sudo //' -e 's/collector\.example/localhost/g' \
            -e 's/board17/board1/g' -e 's/board23/board9/g' -e "/^$2/p"
}

# The checks named after the fleet guide's lines, as they print: the lane reads
# them from the guide before the guest boots.
fleet_declared_checks() {
    local line
    for block in 1 2; do
        while IFS= read -r line; do
            echo "- the fleet guide's recipe: $line"
        done < <(fleet_guide_lines "$block" 'deploy\/fleet\/')
    done
    while IFS= read -r line; do
        echo "- the fleet guide's query finds the board's lines: $line"
    done < <(fleet_guide_lines 1 'journalctl ')
}

# What the collector holds, but for board1's folder, which grows as board1
# sends: the files and every entry in them; and how many lines anywhere
# hold the impostors' text.
fleet_store_state() {
    local files
    mapfile -t files < <(find "$fleet_store" -type f -name '*.journal' -not -path "$fleet_store/board1/*" 2>/dev/null | sort)
    {
        find "$fleet_store" -type f -not -path "$fleet_store/board1/*" -printf '%P %s\n' 2>/dev/null | sort
        [[ ${#files[@]} -eq 0 ]] || journalctl -q -o export "${files[@]/#/--file=}" 2>/dev/null
    } | sha256sum
    fleet_all -o cat 2>/dev/null | grep -c impostor
}

# Every board's lines together, as the fleet guide reads them.
fleet_all() { journalctl -q --file "$fleet_store/*/*.journal" "$@"; }

fleet_terminator_log() { journalctl -q -o cat -u journal-fleet-tls.service; }

# How many of the terminator's refusals match the extended regular
# expression $1.
fleet_refusals_logged() { fleet_terminator_log | grep -cE "^refused .*$1"; }

# How many of the terminator's lines hold the field $1 whole (a word
# between blanks, so that board="board1" is no part of a longer name), of
# those that begin with the word $2 (admitted or refused; refused unless
# given).
fleet_log_fields() {
    fleet_terminator_log | awk -v field="$1" -v first="${2:-refused}" '
        $1 == first { for (i = 2; i <= NF; i++) if ($i == field) { n++; break } } END { print n + 0 }'
}

# Uploads one voltage line, in the journal's export format, with the key,
# certificate and CA given, under the name $4 (board1), with the text $5
# (impostor) and the fields $6 besides. Once the board is set up, its
# settings are hidden from the upload, as on a machine of its own: the
# uploader takes each option once.
fleet_upload() {
    local entry status hide=()
    entry=$(mktemp)
    printf '__REALTIME_TIMESTAMP=%s\n_HOSTNAME=%s\n_SYSTEMD_UNIT=voltprobe.service\n%sMESSAGE=%s 1.234 V\n\n' \
        "${7:-$(date +%s%6N)}" "${4:-board1}" "${6:-}" "${5:-impostor}" >"$entry"
    [[ -d /etc/systemd/journal-upload.conf.d ]] &&
        hide=(unshare -m sh -c 'mount -t tmpfs none /etc/systemd/journal-upload.conf.d && exec "$@"' upload)
    "${hide[@]}" /lib/systemd/systemd-journal-upload --url="$fleet_url" --key="$1" --cert="$2" --trust="$3" "$entry" \
        >/tmp/fleet-upload.log 2>&1
    status=$?
    rm -f "$entry"
    return "$status"
}

# Prints "refused" when an upload with the key and certificate given failed
# and the terminator logged a refusal matching $3 (verify=23 for a revoked
# certificate, why="not admitted", ...), else what happened; $4 and $5 as
# fleet_upload's.
fleet_upload_refused() {
    local key=$1 cert=$2 reason=$3 before
    [[ $key == - || -s $key && -s $cert ]] || {
        echo "no certificate $cert to try"
        return
    }
    before=$(fleet_refusals_logged "$reason")
    if fleet_upload "$key" "$cert" /etc/journal-fleet/ca.pem "${@:4}"; then
        echo accepted
    elif within 15 bash -c "source /lane/fleet-checks.sh; (( \$(fleet_refusals_logged '$reason') > $before ))"; then
        echo refused
    else
        echo "refused, but the terminator did not log $reason: $(tail -1 /tmp/fleet-upload.log)"
    fi
}

# One refusal: sets refusal (refused, or what happened instead) and stored
# (unchanged, or how the collector changed), for the caller's two checks.
fleet_refusal() {
    local before
    before=$(fleet_store_state)
    refusal=$(fleet_upload_refused "$@")
    stored=$([[ $(fleet_store_state) == "$before" ]] && echo unchanged || echo "the collector's journal changed")
}

fleet_rogue=/lane/rogue

# A certificate of the fleet's CA for a client, with the subject $2 (in
# openssl's form), that fleet-certs.sh would not make: $fleet_rogue/$1.*.
fleet_rogue_cert() {
    (
        cd "$fleet_rogue" || exit 1
        openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "$2" -keyout "$1.key" -out "$1.csr"
        printf 'extendedKeyUsage=clientAuth\n' >"$1.ext"
        openssl x509 -req -in "$1.csr" -CA /lane/fleet-ca/ca.pem -CAkey /lane/fleet-ca/ca.key \
            -passin env:FLEET_CA_PASSPHRASE -days 30 -extfile "$1.ext" -out "$1.pem"
    ) >/dev/null 2>&1
}

fleet_refusals() {
    mkdir -p "$fleet_rogue"
    local refusal stored
    # No certificate at all.
    fleet_refusal - - 'tls="no certificate"' board1
    result "a board without a certificate is refused" refused "$refusal"
    result "nothing is stored after a board without a certificate" unchanged "$stored"
    # Plain HTTP, told apart from TLS without a certificate in the log.
    local before
    before=$(fleet_refusals_logged 'tls="plain HTTP, not TLS"')
    timeout 10 bash -c 'exec 3<>/dev/tcp/127.0.0.1/19532 && printf "POST /upload HTTP/1.1\r\nHost: localhost\r\n\r\n" >&3 && cat <&3' \
        >/dev/null 2>&1
    result "a plain HTTP client is refused, and logged as one" yes \
        "$(within 15 bash -c "source /lane/fleet-checks.sh; (( \$(fleet_refusals_logged 'tls=\"plain HTTP, not TLS\"') > $before ))" && echo yes || echo no)"
    # Self-signed, in board1's name.
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 -subj /CN=board1 \
        -addext extendedKeyUsage=clientAuth -keyout "$fleet_rogue/self.key" -out "$fleet_rogue/self.pem" >/dev/null 2>&1
    fleet_refusal "$fleet_rogue/self.key" "$fleet_rogue/self.pem" 'verify=18( |$)'
    result "a self-signed certificate is refused" refused "$refusal"
    result "nothing is stored after a self-signed certificate" unchanged "$stored"
    # board1's name from another CA, made as the fleet guide makes the fleet's.
    /lane/deploy/fleet/fleet-certs.sh -d "$fleet_rogue/other" ca >/dev/null
    /lane/deploy/fleet/fleet-certs.sh -d "$fleet_rogue/other" board board1 >/dev/null
    fleet_refusal "$fleet_rogue/other/board1.key" "$fleet_rogue/other/board1.pem" 'verify=20( |$)'
    result "a certificate from another CA is refused" refused "$refusal"
    result "nothing is stored after a certificate from another CA" unchanged "$stored"
    # Signed by the fleet's CA, but for January 2020 only.
    (
        cd "$fleet_rogue" || exit 1
        openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=board1 \
            -keyout expired.key -out expired.csr
        openssl x509 -req -in expired.csr -CA /lane/fleet-ca/ca.pem -CAkey /lane/fleet-ca/ca.key \
            -passin env:FLEET_CA_PASSPHRASE -not_before 20200101000000Z -not_after 20200201000000Z -out expired.pem ||
            # openssl 3.0 has no -not_before: a CA database does it.
            {
                : >index.txt
                printf '%s\n' '[ca]' 'default_ca = fleet' '[fleet]' 'database = index.txt' 'new_certs_dir = .' \
                    'rand_serial = yes' 'default_md = sha256' 'policy = any' '[any]' 'commonName = supplied' >ca.cnf
                openssl ca -batch -notext -config ca.cnf -cert /lane/fleet-ca/ca.pem -keyfile /lane/fleet-ca/ca.key \
                    -passin env:FLEET_CA_PASSPHRASE -startdate 20200101000000Z -enddate 20200201000000Z \
                    -in expired.csr -out expired.pem
            }
    ) >/dev/null 2>&1
    fleet_refusal "$fleet_rogue/expired.key" "$fleet_rogue/expired.pem" 'verify=10( |$)'
    result "an expired certificate of the fleet's CA is refused" refused "$refusal"
    result "nothing is stored after an expired certificate of the fleet's CA" unchanged "$stored"
    # The board's side: board1's own certificate, but a CA that did not sign
    # the collector's.
    local status
    before=$(fleet_store_state)
    if fleet_upload /lane/fleet-ca/board1.key /lane/fleet-ca/board1.pem "$fleet_rogue/other/ca.pem"; then
        status=accepted
    elif grep -q 'SSL certificate problem' /tmp/fleet-upload.log; then
        status=refused
    else
        status="failed otherwise: $(tail -1 /tmp/fleet-upload.log)"
    fi
    result "a board refuses a collector whose certificate its CA did not sign" refused "$status"
    result "nothing is stored after the board refused the collector" unchanged \
        "$([[ $(fleet_store_state) == "$before" ]] && echo unchanged || echo "the collector's journal changed")"
}

# Whether the terminator completes a handshake with board1's certificate
# and the openssl s_client options given, as s_client reports the suite
# agreed on: taken or refused.
fleet_suite() {
    openssl s_client -connect 127.0.0.1:19532 -CAfile /lane/fleet-ca/ca.pem -cert /lane/fleet-ca/board1.pem \
        -key /lane/fleet-ca/board1.key "$@" </dev/null 2>/dev/null |
        grep -qE '^New, TLSv1\.[23], Cipher is [A-Z]' && echo taken || echo refused
}

# Certificates of the fleet's CA whose name is no admitted board's: each
# refused after its handshake, nothing stored, and the name in the
# terminator's log escaped, so that a name holding a line break writes no
# line of its own. A name that is board1's and a NUL, with or without more
# after it, is no host name: refused before it is looked up.
fleet_odd_names() {
    local refusal stored admitted
    fleet_rogue_cert empty '/CN='
    fleet_rogue_cert nosubject '/'
    fleet_rogue_cert dots '/CN=..\/..\/x'
    fleet_rogue_cert newline $'/CN=board1\nadmitted board="board1'
    fleet_rogue_cert unadmitted '/CN=board3'
    fleet_rogue_cert twonames '/CN=board3/CN=board1'
    /lane/fleet-odd-cert.sh /lane/fleet-ca "$fleet_rogue/nul-suffix" 'board1\x00.evil'
    /lane/fleet-odd-cert.sh /lane/fleet-ca "$fleet_rogue/nul-end" 'board1\x00'
    admitted=$(fleet_log_fields 'board="board1"' admitted)
    fleet_refusal "$fleet_rogue/empty.key" "$fleet_rogue/empty.pem" 'why="not a host name"'
    result "a certificate of the fleet's CA with an empty name is refused" refused "$refusal"
    result "nothing is stored after a certificate with an empty name" unchanged "$stored"
    fleet_refusal "$fleet_rogue/nosubject.key" "$fleet_rogue/nosubject.pem" 'why="not a host name"'
    result "a certificate of the fleet's CA without a subject is refused" refused "$refusal"
    result "nothing is stored after a certificate without a subject" unchanged "$stored"
    fleet_refusal "$fleet_rogue/dots.key" "$fleet_rogue/dots.pem" 'why="not a host name"'
    result "a certificate of the fleet's CA named ../../x is refused" refused "$refusal"
    result "nothing is stored after a certificate named ../../x" unchanged "$stored"
    fleet_refusal "$fleet_rogue/newline.key" "$fleet_rogue/newline.pem" 'why="not a host name"'
    result "a certificate of the fleet's CA whose name holds a line break is refused" refused "$refusal"
    result "nothing is stored after a name with a line break" unchanged "$stored"
    fleet_refusal "$fleet_rogue/nul-suffix.key" "$fleet_rogue/nul-suffix.pem" 'why="not a host name"'
    result "a certificate of the fleet's CA named board1, a NUL and .evil is refused" refused "$refusal"
    result "nothing is stored after a certificate named board1, a NUL and .evil" unchanged "$stored"
    fleet_refusal "$fleet_rogue/nul-end.key" "$fleet_rogue/nul-end.pem" 'why="not a host name"'
    result "a certificate of the fleet's CA named board1 and a NUL is refused" refused "$refusal"
    result "nothing is stored after a certificate named board1 and a NUL" unchanged "$stored"
    fleet_refusal "$fleet_rogue/unadmitted.key" "$fleet_rogue/unadmitted.pem" 'why="not admitted"'
    result "a certificate of the fleet's CA for a board not admitted is refused" refused "$refusal"
    result "nothing is stored after a board not admitted" unchanged "$stored"
    fleet_refusal "$fleet_rogue/twonames.key" "$fleet_rogue/twonames.pem" 'why="two names"'
    result "a certificate of the fleet's CA with two names is refused" refused "$refusal"
    result "nothing is stored after a certificate with two names" unchanged "$stored"
    result "the name with a line break writes no line of the terminator's" "$admitted" \
        "$(fleet_log_fields 'board="board1"' admitted)"
}

# How many of a board's lines of a unit its folder holds with the text,
# found by the folder and the unit (as the fleet guide's reader finds them).
fleet_collected() {
    journalctl -q -o cat -D "$fleet_store/${3:-board1}" -u "$1" 2>/dev/null | grep -c "$2"
}

# The same, once there are at least $3 of them (or 30 s went by).
fleet_collected_within() {
    within 30 bash -c "(( \$(journalctl -q -o cat -D $fleet_store/board1 -u $1 | grep -c '$2') >= $3 ))"
    fleet_collected "$1" "$2"
}

# The attacks that need a client of their own: the fleet's one upload
# client (bench/fleet_client.py, whose --help says what each mode does),
# which holds many connections and sends much in one process.
fleet_python() { python3 /lane/fleet_client.py "$@"; }

# In a subshell of its own: the recipe runs from /lane, as from a clone.
fleet_install_checks() (
    local line status found presses
    cd /lane || exit
    # The recipe, line by line; the refusals as soon as the collector runs,
    # before any board of the fleet has written to it.
    while IFS= read -r line; do
        fleet_step "$line"
        [[ $line == *collector-setup.sh* ]] && fleet_refusals
    done < <(fleet_guide_lines 1 'deploy\/fleet\/')

    result "the receiver listens only on the terminator's socket" "/run/journal-fleet/board1.sock (Stream)" \
        "$(systemctl show -P Listen journal-fleet-receiver@board1.socket)"
    result "the receiver's socket is the terminator's user's alone" "600 journal-fleet journal-fleet" \
        "$(stat -c '%a %U %G' /run/journal-fleet/board1.sock 2>&1)"
    result "the terminator runs as its own user" journal-fleet \
        "$(ps -o user= -p "$(systemctl show -P MainPID journal-fleet-tls.service)" 2>&1)"
    result "the receiver's socket is refused to stunnel4 and nobody" "refused refused" \
        "$(for user in stunnel4 nobody; do
            setpriv --reuid="$user" --regid=nogroup --clear-groups bash -c "$(declare -f fleet_python); fleet_python socket /run/journal-fleet/board1.sock"
        done | tr '\n' ' ' | sed 's/ $//')"
    result "both keys are readable by root alone" "600 root root 600 root root" \
        "$(stat -c '%a %U %G' /etc/journal-fleet/collector.key /etc/journal-fleet/board.key 2>&1 | tr '\n' ' ' | sed 's/ $//')"
    result "the CA's folder is its owner's alone" 700 "$(stat -c %a fleet-ca)"
    result "a board with the fleet's certificate is stored in its folder, found by its unit voltprobe" yes \
        "$( (($(fleet_collected_within voltprobe ' V$' 1) > 0)) && echo yes || echo no)"
    # Every press the board's own journal holds, the collector holds too.
    presses=$(journalctl -q -o cat -u presswatch.service | grep -c 'Button is pressed')
    result "its presses are found in its folder by its unit presswatch" "$presses" \
        "$(fleet_collected_within presswatch 'Button is pressed' "$presses")"
    result "the impostors' lines are nowhere on the collector" 0 \
        "$(fleet_all -o cat | grep -c impostor)"
    result "the terminator logged the certificate's name of the board it admitted" yes \
        "$( (($(fleet_log_fields 'board="board1"' admitted) > 0)) && echo yes || echo no)"
    # The fleet guide's queries on the collector, as printed (without following).
    while IFS= read -r line; do
        found=$(bash -c "${line% -f} -q -o verbose" 2>/dev/null | grep -q '_HOSTNAME=board1$' && echo yes || echo no)
        result "the fleet guide's query finds the board's lines: $line" yes "$found" # named by fleet_declared_checks
    done < <(fleet_guide_lines 1 'journalctl ')

    # A certificate made for another board: the names would differ.
    deploy/fleet/fleet-certs.sh board board2 >/dev/null
    deploy/fleet/board-setup.sh "$fleet_url" fleet-ca/ca.pem fleet-ca/board2.pem fleet-ca/board2.key >/tmp/fleet-step.log 2>&1
    status=$?
    result "the board's set-up refuses a certificate for another board's name" 3 "$status"
    deploy/fleet/collector-setup.sh fleet-ca/ca.pem fleet-ca/localhost.pem fleet-ca/localhost.key \
        "$fleet_rogue/other/crl.pem" >/tmp/fleet-step.log 2>&1
    status=$?
    result "the collector's set-up refuses another CA's list of revoked certificates" 3 "$status"
    deploy/fleet/fleet-admit.sh board2 >/tmp/fleet-step.log 2>&1
    result "a second board is admitted with one command" 0 $?
    # TLS 1.2 with a CBC suite (and a SHA-1 MAC) is refused, an AEAD one
    # with forward secrecy taken, from board1, admitted.
    result "the terminator refuses TLS 1.2 with a CBC suite" refused "$(fleet_suite -tls1_2 -cipher ECDHE-ECDSA-AES128-SHA)"
    result "the terminator takes TLS 1.2 with an AEAD suite" taken "$(fleet_suite -tls1_2 -cipher ECDHE-ECDSA-AES128-GCM-SHA256)"
    fleet_forgery
    fleet_odd_names
    fleet_idle_floods
    fleet_shut_out
    fleet_changes
    fleet_restarts
    fleet_send_choice
)

# One line of the fleet guide's recipe, as a check.
fleet_step() {
    local status
    bash -c "$1" >/tmp/fleet-step.log 2>&1
    status=$?
    result "the fleet guide's recipe: $1" 0 "$status" # named by fleet_declared_checks
    [[ $status -eq 0 ]] || sed 's/^/lane: /' /tmp/fleet-step.log
}

# board2, with its own genuine certificate, sends lines that claim to be
# board1's: its host name, machine and boot, an hour ago. They land in
# board2's folder, and board1's holds none of them.
fleet_forgery() {
    local fields
    fields="_MACHINE_ID=$(cat /etc/machine-id)"$'\n'"_BOOT_ID=$(tr -d - </proc/sys/kernel/random/boot_id)"$'\n'
    # board2 was admitted just before, on the running terminator: its first
    # upload is taken.
    fleet_upload fleet-ca/board2.key fleet-ca/board2.pem fleet-ca/ca.pem board1 forged "$fields" \
        "$(($(date +%s%6N) - 3600000000))"
    result "board2's lines in board1's name are taken" 0 $?
    within 15 bash -c "journalctl -q -o cat -D $fleet_store/board2 | grep -q forged"
    result "board2's lines in board1's name are in board2's folder" 1 \
        "$(journalctl -q -o cat -D "$fleet_store/board2" | grep -c forged)"
    result "board1's folder holds none of board2's lines in its name" 0 \
        "$(journalctl -q -o cat -D "$fleet_store/board1" | grep -c forged)"
}

# board1's voltage lines written from 2 s after $1 on reach the collector
# (within $2 s, 30 by default: the uploader tries again every 10 s).
fleet_lines_since() {
    within "${2:-30}" bash -c "journalctl -q -o cat -D $fleet_store/board1 -u voltprobe --since @$(($1 + 2)) | grep -q ' V\$'"
}

# 1,200 idle connections without a certificate from one address, and 499
# idle ones after the handshake with board2's genuine certificate from
# another, each opened again as soon as it ends, for 30 s: board1's lines
# arrive all the same, and no idle connection is held 10 s.
fleet_idle_floods() {
    local since bare genuine
    fleet_python idle 127.0.0.2 1200 30 >/tmp/fleet-bare.log 2>&1 &
    bare=$!
    fleet_python idle 127.0.0.3 499 30 fleet-ca/board2.pem fleet-ca/board2.key >/tmp/fleet-genuine.log 2>&1 &
    genuine=$!
    sleep 5
    since=$(date +%s)
    result "board1's lines arrive within 20 s while 1,699 idle connections are tried" yes \
        "$(fleet_lines_since "$since" 20 && echo yes || echo no)"
    wait "$bare" "$genuine"
    echo "lane: idle connections at most at once and held 10 s at the end: $(cat /tmp/fleet-bare.log) without a certificate, $(cat /tmp/fleet-genuine.log) with board2's"
    result "no connection without a certificate is held idle for 10 s" 0 "$(awk '{ print $2 }' /tmp/fleet-bare.log)"
    result "no connection of a genuine board is held idle for 10 s" 0 "$(awk '{ print $2 }' /tmp/fleet-genuine.log)"
    since=$(date +%s)
    result "board1's lines arrive after the idle connections" yes "$(fleet_lines_since "$since" && echo yes || echo no)"
}

# A board of the fleet's CA, board9, admitted until the fleet guide's revocation
# shuts it out; board1 goes on sending.
fleet_shut_out() {
    local line since
    # board9's first certificate, moved aside as a renewal does, and the
    # one that took its place: both the CA's, both revoked by name.
    deploy/fleet/fleet-certs.sh board board9 >/dev/null
    mv fleet-ca/board9.pem fleet-ca/board9-earlier.pem
    mv fleet-ca/board9.key fleet-ca/board9-earlier.key
    deploy/fleet/fleet-certs.sh board board9 >/dev/null
    deploy/fleet/fleet-admit.sh board9 >/dev/null
    fleet_upload fleet-ca/board9.key fleet-ca/board9.pem fleet-ca/ca.pem board9 "before its revocation"
    result "a board of the fleet's CA is admitted before its revocation" 0 $?
    since=$(date +%s)
    while IFS= read -r line; do
        fleet_step "$line"
    done < <(fleet_guide_lines 2 'deploy\/fleet\/')
    result "a revoked certificate of the fleet's CA is refused" refused \
        "$(fleet_upload_refused fleet-ca/board9.key fleet-ca/board9.pem 'verify=23( |$)' board9 "after its revocation")"
    result "an earlier certificate of the revoked board is refused" refused \
        "$(fleet_upload_refused fleet-ca/board9-earlier.key fleet-ca/board9-earlier.pem 'verify=23( |$)' board9 "after its revocation")"
    result "the revoked board's line is not on the collector" 0 \
        "$(fleet_all -o cat | grep -c 'after its revocation')"
    result "board1's lines go on reaching the collector after the revocation" yes \
        "$(fleet_lines_since "$since" && echo yes || echo no)"
    # Taken off the collector too: its name leaves the list, its receiver
    # stops, its folder stays.
    deploy/fleet/fleet-admit.sh --remove board9 >/tmp/fleet-step.log 2>&1
    result "a board is taken off with one command" 0 $?
    result "the board taken off is no longer admitted, its receiver stopped, its folder kept" "no inactive yes" \
        "$(deploy/fleet/fleet-admit.sh --list | grep -qx board9 && echo yes || echo no) $(systemctl is-active journal-fleet-receiver@board9.socket) $([[ -d $fleet_store/board9 ]] && echo yes || echo no)"
    # The collector away for 5 s: the board's uploader fails at its next
    # line, and tries again until the collector is back.
    systemctl stop journal-fleet-tls.service
    sleep 5
    since=$(date +%s)
    systemctl start journal-fleet-tls.service
    result "board1's lines reach the collector again after it was away for 5 s" yes \
        "$(fleet_lines_since "$since" && echo yes || echo no)"
}

# board17's upload stays open while board11 is admitted, board12 revoked
# (as docs/fleet.md shuts a board out) and board1 taken off, and is taken
# whole, on the terminator's one process. Taking board1 off with board10
# and board17 admitted leaves the others on the list and their receivers;
# then board1 is admitted again, for the reboot's checks.
fleet_changes() {
    local before after worker slow
    deploy/fleet/fleet-certs.sh board board17 >/dev/null
    deploy/fleet/fleet-certs.sh board board12 >/dev/null
    deploy/fleet/fleet-admit.sh board10 board17 board12 >/tmp/fleet-step.log 2>&1
    worker=$(pgrep -P "$(systemctl show -P MainPID journal-fleet-tls.service)")
    rm -f /tmp/fleet-changed*
    fleet_python slow fleet-ca/board17.pem fleet-ca/board17.key board17 /tmp/fleet-changed >/tmp/fleet-slow.log 2>&1 &
    slow=$!
    within 30 test -e /tmp/fleet-changed.board17.started
    deploy/fleet/fleet-admit.sh board11 >/tmp/fleet-step.log 2>&1
    result "a board is admitted while board17 uploads" 0 $?
    deploy/fleet/fleet-certs.sh revoke board12 >/dev/null
    deploy/fleet/fleet-admit.sh --crl fleet-ca/crl.pem >/tmp/fleet-step.log 2>&1
    result "a board is revoked while board17 uploads" 0 $?
    before=$(deploy/fleet/fleet-admit.sh --list | grep -vx board1 | tr '\n' ' ')
    deploy/fleet/fleet-admit.sh --remove board1 >/tmp/fleet-step.log 2>&1
    result "board1 is taken off with board10 and board17 admitted" 0 $?
    touch /tmp/fleet-changed
    wait "$slow"
    result "board17's upload, open across an admission, a revocation and a removal, is taken" 202 \
        "$(cut -d' ' -f1 /tmp/fleet-slow.log)"
    result "every entry of board17's upload is stored" "$(cut -d' ' -f2 /tmp/fleet-slow.log)" \
        "$(within 30 bash -c "(( \$(journalctl -q -o cat -D $fleet_store/board17 | grep -c '^slow board17 ') >= $(cut -d' ' -f2 /tmp/fleet-slow.log) ))"
            journalctl -q -o cat -D "$fleet_store/board17" | grep -c '^slow board17 ')"
    result "the terminator made the changes in its one process" "$worker" \
        "$(pgrep -P "$(systemctl show -P MainPID journal-fleet-tls.service)")"
    after=$(deploy/fleet/fleet-admit.sh --list | tr '\n' ' ')
    result "taking board1 off leaves every other board admitted" "$before" "$after"
    result "taking board1 off leaves board10's and board17's receivers" "active active" \
        "$(systemctl is-active journal-fleet-receiver@board10.socket journal-fleet-receiver@board17.socket | tr '\n' ' ' | sed 's/ $//')"
    deploy/fleet/fleet-admit.sh board1 >/tmp/fleet-step.log 2>&1
    result "board1 is admitted again" 0 $?
}

# A long upload of board1's, 12,000 lines, through the collector's
# terminator and board1's receiver, with the terminator restarted, the
# receiver killed (systemd starts it again) or the uploader killed (as a
# power cut ends it) once a quarter of the lines are stored; the uploader
# tries again each second until it is done, as its unit does. Each line is
# stored once. Prints "LINES STORED TWICE" for the part $1.
fleet_restart_upload() {
    local part=$1 loop
    python3 -c 'import os, sys, time
boot, start = os.urandom(16).hex(), time.time_ns() // 1000 - 10**9
for n in range(12000):
    sys.stdout.write(f"__REALTIME_TIMESTAMP={start + n}\n__MONOTONIC_TIMESTAMP={n + 1}\n_BOOT_ID={boot}\n"
                     f"_HOSTNAME=board1\nMESSAGE=restart-{sys.argv[1]} {n}\n\n")' "$part" >/tmp/restart.export
    # The journal in a folder of its own: systemd-journal-remote may begin a
    # new file on a small disk, and the uploader reads them all.
    rm -rf "/tmp/restart-$part" /tmp/restart-state
    mkdir "/tmp/restart-$part"
    /lib/systemd/systemd-journal-remote --output="/tmp/restart-$part/source.journal" /tmp/restart.export 2>/dev/null
    (
        until unshare -m sh -c 'mount -t tmpfs none /etc/systemd/journal-upload.conf.d && exec "$@"' upload \
            /lib/systemd/systemd-journal-upload --url="$fleet_url" --key=/etc/journal-fleet/board.key \
            --cert=/etc/journal-fleet/board.pem --trust=/etc/journal-fleet/ca.pem --save-state=/tmp/restart-state \
            --follow=no --directory="/tmp/restart-$part" >>/tmp/restart-upload.log 2>&1; do
            sleep 1
        done
    ) &
    loop=$!
    echo "lane: a long upload of board1's, restarting the $part once a quarter is stored" >&2
    within 300 bash -c "(( \$(journalctl -q -o cat -D $fleet_store/board1 | grep -c '^restart-$part ') >= 3000 ))"
    echo "lane: a quarter stored: $(journalctl -q -o cat -D "$fleet_store/board1" | grep -c "^restart-$part ") lines" >&2
    case $part in
    front) systemctl restart journal-fleet-tls.service ;;
    receiver) systemctl kill -s KILL journal-fleet-receiver@board1.service ;;
    board) pkill -9 -P "$loop" ;;
    esac
    within 600 bash -c "! kill -0 $loop 2>/dev/null"
    echo "lane: the upload is done" >&2
    within 60 bash -c "(( \$(journalctl -q -o cat -D $fleet_store/board1 | grep '^restart-$part ' | sort -u | wc -l) >= 12000 ))"
    journalctl -q -o cat -D "$fleet_store/board1" | grep "^restart-$part " | sort | uniq -c |
        awk '{ unique++; if ($1 > 1) twice += $1 - 1 } END { print unique + 0, twice + 0 }'
}

fleet_restarts() {
    result "a restart of the terminator in the middle of an upload stores each line once" "12000 0" \
        "$(fleet_restart_upload front)"
    result "a restart of board1's receiver in the middle of an upload stores each line once" "12000 0" \
        "$(fleet_restart_upload receiver)"
    result "a restart of the board's uploader in the middle of an upload stores each line once" "12000 0" \
        "$(fleet_restart_upload board)"
}

# What the board sends: by default its whole journal, a line of another
# program too; with --send monitors only the monitors' namespace, so that
# voltprobe's lines go on arriving and the other program's no longer do;
# then the whole journal again, for the reboot's checks.
fleet_send_choice() {
    local since
    logger -t fleet-other "a line of another program, whole journal"
    result "with the whole journal sent, a line of another program reaches the collector" yes \
        "$(within 60 bash -c "journalctl -q -o cat -D $fleet_store/board1 | grep -q 'another program, whole journal'" && echo yes || echo no)"
    deploy/fleet/board-setup.sh --send monitors "$fleet_url" fleet-ca/ca.pem fleet-ca/board1.pem fleet-ca/board1.key \
        >/tmp/fleet-step.log 2>&1
    result "the board's set-up sends only the monitors' journal" 0 $?
    since=$(date +%s)
    logger -t fleet-other "a line of another program, monitors only"
    result "with only the monitors' journal sent, voltprobe's lines reach the collector" yes \
        "$(fleet_lines_since "$since" 60 && echo yes || echo no)"
    result "with only the monitors' journal sent, no line of another program does" 0 \
        "$(journalctl -q -o cat -D "$fleet_store/board1" | grep -c 'another program, monitors only')"
    deploy/fleet/board-setup.sh "$fleet_url" fleet-ca/ca.pem fleet-ca/board1.pem fleet-ca/board1.key >/tmp/fleet-step.log 2>&1
    result "the board's set-up sends the whole journal again" 0 $?
}

# The most the files of board $1's folder held at once, in bytes, sampled
# each second until the process $2 ends. Every 30 s that the folder changed
# it says on standard error what it holds: the flood it watches lasts
# minutes, and the lane ends a guest whose console stays quiet.
fleet_largest_store() {
    local most=0 size said=-1 at=$SECONDS
    while kill -0 "$2" 2>/dev/null; do
        size=$(find "$fleet_store/$1" -type f -printf '%s\n' | awk '{ n += $1 } END { print n + 0 }')
        ((size > most)) && most=$size
        if ((SECONDS - at >= 30 && size != said)); then
            echo "lane: $1's folder holds $((size >> 20)) MiB, the most so far $((most >> 20)) MiB" >&2
            said=$size at=$SECONDS
        fi
        sleep 1
    done
    size=$(find "$fleet_store/$1" -type f -printf '%s\n' | awk '{ n += $1 } END { print n + 0 }')
    ((size > most)) && most=$size
    echo "$most"
}

fleet_reboot_checks() {
    local boot
    boot=$(tr -d - </proc/sys/kernel/random/boot_id)
    result "the board's lines of the new boot reach the collector" yes \
        "$(within 30 bash -c "journalctl -q -o cat -D $fleet_store/board1 _BOOT_ID=$boot -u voltprobe | grep -q ' V\$'" && echo yes || echo no)"
}
