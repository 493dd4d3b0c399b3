# shellcheck shell=bash
# Sourced by the fleet's scripts beside it: one way to fail, and the checks
# of the files and the machine that the set-ups share. Each script defines
# usage; exit statuses: 2 wrong usage, 3 files that do not fit, 4 not root,
# 5 a package missing.

fail() {
    echo "$(basename "$0"): $2" >&2
    exit "$1"
}

usage_error() {
    echo "$(basename "$0"): $1" >&2
    usage >&2
    exit 2
}

# Every file given is there and readable.
require_files() {
    local file
    for file in "$@"; do
        [[ -f $file && -r $file ]] || fail 3 "cannot read $file"
    done
}

require_root() {
    [[ $(id -u) -eq 0 ]] || fail 4 "run it as root ($1)"
}

# The certificate ($3) was signed by the CA ($2) for the purpose
# (sslclient, sslserver), described as $1 in a refusal, and the key ($4) is
# its own.
require_certificate() {
    local what=$1 ca=$2 cert=$3 key=$4 purpose=$5
    openssl verify -purpose "$purpose" -CAfile "$ca" "$cert" >/dev/null 2>&1 ||
        fail 3 "$cert is not $what signed by $ca: $(openssl verify -purpose "$purpose" -CAfile "$ca" "$cert" 2>&1 | grep -m1 error || true)"
    [[ $(openssl x509 -in "$cert" -noout -pubkey) == "$(openssl pkey -in "$key" -pubout 2>/dev/null)" ]] ||
        fail 3 "$key is not the key of $cert"
}

# A whole number from 1 to 99999, as the options that count something (days,
# connections, a port) take it: digits only, no sign, no leading zero.
number_ok() {
    [[ $1 =~ ^[1-9][0-9]{0,4}$ ]]
}

# A host name: letters, digits and hyphens in labels joined by dots, 64
# characters at most (the longest CN a certificate holds). The name is also
# a file's, a unit's and a map key's, so no slash, blank, dot-only name or
# control character gets through.
host_name_ok() {
    [[ ${#1} -le 64 && $1 =~ ^[A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?(\.[A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?)*$ ]]
}

# Where the collector's files are: collector-setup.sh writes them,
# fleet-admit.sh adds and takes away boards.
# shellcheck disable=SC2034 # used by the scripts that source this one
fleet_etc=/etc/journal-fleet
# shellcheck disable=SC2034
fleet_run=/run/journal-fleet
# shellcheck disable=SC2034
fleet_store=/var/log/journal/fleet
# The terminator's socket for changes made while it runs.
# shellcheck disable=SC2034
fleet_admin=/run/journal-fleet-tls/admin.sock

# A name as the terminator looks it up: its bytes in upper-case hex, so
# that the certificate's whole name is the key, a NUL and what follows it
# included (a name compared as a C string ends at its first NUL).
name_hex() {
    printf %s "$1" | od -An -v -tx1 | tr -d ' \n' | tr a-f A-F
}

# The bytes a host name holds (letters, digits, hyphen, dot) as the
# terminator sees them in hex, 1 to 64 of them: a certificate's name of any
# other byte, or longer, is refused before it is looked up anywhere.
terminator_name_regex='^(3[0-9]|4[1-9A-F]|5[0-9A]|6[1-9A-F]|7[0-9A]|2[DE]){1,64}$'

# What the terminator speaks: TLS 1.3, and of TLS 1.2 only the AEAD suites
# with an ephemeral key exchange (forward secrecy), for the collector's EC
# key and for an RSA one; no CBC, no SHA-1 MAC, no static RSA.
terminator_tls12_suites=ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-CHACHA20-POLY1305
terminator_tls13_suites=TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256

# The terminator's configuration (HAProxy), printed: TLS on PORT with the
# collector's certificate CRT and, in the folder ETC, the fleet's CA
# (ca.pem), its list of revoked certificates (crl.pem) and the maps that
# terminator_files and terminator_map write there; TLS 1.3 and TLS 1.2's
# AEAD suites with forward secrecy. A connection whose certificate's name is
# not an admitted board's is closed right after the handshake; the name is
# looked up whole, in hex, and only once it holds nothing but a host name's
# bytes. Each request is sent to its board's receiver, the socket
# SOCKETS/NAME.sock, so that what a board sends lands in the file of the
# name its certificate holds, once its board is still admitted and its
# certificate not revoked since the handshake. Each source address may hold
# PER_SOURCE connections at once (those refused over it counted in its row
# of the table "boards") and each name PER_NAME; a client gets 5 s for its
# handshake and for each request's head, and an idle connection stays 125 s,
# beyond the 118 s for which the uploader's curl keeps one to use again.
# Boards are admitted, taken off and revoked through the socket ADMIN
# (terminator_admit, terminator_remove, terminator_revoke), without a
# reload, so that no other board's connection ends; the boards admitted
# when it starts, one name per line on standard input, each get a server.
terminator_config() {
    local port=$1 crt=$2 etc=$3 sockets=$4 admin=$5 maxconn=$6 per_source=$7 per_name=$8 name
    cat <<EOF
# Written by collector-setup.sh and fleet-admit.sh, anew each time.
global
    maxconn $maxconn
    log stdout format raw daemon info
    stats socket $admin mode 600 level admin
    # Nothing reloads it; a reload by hand lets the uploads in progress end.
    hard-stop-after 15m

defaults
    mode http
    log global
    timeout connect 5s
    timeout client 5s
    timeout http-request 5s
    timeout http-keep-alive 125s
    timeout server 30s
    timeout client-fin 5s

frontend boards
    bind :::$port v4v6 ssl crt $crt ca-file $etc/ca.pem crl-file $etc/crl.pem verify required ssl-min-ver TLSv1.2 no-tls-tickets ciphers $terminator_tls12_suites ciphersuites $terminator_tls13_suites
    stick-table type ipv6 size 1m expire 10m store conn_cur,gpc0
    tcp-request connection track-sc0 src
    tcp-request connection sc-inc-gpc0(0) if { sc0_conn_cur gt $per_source }
    tcp-request connection reject if { sc0_conn_cur gt $per_source }
    # The certificate's whole name in hex: the key of every look-up below.
    tcp-request session set-var(sess.name) ssl_c_s_dn(CN),hex
    # The first reason that holds is logged.
    tcp-request session set-var(sess.why) str("two names") if { ssl_c_s_dn(CN,2) -m found }
    tcp-request session set-var(sess.why) str("not a host name") if !{ var(sess.why) -m found } !{ var(sess.name) -m reg $terminator_name_regex }
    tcp-request session reject if { var(sess.why) -m found }
    tcp-request session set-var(sess.why) str("not admitted") unless { var(sess.name),map($etc/boards.map) -m found }
    tcp-request session reject if { var(sess.why) -m found }
    tcp-request session track-sc1 var(sess.name) table names
    tcp-request session set-var(sess.why) str("too many connections of the name") if { sc1_conn_cur gt $per_name }
    tcp-request session reject if { var(sess.why) -m found }
    # Logged if it ends before its first request.
    tcp-request session set-var(sess.event) str("closed")
    tcp-request session set-var(sess.why) str("no request")
    # Each request: the board still admitted, its certificate not revoked
    # since the handshake, an upload.
    http-request set-var(txn.board) var(sess.name),map($etc/boards.map)
    http-request set-var(txn.why) str("no longer admitted") unless { var(txn.board) -m found }
    http-request set-var(txn.why) str("certificate revoked") if { ssl_c_serial,hex,map($etc/revoked.map) -m found }
    http-request set-var(txn.why) str("not an upload") if !{ var(txn.why) -m found } !{ method POST }
    http-request set-var(txn.why) str("not an upload") if !{ var(txn.why) -m found } !{ path /upload }
    http-request set-var(txn.event) str("refused") if { var(txn.why) -m found }
    http-request deny if { var(txn.why) -m found }
    # Which board each certificate's connections are, so that revoking a
    # certificate ends its board's uploads.
    http-request set-map($etc/serials.map) %[ssl_c_serial,hex] %[var(txn.board)] unless { ssl_c_serial,hex,map($etc/serials.map) -m found }
    # One line per connection, at its first request, with the name its
    # certificate holds (quoted, control characters escaped).
    http-request set-log-level silent if { var(sess.logged) -m bool }
    http-request set-var(sess.logged) bool(true)
    log-format "%[var(txn.event,admitted)] board=\"%[ssl_c_s_dn(CN),json(ascii)]\" client=%ci:%cp why=%{+Q}[var(txn.why)] status=%ST"
    error-log-format "%[var(sess.event,refused)] client=%ci:%cp board=\"%[ssl_c_s_dn(CN),json(ascii)]\" why=%{+Q}[var(sess.why)] handshake=%{+Q}[fc_err,map_int($etc/handshake.map,failed)] tls=%{+Q}[ssl_fc_err,map_int($etc/tls.map,other)] verify=%[ssl_c_err]"
    default_backend receivers

backend names
    stick-table type string len 128 size 100k expire 10m store conn_cur

# One server a board, by its name; none takes a request of another (weight
# 0): a board not found has none.
backend receivers
    balance roundrobin
    http-reuse never
    use-server %[var(txn.board)] if { var(txn.board) -m found }
EOF
    while IFS= read -r name; do
        host_name_ok "$name" || continue
        printf '    server %s unix@%s/%s.sock weight 0\n' "$name" "$sockets" "$name"
    done
}

# The terminator's maps beside its configuration, in the folder ETC: its
# own words for how a handshake ended (by HAProxy's number of the
# connection's error) and for what the TLS library said (by its number),
# the serials that the list of revoked certificates ETC/crl.pem names
# (revoked.map, also checked at each request), and the serials of the
# certificates seen, to the boards they are (serials.map, empty: the
# terminator fills it).
terminator_files() {
    local etc=$1
    printf '%s\n' '0 done' '24 ended by the client' '25 a connection error' '26 none within 5 s' \
        '30 certificate chain not verified' '31 certificate not trusted' '34 failed' >"$etc/handshake.map"
    # OpenSSL's codes: the library (20, SSL) shifted by 23, and the reason.
    local reason words
    {
        echo '0 none'
        while IFS='|' read -r reason words; do
            echo "$(((20 << 23) + reason)) $words"
        done
    } >"$etc/tls.map" <<'WORDS'
134|certificate not trusted
156|plain HTTP, not TLS
199|no certificate
193|no suite in common
258|a TLS version refused
267|not TLS
244|not TLS
WORDS
    terminator_revoked "$etc/crl.pem" >"$etc/revoked.map"
    : >"$etc/serials.map"
}

# The serials the list of revoked certificates $1 names, in upper-case hex
# as the terminator fetches a certificate's, each a key of revoked.map.
terminator_revoked() {
    openssl crl -in "$1" -noout -text | awk '/Serial Number:/ { print toupper($3), "revoked" }'
}

# Sends the terminator one command on its socket $1 ($2; a payload, if
# any, on standard input when $3 is "payload"), and prints its answer.
terminator_command() {
    python3 -c '
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.settimeout(30)
s.connect(sys.argv[1])
command = sys.argv[2]
if len(sys.argv) > 3:
    command += " <<\n" + sys.stdin.read().rstrip("\n") + "\n"
s.sendall(command.encode() + b"\n")
answer = b""
while True:
    part = s.recv(65536)
    if not part:
        break
    answer += part
sys.stdout.write(answer.decode(errors="replace"))
' "$@"
}

# Admits the board $3 on the running terminator of socket $1 and folder $2:
# its server (the receiver's socket in the folder $4), then its name.
terminator_admit() {
    local admin=$1 etc=$2 name=$3 sockets=$4
    terminator_command "$admin" "add server receivers/$name unix@$sockets/$name.sock weight 0" >/dev/null
    terminator_command "$admin" "enable server receivers/$name" >/dev/null
    found() { terminator_command "$admin" "get map $etc/boards.map $(name_hex "$name")" | grep -q 'found=yes'; }
    found || terminator_command "$admin" "add map $etc/boards.map $(name_hex "$name") $name" >/dev/null
    found
}

# Takes the board $3 off the running terminator of socket $1 and folder
# $2: its name, so that its next connection and its next request are
# refused, and its uploads in progress, which end; every other board's go
# on.
terminator_remove() {
    local admin=$1 etc=$2 name=$3
    terminator_command "$admin" "del map $etc/boards.map $(name_hex "$name")" >/dev/null
    terminator_end_board "$admin" "$name"
}

# Ends the uploads in progress of the board $2 on the terminator of socket
# $1, and its server, which takes no more.
terminator_end_board() {
    terminator_command "$1" "disable server receivers/$2" >/dev/null
    terminator_command "$1" "shutdown sessions server receivers/$2" >/dev/null
    terminator_command "$1" "del server receivers/$2" >/dev/null
}

# Hands the running terminator of socket $1 and folder $2 the list of
# revoked certificates $2/crl.pem, already in place: new handshakes are
# checked against it, each request of a connection open with a certificate
# it names is refused, and the uploads in progress of the boards whose
# certificates it names end. Prints the boards whose uploads it ended.
terminator_revoke() {
    local admin=$1 etc=$2 serial _ board
    terminator_command "$admin" "set ssl crl-file $etc/crl.pem" payload <"$etc/crl.pem" >/dev/null
    terminator_command "$admin" "commit ssl crl-file $etc/crl.pem" | grep -q Success || return 1
    while read -r serial _; do
        terminator_command "$admin" "add map $etc/revoked.map $serial revoked" >/dev/null
        board=$(terminator_command "$admin" "get map $etc/serials.map $serial" |
            sed -n 's/.*found=yes.*, value="\([^"]*\)".*/\1/p')
        [[ -n $board ]] || continue
        echo "$board"
        terminator_command "$admin" "shutdown sessions server receivers/$board" >/dev/null
    done < <(terminator_revoked "$etc/crl.pem")
}

# The addresses whose connections over the cap were refused, and how
# many, of the running terminator of socket $1.
terminator_over_cap() {
    terminator_command "$1" "show table boards data.gpc0 gt 0" |
        sed -n 's/.* key=\([^ ]*\) .*gpc0=\([0-9]*\).*/\1 \2/p'
}
# The map of admitted names, printed from the boards, one per line on
# standard input: each name's bytes in hex (name_hex) to the name itself,
# the suffix of its backend.
terminator_map() {
    local name
    while IFS= read -r name; do
        host_name_ok "$name" && printf '%s %s\n' "$(name_hex "$name")" "$name"
    done
}

# The boards of the list FILE, one a line, but those named after it: each
# name taken off whole, so that taking off board1 leaves board10 and
# board17.
boards_without() {
    local file=$1
    shift
    awk 'NR == FNR { gone[$0] = 1; next } !($0 in gone)' <(printf '%s\n' "$@") "$file"
}
