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
       fleet-certs.sh [-d DIR] revoke NAME

Makes the fleet's keys and certificates with openssl, in DIR (default
./fleet-ca, made readable by its owner only), each key readable by its
owner only. The CA's key is kept under a passphrase, asked for on the
terminal each time the CA signs, or read from the environment variable
FLEET_CA_PASSPHRASE (4 characters at least) where no one types it.

  ca                  the fleet's CA: DIR/ca.key and DIR/ca.pem, its record
                      of what it signed (DIR/index.txt, DIR/issued/) and its
                      list of revoked certificates, empty: DIR/crl.pem
  collector HOSTNAME  the collector's key and certificate, signed by the CA,
                      for the name the boards reach it by (a host name or an
                      IP address): DIR/HOSTNAME.key and DIR/HOSTNAME.pem
  board NAME          one board's, signed by the CA, for the board's host
                      name: DIR/NAME.key and DIR/NAME.pem
  revoke NAME         puts every certificate the CA ever signed for NAME, as
                      its record (DIR/index.txt) lists them, on the list of
                      revoked certificates, DIR/crl.pem, made anew (hand it
                      to the collector: fleet-admit.sh --crl); NAME's files
                      stay, a new certificate for the name needs them moved
                      away first

  -d, --dir DIR   where the files are (default ./fleet-ca)
  --days N        how long the new certificate holds (default 3650 for the
                  CA, 1825 for the others)
  -h, --help      this text

An existing file is never written over. Exit status: 0 made; 1 openssl
failed (a wrong passphrase, too); 2 wrong usage; 3 no CA in DIR yet (make
it with "ca" first); 4 a file to be made is already there; 5 the CA's
record holds no certificate for NAME to revoke; 6 no passphrase to be had (no terminal
and no FLEET_CA_PASSPHRASE, or one shorter than 4 characters).
USAGE
}

# shellcheck source=deploy/fleet/common.sh
source "$(dirname "$0")/common.sh"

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
        { [[ $# -ge 2 ]] && number_ok "$2"; } || usage_error "--days needs a number of days from 1 to 99999"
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
collector | board | revoke)
    [[ $# -eq 1 ]] || usage_error "$what needs one name"
    name=$1
    # A host name (letters, digits, hyphens, dots between labels) or an IPv4
    # address; the name is also the files' name and the collector's map key.
    host_name_ok "$name" || usage_error "$(printf %q "$name") is not a host name"
    [[ $name != ca ]] || usage_error "'ca' is the CA's own name"
    ;;
*) usage_error "unknown thing to make '$what' (ca, collector, board or revoke)" ;;
esac
command -v openssl >/dev/null || fail 1 "openssl is not installed (Debian: openssl)"

key=$dir/$name.key cert=$dir/$name.pem
if [[ $what != ca ]] && [[ ! -f $dir/ca.key || ! -f $dir/ca.pem || ! -f $dir/index.txt ]]; then
    fail 3 "no CA in $dir (make it first: fleet-certs.sh -d $dir ca)"
fi
if [[ $what == revoke ]]; then
    # Every certificate of the name in the CA's record: its sixth field is
    # the subject, matched whole (board5's are not board50's).
    mapfile -t serials < <(awk -F'\t' -v subject="/CN=$name" '$6 == subject { print $1 " " $4 }' "$dir/index.txt")
    [[ ${#serials[@]} -gt 0 ]] || fail 5 "the CA in $dir never signed a certificate for $name"
else
    for file in "$key" "$cert"; do
        [[ ! -e $file ]] || fail 4 "$file is already there; it is not written over"
    done
fi
# The folder holds the CA's key: its owner's alone.
[[ -d $dir ]] || (umask 077 && mkdir -p "$dir")
dir=$(cd "$dir" && pwd)
key=$dir/$name.key cert=$dir/$name.pem

# The CA's passphrase: from the environment, or openssl asks on the
# terminal.
passin=() passout=()
if [[ -n ${FLEET_CA_PASSPHRASE+set} ]]; then
    [[ ${#FLEET_CA_PASSPHRASE} -ge 4 ]] || fail 6 "FLEET_CA_PASSPHRASE is shorter than 4 characters"
    passin=(-passin env:FLEET_CA_PASSPHRASE) passout=(-passout env:FLEET_CA_PASSPHRASE)
elif ! { : </dev/tty; } 2>/dev/null; then
    fail 6 "the CA's key takes a passphrase: run it on a terminal, or set FLEET_CA_PASSPHRASE"
fi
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
# The CA's record: every certificate it signed, and which it revoked. The
# list of revoked certificates holds ten years, as the CA does: the
# collector refuses every board once its list is out of date.
printf '%s\n' '[ca]' 'default_ca = fleet' '[fleet]' "database = $dir/index.txt" \
    "new_certs_dir = $dir/issued" "certificate = $dir/ca.pem" "private_key = $dir/ca.key" \
    'default_md = sha256' 'policy = any' 'unique_subject = no' 'rand_serial = yes' \
    'copy_extensions = none' 'default_crl_days = 3650' '[any]' 'commonName = supplied' >"$work/ca.cnf"
if [[ $what == revoke ]]; then
    # Each certificate renewal moved aside is revoked too, by the copy the
    # CA keeps of it; one revoked before stays so, and the list is made
    # anew all the same.
    for entry in "${serials[@]}"; do
        read -r state serial <<<"$entry"
        [[ $state == R ]] && continue
        [[ -f $dir/issued/$serial.pem ]] || fail 1 "the CA's copy of $name's certificate $serial is missing ($dir/issued/$serial.pem)"
        run_openssl ca -config "$work/ca.cnf" "${passin[@]}" -revoke "$dir/issued/$serial.pem"
    done
    run_openssl ca -batch -config "$work/ca.cnf" "${passin[@]}" -gencrl -out "$work/crl"
    chmod 0644 "$work/crl"
    mv "$work/crl" "$dir/crl.pem"
    echo "$dir/crl.pem"
    exit 0
fi
if [[ $what == ca ]]; then
    run_openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 "${passout[@]}" -keyout "$work/key" -days "${days:-3650}" -subj "/CN=journal fleet CA" \
        -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
        -out "$work/cert"
    # Moved into place last of all, the key and certificate say the CA is
    # whole; its record and list come first.
    [[ -e $dir/index.txt ]] || : >"$dir/index.txt"
    mkdir -p "$dir/issued"
    sed -i "s|^certificate = .*|certificate = $work/cert|; s|^private_key = .*|private_key = $work/key|" "$work/ca.cnf"
    run_openssl ca -batch -config "$work/ca.cnf" "${passin[@]}" -gencrl -out "$work/crl"
    chmod 0644 "$work/crl"
    mv "$work/crl" "$dir/crl.pem"
else
    if [[ $name =~ ^[0-9.]+$ ]]; then
        alt="IP:$name"
    else
        alt="DNS:$name"
    fi
    usage=clientAuth
    [[ $what == collector ]] && usage=serverAuth
    printf '%s\n' "[leaf]" "basicConstraints=critical,CA:FALSE" "keyUsage=critical,digitalSignature" \
        "extendedKeyUsage=$usage" "subjectAltName=$alt" >"$work/extensions"
    run_openssl req "${newkey[@]}" -subj "/CN=$name" -out "$work/request"
    run_openssl ca -batch -notext -config "$work/ca.cnf" "${passin[@]}" -days "${days:-1825}" \
        -extfile "$work/extensions" -extensions leaf -in "$work/request" -out "$work/cert"
fi
chmod 0644 "$work/cert"
mv "$work/key" "$key"
mv "$work/cert" "$cert"
echo "$key"
echo "$cert"
