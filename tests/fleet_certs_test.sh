#!/usr/bin/env bash
# deploy/fleet/fleet-certs.sh: the CA and the certificates it signs, each for
# its name and its one use, the keys private, nothing written over, and each
# mistake refused with its exit status before anything is made.
set -uo pipefail

if [[ $# -ne 1 ]]; then
    echo "usage: fleet_certs_test.sh REPO" >&2
    exit 2
fi
if ! command -v openssl >/dev/null; then
    echo "SKIPPED: openssl is not installed (Debian: openssl)"
    exit 77
fi
certs=$1/deploy/fleet/fleet-certs.sh
# The CA's passphrase, as where no one types it.
export FLEET_CA_PASSPHRASE=lane-passphrase
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
# shellcheck source=tests/support/checks.sh
source "$1"/tests/support/checks.sh

# Refused before a CA exists: a certificate needs one.
"$certs" board board1 >/dev/null 2>&1
check "a board's certificate before the CA ends with 3" 3 $?
check "nothing is made without a CA" "" "$(ls -A)"

check "the CA is made" 0 "$("$certs" ca >/dev/null 2>&1; echo $?)"
check "the collector's certificate is made" 0 "$("$certs" collector collector.example >/dev/null 2>&1; echo $?)"
check "a board's certificate is made" 0 "$("$certs" --days 30 board board17 >/dev/null 2>&1; echo $?)"
check "a collector by address is made" 0 "$("$certs" -d fleet-ca collector 127.0.0.1 >/dev/null 2>&1; echo $?)"

# Each certificate: its name, its use, the CA's signature.
purpose_ok() { openssl verify -purpose "$1" -CAfile fleet-ca/ca.pem "$2" >/dev/null 2>&1 && echo yes || echo no; }
field() { openssl x509 -in "$1" -noout -ext "$2" | tail -1 | sed 's/^ *//'; }
check "the board's certificate is a client's" yes "$(purpose_ok sslclient fleet-ca/board17.pem)"
check "the board's certificate is no server's" no "$(purpose_ok sslserver fleet-ca/board17.pem)"
check "the collector's certificate is a server's" yes "$(purpose_ok sslserver fleet-ca/collector.example.pem)"
check "the collector's certificate is no client's" no "$(purpose_ok sslclient fleet-ca/collector.example.pem)"
check "the board's certificate is named after it" "subject=CN = board17" \
    "$(openssl x509 -in fleet-ca/board17.pem -noout -subject)"
check "the board's alternative name is its host name" DNS:board17 "$(field fleet-ca/board17.pem subjectAltName)"
check "a collector by address has an IP alternative name" IP\ Address:127.0.0.1 \
    "$(field fleet-ca/127.0.0.1.pem subjectAltName)"
check "the CA is a CA" "CA:TRUE" "$(field fleet-ca/ca.pem basicConstraints)"
check "--days sets how long it holds" yes \
    "$(openssl x509 -in fleet-ca/board17.pem -noout -checkend $((29 * 86400)) >/dev/null &&
        ! openssl x509 -in fleet-ca/board17.pem -noout -checkend $((31 * 86400)) >/dev/null && echo yes || echo no)"
check "another CA's certificate does not verify" no \
    "$("$certs" -d other ca >/dev/null 2>&1 && "$certs" -d other board board17 >/dev/null 2>&1 &&
        purpose_ok sslclient other/board17.pem)"
check "the folder is its owner's alone" 700 "$(stat -c %a fleet-ca)"
check "the CA's key opens with its passphrase only" "no yes" \
    "$(for pass in pass:wrong env:FLEET_CA_PASSPHRASE; do
        openssl pkey -in fleet-ca/ca.key -passin "$pass" -noout 2>/dev/null && echo yes || echo no
    done | tr '\n' ' ' | sed 's/ $//')"
check "keys are their owner's alone, certificates world-readable" \
    "600 600 600 644 644 644" \
    "$(stat -c %a fleet-ca/ca.key fleet-ca/board17.key fleet-ca/collector.example.key \
        fleet-ca/ca.pem fleet-ca/board17.pem fleet-ca/collector.example.pem | tr '\n' ' ' | sed 's/ $//')"

# Mistakes: the status, and the folder as it was.
contents() { (cd fleet-ca && ls -lR --time-style=+%s.%N && find . -type f -exec cat {} +); }
before=$(contents)
while IFS='|' read -r status args; do
    read -ra words <<<"$args"
    "$certs" "${words[@]}" >/dev/null 2>"$work/err"
    check "fleet-certs.sh $args ends with $status" "$status" "$?"
    check "fleet-certs.sh $args says why" yes "$(grep -q '^fleet-certs.sh: ' "$work/err" && echo yes || echo no)"
done <<'CASES'
4|ca
4|board board17
4|collector collector.example
2|board a/b
2|board -x
2|board ca
2|board a..b
2|board
2|board one two
2|ca extra
2|server name
2|--days 0 board board18
2|--days soon board board18
2|-d
2|--colour board board18
2|revoke
5|revoke board18
CASES
# Names that are no host names, whose quoting the table above cannot hold:
# none reaches a certificate, a file or the collector's map.
for name in '' . .. ../../x 'board 1' $'board1\nforged' $'board1\t' -board board- \
    "$(printf 'b%.0s' {1..65})"; do
    shown=$(printf %q "$name")
    "$certs" board "$name" >/dev/null 2>&1
    check "fleet-certs.sh board $shown ends with 2" 2 $?
    "$1/deploy/fleet/fleet-admit.sh" "$name" >/dev/null 2>&1
    check "fleet-admit.sh $shown ends with 2" 2 $?
done
# The passphrase: a wrong one or none signs nothing.
FLEET_CA_PASSPHRASE=wrong-passphrase "$certs" board board18 >/dev/null 2>&1
check "a wrong passphrase ends with 1" 1 $?
(unset FLEET_CA_PASSPHRASE && setsid "$certs" board board18 </dev/null >/dev/null 2>&1)
check "no passphrase and no terminal ends with 6" 6 $?
FLEET_CA_PASSPHRASE=abc "$certs" board board18 >/dev/null 2>&1
check "a passphrase of 3 characters ends with 6" 6 $?
check "a refused command changes nothing" "$before" "$(contents)"
# Revoking: the CA's list names the certificate, and only that one.
crl_ok() { openssl verify -crl_check -CRLfile fleet-ca/crl.pem -CAfile fleet-ca/ca.pem "$1" >/dev/null 2>&1 && echo yes || echo no; }
check "the CA's first list revokes nothing" yes "$(crl_ok fleet-ca/board17.pem)"
# board23 renewed twice, each certificate moved aside as the next is made,
# and board230 beside it: revoking board23 revokes all three of its own.
"$certs" board board230 >/dev/null 2>&1
for renewal in 1 2 3; do
    [[ $renewal -eq 1 ]] || mv fleet-ca/board23.pem "fleet-ca/board23.pem.$renewal"
    [[ $renewal -eq 1 ]] || mv fleet-ca/board23.key "fleet-ca/board23.key.$renewal"
    "$certs" board board23 >/dev/null 2>&1
done
"$certs" revoke board23 >/dev/null 2>&1
check "revoking a board ends with 0" 0 $?
revoked_all() {
    for cert in fleet-ca/board23.pem.2 fleet-ca/board23.pem.3 fleet-ca/board23.pem fleet-ca/board230.pem fleet-ca/board17.pem; do
        crl_ok "$cert"
    done | tr '\n' ' ' | sed 's/ $//'
}
check "the board's certificates, renewed twice, all fail against the list, board230's and board17's pass" \
    "no no no yes yes" "$(revoked_all)"
"$certs" revoke board23 >/dev/null 2>&1
check "revoking it again ends with 0" 0 $?
check "they stay revoked" "no no no yes yes" "$(revoked_all)"
mkdir empty
"$certs" -d empty revoke board17 >/dev/null 2>&1
check "revoking without a CA ends with 3" 3 $?

check "--help shows the usage on standard output" yes \
    "$("$certs" --help 2>/dev/null | grep -q '^usage: fleet-certs.sh' && echo yes || echo no)"

# The set-ups refuse wrong usage before they look at the system.
for setup in board-setup.sh collector-setup.sh fleet-admit.sh; do
    "$1/deploy/fleet/$setup" >/dev/null 2>&1
    check "$setup without arguments ends with 2" 2 $?
    "$1/deploy/fleet/$setup" --help 2>/dev/null | grep -q "^usage: $setup"
    check "$setup --help shows the usage" 0 $?
done
"$1/deploy/fleet/board-setup.sh" http://collector.example fleet-ca/ca.pem fleet-ca/board17.pem \
    fleet-ca/board17.key >/dev/null 2>&1
check "board-setup.sh refuses an address that is not https" 2 $?

# Taking boards off the collector's list: each name whole, never a prefix or
# a part of another.
# shellcheck source=deploy/fleet/common.sh
source "$1/deploy/fleet/common.sh"
printf '%s\n' board1 board10 board17 board2 xboard1 board1.lab >boards
while IFS='|' read -r names left; do
    read -ra words <<<"$names"
    check "taking off $names leaves $left" "$left" "$(boards_without boards "${words[@]}" | tr '\n' ' ' | sed 's/ $//')"
done <<'CASES'
board1|board10 board17 board2 xboard1 board1.lab
board1 board17|board10 board2 xboard1 board1.lab
board1.lab|board1 board10 board17 board2 xboard1
board|board1 board10 board17 board2 xboard1 board1.lab
board1 board10 board17 board2 xboard1 board1.lab|
CASES

checks_end fleet-certs
