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
