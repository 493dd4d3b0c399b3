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
# fleet's CA, its list of revoked certificates, TLS 1.3 and TLS 1.2's
# AEAD suites with forward secrecy; a
# connection whose certificate's name is not in the map MAP is closed right
# after the handshake, the others each go to their board's receiver, the
# socket SOCKETS/NAME.sock, so that what a board sends lands in the file of
# the name its certificate holds. The name is looked up whole, in hex, and
# only once it holds nothing but a host name's bytes. Each source address
# may hold PER_SOURCE connections at once and each name PER_NAME; a client
# gets 5 s for its handshake and for each request's head, and an idle
# connection stays 125 s, beyond the 118 s for which the uploader's curl
# keeps one to use again. The boards, one name per line on standard input,
# each get a backend.
terminator_config() {
    local port=$1 crt=$2 ca=$3 crl=$4 map=$5 sockets=$6 maxconn=$7 per_source=$8 per_name=$9 name
    cat <<EOF
# Written by collector-setup.sh and fleet-admit.sh, anew each time.
global
    maxconn $maxconn
    log stdout format raw daemon info
    hard-stop-after 10s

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
    bind :::$port v4v6 ssl crt $crt ca-file $ca crl-file $crl verify required ssl-min-ver TLSv1.2 no-tls-tickets ciphers $terminator_tls12_suites ciphersuites $terminator_tls13_suites
    stick-table type ipv6 size 1m expire 10m store conn_cur
    tcp-request connection track-sc0 src
    tcp-request connection reject if { sc0_conn_cur gt $per_source }
    # The certificate's whole name in hex: the key of every look-up below.
    tcp-request session set-var(sess.name) ssl_c_s_dn(CN),hex
    # The first reason that holds is logged.
    tcp-request session set-var(sess.refused) str("two names") if { ssl_c_s_dn(CN,2) -m found }
    tcp-request session set-var(sess.refused) str("not a host name") if !{ var(sess.refused) -m found } !{ var(sess.name) -m reg $terminator_name_regex }
    tcp-request session reject if { var(sess.refused) -m found }
    tcp-request session set-var(sess.board) var(sess.name),map($map)
    tcp-request session set-var(sess.refused) str("not admitted") unless { var(sess.board) -m found }
    tcp-request session reject if { var(sess.refused) -m found }
    tcp-request session track-sc1 var(sess.name) table names
    tcp-request session set-var(sess.refused) str("too many connections of the name") if { sc1_conn_cur gt $per_name }
    tcp-request session reject if { var(sess.refused) -m found }
    http-request deny unless { method POST } { path /upload }
    # One line per connection, at its first request, with the name its
    # certificate holds (quoted, control characters escaped).
    http-request set-log-level silent if { var(sess.logged) -m bool }
    http-request set-var(sess.logged) bool(true)
    log-format "admitted board=\"%[ssl_c_s_dn(CN),json(ascii)]\" client=%ci:%cp receiver=%b status=%ST"
    error-log-format "refused client=%ci:%cp board=\"%[ssl_c_s_dn(CN),json(ascii)]\" why=%{+Q}[var(sess.refused)] handshake=%{+Q}[fc_err_str] verify=%[ssl_c_err] chain=%[ssl_c_ca_err]"
    use_backend board.%[var(sess.board)]

backend names
    stick-table type string len 128 size 100k expire 10m store conn_cur
EOF
    while IFS= read -r name; do
        host_name_ok "$name" || continue
        printf '\nbackend board.%s\n    server receiver unix@%s/%s.sock\n' "$name" "$sockets" "$name"
    done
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
