#!/usr/bin/env bash
# A client certificate of the fleet's CA whose name (CN) holds any bytes,
# a NUL too, which no -subj argument can carry: openssl makes and signs one
# for a stand-in name of the same length, the stand-in's bytes are swapped
# for the name's in the signed part, and openssl signs that part again with
# the CA's key. For the checks of the terminator, on the desk and in the
# systemd lane.
#
# usage: fleet-odd-cert.sh CA_DIR OUT NAME
#   CA_DIR  the CA's folder (ca.pem, ca.key; its passphrase in
#           FLEET_CA_PASSPHRASE)
#   OUT     writes OUT.key and OUT.pem
#   NAME    the name, with \xHH for a byte (board1\x00.evil)
set -euo pipefail

[[ $# -eq 3 ]] || {
    echo "usage: fleet-odd-cert.sh CA_DIR OUT NAME" >&2
    exit 2
}
ca=$1 out=$2
name=$(printf %b "$3" | od -An -v -tx1 | tr -d ' \n')
# The stand-in: as many bytes as the name, none of them in the rest of the
# certificate.
stand_in=$(printf 'Q%.0s' $(seq $((${#name} / 2))))
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=$stand_in" \
    -keyout "$out.key" -out "$work/csr" 2>/dev/null
openssl x509 -req -in "$work/csr" -CA "$ca/ca.pem" -CAkey "$ca/ca.key" -passin env:FLEET_CA_PASSPHRASE \
    -days 2 -extfile <(echo extendedKeyUsage=clientAuth) -outform DER -out "$work/der" 2>/dev/null
python3 - "$work" "$ca/ca.key" "$stand_in" "$name" <<'PYTHON'
import subprocess, sys

work, key, stand_in, name = sys.argv[1], sys.argv[2], sys.argv[3].encode(), bytes.fromhex(sys.argv[4])
der = open(work + "/der", "rb").read()


def span(at):
    # A DER element at offset at: where its content begins and ends.
    length, start = der[at + 1], at + 2
    if length & 0x80:
        count = length & 0x7F
        length, start = int.from_bytes(der[start:start + count], "big"), start + count
    return start, start + length


def element(tag, content):
    n = len(content)
    size = bytes([n]) if n < 0x80 else bytes([0x81, n]) if n < 0x100 else bytes([0x82]) + n.to_bytes(2, "big")
    return bytes([tag]) + size + content


# Certificate: the signed part, the signature's algorithm, the signature.
body, _ = span(0)
_, signed_end = span(body)
_, algorithm_end = span(signed_end)
signed = der[body:signed_end]
if signed.count(stand_in) != 1:
    sys.exit("the stand-in name is not in the certificate once")
signed = signed.replace(stand_in, name)
signature = subprocess.run(["openssl", "dgst", "-sha256", "-sign", key, "-passin", "env:FLEET_CA_PASSPHRASE"],
                           input=signed, capture_output=True, check=True).stdout
open(work + "/odd", "wb").write(element(0x30, signed + der[signed_end:algorithm_end] + element(0x03, b"\0" + signature)))
PYTHON
openssl x509 -inform DER -in "$work/odd" -out "$out.pem"
openssl verify -CAfile "$ca/ca.pem" "$out.pem" >/dev/null
