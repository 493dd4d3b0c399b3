#!/usr/bin/env bash
# Sets a board up to send its journal to the fleet's collector:
# systemd-journal-upload with the board's certificate, checking the
# collector's against the fleet's CA. The key stays readable by root alone;
# systemd hands it to the uploader, which runs as a dynamic user, as a
# credential of the service.
set -euo pipefail

usage() {
    cat <<'USAGE'
usage: board-setup.sh [--send all|monitors] URL CA CERT KEY

Run as root on a board, with systemd-journal-remote installed: installs the
fleet's CA, the board's certificate and key into /etc/journal-fleet and has
systemd-journal-upload.service send the board's journal to the collector at
URL (https://HOST:19532), now and at every boot.

  URL   the collector, https://HOST[:PORT]; HOST is the name in the
        collector's certificate
  CA    the fleet's CA certificate (ca.pem from fleet-certs.sh)
  CERT  this board's certificate, signed by the CA and made for the board's
        host name (fleet-certs.sh board NAME)
  KEY   this board's key

  --send all       the board's whole system journal (the default: every
                   unit's lines and the kernel's, which tell why a monitor
                   stopped)
  --send monitors  only voltprobe's and presswatch's lines: they are
                   written to a journal namespace of their own, "monitors"
                   (read on the board with journalctl --namespace=monitors),
                   and that journal alone is sent

Exit status: 0 set up; 1 systemd could not start the uploader; 2 wrong
usage; 3 the files do not fit (a certificate the CA did not sign, not for
this board's host name, or a key that is not the certificate's); 4 not run
as root; 5 systemd-journal-remote is not installed.
USAGE
}

# shellcheck source=deploy/fleet/common.sh
source "$(dirname "$0")/common.sh"

send=all
while [[ $# -gt 0 ]]; do
    case $1 in
    -h | --help)
        usage
        exit 0
        ;;
    --send)
        [[ ${2:-} == all || ${2:-} == monitors ]] || usage_error "--send takes all or monitors"
        send=$2
        shift 2
        ;;
    -*) usage_error "unknown option '$1'" ;;
    *) break ;;
    esac
done
[[ $# -eq 4 ]] || usage_error "four arguments are needed: URL CA CERT KEY"
url=$1 ca=$2 cert=$3 key=$4
[[ $url =~ ^https://[^/:]+(:[0-9]+)?/?$ ]] || usage_error "'$url' is no https://HOST[:PORT] address"
require_files "$ca" "$cert" "$key"
require_root "it writes /etc and starts a service"
[[ -x /lib/systemd/systemd-journal-upload ]] ||
    fail 5 "systemd-journal-upload is missing: apt-get install systemd-journal-remote"
command -v openssl >/dev/null || fail 5 "openssl is missing: apt-get install openssl"

# The certificate: the fleet's CA signed it for a TLS client, its key is the
# one given, and its name is this board's host name, which the board's
# journal gives every line (_HOSTNAME): lines sent under the name that the
# collector checked.
require_certificate "a board's certificate" "$ca" "$cert" "$key" sslclient
name=$(openssl x509 -in "$cert" -noout -subject -nameopt multiline | sed -n 's/^ *commonName *= *//p')
[[ $name == "$(hostname)" ]] ||
    fail 3 "$cert is made for '$name', this board's host name is '$(hostname)' (set it with hostnamectl set-hostname, or make a certificate for this name)"

install -d -m 0755 /etc/journal-fleet /etc/systemd/journal-upload.conf.d \
    /etc/systemd/system/systemd-journal-upload.service.d
install -m 0644 -o root -g root "$ca" /etc/journal-fleet/ca.pem
install -m 0644 -o root -g root "$cert" /etc/journal-fleet/board.pem
install -m 0600 -o root -g root "$key" /etc/journal-fleet/board.key
cat >/etc/systemd/journal-upload.conf.d/journal-fleet.conf <<EOF
# Written by board-setup.sh: this board's journal goes to the fleet's
# collector, which the fleet's CA vouches for.
[Upload]
URL=$url
ServerKeyFile=/run/credentials/systemd-journal-upload.service/board.key
ServerCertificateFile=/etc/journal-fleet/board.pem
TrustedCertificateFile=/etc/journal-fleet/ca.pem
EOF
cat >/etc/systemd/system/systemd-journal-upload.service.d/journal-fleet.conf <<'EOF'
# Written by board-setup.sh: the board's key, readable by root alone in
# /etc/journal-fleet, handed to the uploader's dynamic user by systemd; and
# an uploader that tries again every 10 s for as long as the collector is
# away, where the package's gives up after five tries in half a second.
[Unit]
StartLimitIntervalSec=0

[Service]
LoadCredential=board.key:/etc/journal-fleet/board.key
RestartSec=10s
EOF
# What is sent: the whole journal, or the monitors' namespace alone, kept
# on disk, with a place of its own in the uploader's state.
monitors=(voltprobe presswatch)
if [[ $send == monitors ]]; then
    printf '%s\n' '# Written by board-setup.sh --send monitors.' '[Journal]' 'Storage=persistent' \
        >/etc/systemd/journald@monitors.conf
    for unit in "${monitors[@]}"; do
        install -d -m 0755 "/etc/systemd/system/$unit.service.d"
        printf '%s\n' '# Written by board-setup.sh --send monitors: its lines in a journal of their own.' \
            '[Service]' 'LogNamespace=monitors' >"/etc/systemd/system/$unit.service.d/journal-fleet.conf"
    done
    printf '%s\n' '' "# Only the monitors' journal (board-setup.sh --send monitors)." 'ExecStart=' \
        "ExecStart=/lib/systemd/systemd-journal-upload --save-state=/var/lib/systemd/journal-upload/state-monitors --directory=/var/log/journal/$(cat /etc/machine-id).monitors" \
        >>/etc/systemd/system/systemd-journal-upload.service.d/journal-fleet.conf
else
    rm -f /etc/systemd/journald@monitors.conf
    for unit in "${monitors[@]}"; do
        rm -f "/etc/systemd/system/$unit.service.d/journal-fleet.conf"
    done
fi
chmod 0644 /etc/systemd/journal-upload.conf.d/journal-fleet.conf \
    /etc/systemd/system/systemd-journal-upload.service.d/journal-fleet.conf

systemctl daemon-reload
systemctl enable systemd-journal-upload.service >/dev/null 2>&1 ||
    fail 1 "systemctl could not enable systemd-journal-upload.service"
# The monitors write where --send says from their next start.
for unit in "${monitors[@]}"; do
    ! systemctl -q is-active "$unit.service" || systemctl restart "$unit.service" ||
        fail 1 "$unit.service did not start again (journalctl -u $unit says why)"
done
if [[ $send == monitors ]]; then
    # The namespace's journal is there before its uploader reads it.
    for _ in $(seq 50); do
        [[ -d /var/log/journal/$(cat /etc/machine-id).monitors ]] && break
        sleep 0.2
    done
fi
systemctl restart systemd-journal-upload.service ||
    fail 1 "systemd-journal-upload.service did not start (journalctl -u systemd-journal-upload says why)"
echo "this board ($name) sends $([[ $send == all ]] && echo "its journal" || echo "its monitors' journal") to $url"
