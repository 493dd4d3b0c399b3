#!/usr/bin/env bash
# Makes the fleet's CA, the collector's certificate and one board's, with
# openssl. Each certificate is named after its machine (its CN and its one
# subjectAltName), and says what it is for: a board's serves only as a TLS
# client, the collector's only as a TLS server, so neither can stand in for
# the other.
set -euo pipefail

usage() {
    cat <<'USAGE'
usage: fleet-certs.sh [-d DIR] [--days N] ca
       fleet-certs.sh [-d DIR] [--days N] collector HOSTNAME
       fleet-certs.sh [-d DIR] [--days N] board NAME

Makes the fleet's keys and certificates with openssl, in DIR (default
./fleet-ca), each key readable by its owner only.

  ca                  the fleet's CA: DIR/ca.key and DIR/ca.pem
  collector HOSTNAME  the collector's key and certificate, signed by the CA,
                      for the name the boards reach it by (a host name or an
                      IP address): DIR/HOSTNAME.key and DIR/HOSTNAME.pem
  board NAME          one board's, signed by the CA, for the board's host
                      name: DIR/NAME.key and DIR/NAME.pem

  -d, --dir DIR   where the files are (default ./fleet-ca)
  --days N        how long the new certificate holds (default 3650 for the
                  CA, 1825 for the others)
  -h, --help      this text

An existing file is never written over. Exit status: 0 made; 1 openssl
failed; 2 wrong usage; 3 no CA in DIR yet (make it with "ca" first);
4 a file to be made is already there.
USAGE
}

fail() {
    echo "fleet-certs.sh: $2" >&2
    exit "$1"
}
usage_error() {
    echo "fleet-certs.sh: $1" >&2
    usage >&2
    exit 2
}

dir=./fleet-ca days=
while [[ $# -gt 0 ]]; do
    case $1 in
    -h | --help)
        usage
        exit 0
        ;;
    -d | --dir)
        [[ $# -ge 2 && -n $2 ]] || usage_error "$1 needs a folder"
        dir=$2
        shift 2
        ;;
    --days)
        [[ $# -ge 2 && $2 =~ ^[1-9][0-9]{0,4}$ ]] || usage_error "--days needs a number of days from 1 to 99999"
        days=$2
        shift 2
        ;;
    -*) usage_error "unknown option '$1'" ;;
    *) break ;;
    esac
done
[[ $# -ge 1 ]] || usage_error "what to make is needed: ca, collector or board"
what=$1
shift
case $what in
ca)
    [[ $# -eq 0 ]] || usage_error "ca takes no name"
    name=ca
    ;;
collector | board)
    [[ $# -eq 1 ]] || usage_error "$what needs one name"
    name=$1
    # A host name (letters, digits, hyphens, dots between labels) or an IPv4
    # address; the name is also the files' name, so no slash gets through.
    [[ $name =~ ^[A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?(\.[A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?)*$ ]] ||
        usage_error "'$name' is not a host name"
    [[ $name != ca ]] || usage_error "'ca' is the CA's own name"
    ;;
*) usage_error "unknown thing to make '$what' (ca, collector or board)" ;;
esac
command -v openssl >/dev/null || fail 1 "openssl is not installed (Debian: openssl)"

key=$dir/$name.key cert=$dir/$name.pem
if [[ $what != ca ]] && [[ ! -f $dir/ca.key || ! -f $dir/ca.pem ]]; then
    fail 3 "no CA in $dir (make it first: fleet-certs.sh -d $dir ca)"
fi
for file in "$key" "$cert"; do
    [[ ! -e $file ]] || fail 4 "$file is already there; it is not written over"
done
mkdir -p "$dir"

# Everything is made in a folder of its own, then moved into place: whatever
# ends the script, nothing half made is left in DIR.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
umask 077
newkey=(-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$work/key")
log=$work/openssl.log
run_openssl() {
    openssl "$@" >"$log" 2>&1 || {
        cat "$log" >&2
        fail 1 "openssl failed making $cert"
    }
}
if [[ $what == ca ]]; then
    run_openssl req -x509 "${newkey[@]}" -days "${days:-3650}" -subj "/CN=journal fleet CA" \
        -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
        -out "$work/cert"
else
    if [[ $name =~ ^[0-9.]+$ ]]; then
        alt="IP:$name"
    else
        alt="DNS:$name"
    fi
    usage=clientAuth
    [[ $what == collector ]] && usage=serverAuth
    printf '%s\n' "basicConstraints=critical,CA:FALSE" "keyUsage=critical,digitalSignature" \
        "extendedKeyUsage=$usage" "subjectAltName=$alt" >"$work/extensions"
    run_openssl req "${newkey[@]}" -subj "/CN=$name" -out "$work/request"
    run_openssl x509 -req -in "$work/request" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" \
        -set_serial "0x$(openssl rand -hex 16)" -days "${days:-1825}" -extfile "$work/extensions" \
        -out "$work/cert"
fi
chmod 0644 "$work/cert"
mv "$work/key" "$key"
mv "$work/cert" "$cert"
echo "$key"
echo "$cert"
