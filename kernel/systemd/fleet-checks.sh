# shellcheck shell=bash
# The systemd lane's checks of the fleet's journal, sourced by checks.sh
# (whose result and within they use). The guest is collector and board at
# once, the collector on the loopback as localhost, the board board1: the
# README's recipe runs as printed, with those names, and then boards that the
# fleet's CA did not admit try to upload.

fleet_store=/var/log/journal/remote
fleet_url=https://localhost:19532
fleet_readme=${fleet_readme:-/lane/docs/fleet.md}

# The README's commands of "Many boards, one journal", in its code block $1,
# that begin with $2, with the lane's names for its machines: the collector
# localhost, the board board1, the board that is shut out board9.
fleet_readme_lines() {
    awk -v want="$1" '/^# Many boards, one journal/ { inside = 1; next } inside && /^##/ { exit }
        inside && /^```/ { block = !block; blocks += block; next } inside && block && blocks == want { print }' \
        "$fleet_readme" |
        sed -n -e 's/  *#.*//' -e 's/^sudo //' -e 's/collector\.example/localhost/g' \
            -e 's/board17/board1/g' -e 's/board23/board9/g' -e "/^$2/p"
}

# The checks named after the README's lines, as they print: the lane reads
# them from the README before the guest boots.
fleet_declared_checks() {
    local line
    for block in 1 2; do
        while IFS= read -r line; do
            echo "- the README's recipe: $line"
        done < <(fleet_readme_lines "$block" 'deploy\/fleet\/')
    done
    while IFS= read -r line; do
        echo "- the README's query finds the board's lines: $line"
    done < <(fleet_readme_lines 1 'journalctl -D')
}

# What the collector holds: its files and every entry in them.
fleet_store_state() {
    {
        find "$fleet_store" -type f -printf '%P %s\n' 2>/dev/null | sort
        journalctl -D "$fleet_store" -o export 2>/dev/null
    } | sha256sum
}

fleet_terminator_log() { journalctl -q -o cat -u journal-fleet-tls.service; }

# Uploads one voltage line, in the journal's export format, with the key,
# certificate and CA given, under the name $4 (board1) and with the text $5
# (impostor). Once the board is set up, its settings are hidden from the
# upload, as on a machine of its own: the uploader takes each option once.
fleet_upload() {
    local entry status hide=()
    entry=$(mktemp)
    printf '__REALTIME_TIMESTAMP=%s\n_HOSTNAME=%s\n_SYSTEMD_UNIT=voltprobe.service\nMESSAGE=%s 1.234 V\n\n' \
        "$(date +%s%6N)" "${4:-board1}" "${5:-impostor}" >"$entry"
    [[ -d /etc/systemd/journal-upload.conf.d ]] &&
        hide=(unshare -m sh -c 'mount -t tmpfs none /etc/systemd/journal-upload.conf.d && exec "$@"' upload)
    "${hide[@]}" /lib/systemd/systemd-journal-upload --url="$fleet_url" --key="$1" --cert="$2" --trust="$3" "$entry" \
        >/tmp/fleet-upload.log 2>&1
    status=$?
    rm -f "$entry"
    return "$status"
}

# Prints "refused" when an upload with the key and certificate given failed
# and the terminator said why (the text $3) for this connection, else what
# happened; $4 and $5 as fleet_upload's.
fleet_upload_refused() {
    local key=$1 cert=$2 reason=$3 before
    before=$(fleet_terminator_log | grep -c "$reason")
    if fleet_upload "$key" "$cert" /etc/journal-fleet/ca.pem "${@:4}"; then
        echo accepted
    elif within 15 bash -c "(( \$(journalctl -q -o cat -u journal-fleet-tls.service | grep -c '$reason') > $before ))"; then
        echo refused
    else
        echo "refused, but the terminator did not log '$reason'"
    fi
}

# One refusal: sets refusal (refused, or what happened instead) and stored
# (unchanged, or how the collector changed), for the caller's two checks.
fleet_refusal() {
    local key=$1 cert=$2 reason=$3 before
    before=$(fleet_store_state)
    refusal=$(fleet_upload_refused "$key" "$cert" "$reason")
    stored=$([[ $(fleet_store_state) == "$before" ]] && echo unchanged || echo "the collector's journal changed")
}

fleet_refusals() {
    local rogue=/lane/rogue
    mkdir -p "$rogue"
    # No certificate at all.
    local refusal stored
    fleet_refusal - - "peer did not return a certificate"
    result "a board without a certificate is refused" refused "$refusal"
    result "nothing is stored after a board without a certificate" unchanged "$stored"
    # Self-signed, in board1's name.
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 -subj /CN=board1 \
        -addext extendedKeyUsage=clientAuth -keyout "$rogue/self.key" -out "$rogue/self.pem" >/dev/null 2>&1
    fleet_refusal "$rogue/self.key" "$rogue/self.pem" "self-signed certificate"
    result "a self-signed certificate is refused" refused "$refusal"
    result "nothing is stored after a self-signed certificate" unchanged "$stored"
    # board1's name from another CA, made as the README makes the fleet's.
    /lane/deploy/fleet/fleet-certs.sh -d "$rogue/other" ca >/dev/null
    /lane/deploy/fleet/fleet-certs.sh -d "$rogue/other" board board1 >/dev/null
    fleet_refusal "$rogue/other/board1.key" "$rogue/other/board1.pem" "unable to get local issuer certificate"
    result "a certificate from another CA is refused" refused "$refusal"
    result "nothing is stored after a certificate from another CA" unchanged "$stored"
    # Signed by the fleet's CA, but for January 2020 only.
    (
        cd "$rogue" || exit 1
        : >index.txt
        echo 01 >serial
        printf '%s\n' '[ca]' 'default_ca = fleet' '[fleet]' 'database = index.txt' 'new_certs_dir = .' \
            'serial = serial' 'default_md = sha256' 'policy = any' '[any]' 'commonName = supplied' >ca.cnf
        openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=board1 \
            -keyout expired.key -out expired.csr
        openssl ca -batch -notext -config ca.cnf -cert /lane/fleet-ca/ca.pem -keyfile /lane/fleet-ca/ca.key \
            -startdate 20200101000000Z -enddate 20200201000000Z -in expired.csr -out expired.pem
    ) >/dev/null 2>&1
    fleet_refusal "$rogue/expired.key" "$rogue/expired.pem" "certificate has expired"
    result "an expired certificate of the fleet's CA is refused" refused "$refusal"
    result "nothing is stored after an expired certificate of the fleet's CA" unchanged "$stored"
    # The board's side: board1's own certificate, but a CA that did not sign
    # the collector's.
    local before status
    before=$(fleet_store_state)
    if fleet_upload /lane/fleet-ca/board1.key /lane/fleet-ca/board1.pem "$rogue/other/ca.pem"; then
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

# How many of board1's lines of a unit the collector holds with the text,
# found by the board's name and the unit (as the README's reader finds them).
fleet_collected() {
    journalctl -q -o cat -D "$fleet_store" _HOSTNAME=board1 -u "$1" 2>/dev/null | grep -c "$2"
}

# The same, once there are at least $3 of them (or 30 s went by).
fleet_collected_within() {
    within 30 bash -c "(( \$(journalctl -q -o cat -D $fleet_store _HOSTNAME=board1 -u $1 | grep -c '$2') >= $3 ))"
    fleet_collected "$1" "$2"
}

# In a subshell of its own: the recipe runs from /lane, as from a clone.
fleet_install_checks() (
    local line status found presses
    cd /lane || exit
    # The recipe, line by line; the refusals as soon as the collector runs,
    # before any board of the fleet has written to it.
    while IFS= read -r line; do
        fleet_step "$line"
        [[ $line == *collector-setup.sh* ]] && fleet_refusals
    done < <(fleet_readme_lines 1 'deploy\/fleet\/')

    result "the receiver listens only on the terminator's socket" "/run/journal-fleet/receiver.sock (Stream)" \
        "$(systemctl show -P Listen systemd-journal-remote.socket)"
    result "the receiver's socket is for root and group stunnel4 only" "660 root stunnel4" \
        "$(stat -c '%a %U %G' /run/journal-fleet/receiver.sock 2>&1)"
    result "both keys are readable by root alone" "600 root root 600 root root" \
        "$(stat -c '%a %U %G' /etc/journal-fleet/collector.key /etc/journal-fleet/board.key 2>&1 | tr '\n' ' ' | sed 's/ $//')"
    result "a board with the fleet's certificate is stored, found by its name and unit voltprobe" yes \
        "$( (($(fleet_collected_within voltprobe ' V$' 1) > 0)) && echo yes || echo no)"
    # Every press the board's own journal holds, the collector holds too.
    presses=$(journalctl -q -o cat -u presswatch.service | grep -c 'Button is pressed')
    result "its presses are found by its name and unit presswatch" "$presses" \
        "$(fleet_collected_within presswatch 'Button is pressed' "$presses")"
    result "the impostors' lines are nowhere on the collector" 0 "$(fleet_collected voltprobe impostor)"
    result "the terminator logged the certificate's name of the board it admitted" yes \
        "$(fleet_terminator_log | grep -q 'Certificate accepted at depth=0: CN=board1$' && echo yes || echo no)"
    # The README's queries on the collector, as printed (without following).
    while IFS= read -r line; do
        found=$(bash -c "${line% -f} -q" 2>/dev/null | grep -q ' board1 ' && echo yes || echo no)
        result "the README's query finds the board's lines: $line" yes "$found" # named by fleet_declared_checks
    done < <(fleet_readme_lines 1 'journalctl -D')

    # A certificate made for another board: the names would differ.
    deploy/fleet/fleet-certs.sh board board2 >/dev/null
    deploy/fleet/board-setup.sh "$fleet_url" fleet-ca/ca.pem fleet-ca/board2.pem fleet-ca/board2.key >/tmp/fleet-step.log 2>&1
    status=$?
    result "the board's set-up refuses a certificate for another board's name" 3 "$status"
    deploy/fleet/collector-setup.sh fleet-ca/ca.pem fleet-ca/localhost.pem fleet-ca/localhost.key \
        /lane/rogue/other/crl.pem >/tmp/fleet-step.log 2>&1
    status=$?
    result "the collector's set-up refuses another CA's list of revoked certificates" 3 "$status"
    fleet_shut_out
)

# One line of the README's recipe, as a check.
fleet_step() {
    local status
    bash -c "$1" >/tmp/fleet-step.log 2>&1
    status=$?
    result "the README's recipe: $1" 0 "$status" # named by fleet_declared_checks
    [[ $status -eq 0 ]] || sed 's/^/lane: /' /tmp/fleet-step.log
}

# A board of the fleet's CA, board9, admitted until the README's revocation
# shuts it out; board1 goes on sending.
fleet_shut_out() {
    local line since
    deploy/fleet/fleet-certs.sh board board9 >/dev/null
    fleet_upload fleet-ca/board9.key fleet-ca/board9.pem fleet-ca/ca.pem board9 "before its revocation"
    result "a board of the fleet's CA is admitted before its revocation" 0 $?
    since=$(date +%s)
    while IFS= read -r line; do
        fleet_step "$line"
    done < <(fleet_readme_lines 2 'deploy\/fleet\/')
    result "a revoked certificate of the fleet's CA is refused" refused \
        "$(fleet_upload_refused fleet-ca/board9.key fleet-ca/board9.pem "certificate revoked" board9 "after its revocation")"
    result "the revoked board's line is not on the collector" 0 \
        "$(journalctl -q -o cat -D "$fleet_store" _HOSTNAME=board9 | grep -c 'after its revocation')"
    result "board1's lines reach the collector again after the collector's set-up ran anew" yes \
        "$(fleet_lines_since "$since" && echo yes || echo no)"
    # The collector away for 5 s: the board's uploader fails at its next
    # line, and tries again until the collector is back.
    systemctl stop journal-fleet-tls.service
    sleep 5
    since=$(date +%s)
    systemctl start journal-fleet-tls.service
    result "board1's lines reach the collector again after it was away for 5 s" yes \
        "$(fleet_lines_since "$since" && echo yes || echo no)"
}

# board1's voltage lines written from 2 s after $1 on reach the collector
# (within 30 s: the uploader tries again every 10 s).
fleet_lines_since() {
    within 30 bash -c "journalctl -q -o cat -D $fleet_store _HOSTNAME=board1 -u voltprobe --since @$(($1 + 2)) | grep -q ' V\$'"
}

fleet_reboot_checks() {
    local boot
    boot=$(tr -d - </proc/sys/kernel/random/boot_id)
    result "the board's lines of the new boot reach the collector" yes \
        "$(within 30 bash -c "journalctl -q -o cat -D $fleet_store _HOSTNAME=board1 _BOOT_ID=$boot -u voltprobe | grep -q ' V\$'" && echo yes || echo no)"
}
