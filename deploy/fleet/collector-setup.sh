#!/usr/bin/env bash
# Sets the fleet's collector up: stunnel, as journal-fleet-tls.service, takes
# the boards' TLS connections on the network and lets through only those
# whose client certificate the fleet's CA signed and that has not expired;
# systemd-journal-remote, which Debian builds without certificate checks,
# listens only on a local socket that the terminator alone can reach, and
# stores what comes through.
set -euo pipefail

usage() {
    cat <<'USAGE'
usage: collector-setup.sh [--port PORT] CA CERT KEY CRL

Run as root on the collector, with systemd-journal-remote and stunnel4
installed: installs the fleet's CA, its list of revoked certificates, the
collector's certificate and key into /etc/journal-fleet and starts, now and
at every boot:

  journal-fleet-tls.service  stunnel on PORT (default 19532), every address:
                             admits a connection only with a client
                             certificate that the CA signed, that holds and
                             that the list does not name
  systemd-journal-remote     on /run/journal-fleet/receiver.sock, for stunnel
                             only; the boards' journals go to
                             /var/log/journal/remote

  CA    the fleet's CA certificate (ca.pem from fleet-certs.sh)
  CERT  the collector's certificate (fleet-certs.sh collector HOSTNAME)
  KEY   the collector's key
  CRL   the CA's list of revoked certificates (crl.pem from fleet-certs.sh,
        made anew by each revoke; run the set-up again to hand it over)

Exit status: 0 set up; 1 systemd could not start a service; 2 wrong usage;
3 the files do not fit (a certificate the CA did not sign for a server, a
key that is not the certificate's, or a list the CA did not sign); 4 not run as root; 5 a package is
missing.
USAGE
}

# shellcheck source=deploy/fleet/common.sh
source "$(dirname "$0")/common.sh"

port=19532
while [[ $# -gt 0 ]]; do
    case $1 in
    -h | --help)
        usage
        exit 0
        ;;
    --port)
        [[ $# -ge 2 && $2 =~ ^[1-9][0-9]{0,4}$ && $2 -le 65535 ]] || usage_error "--port needs a port number"
        port=$2
        shift 2
        ;;
    -*) usage_error "unknown option '$1'" ;;
    *) break ;;
    esac
done
[[ $# -eq 4 ]] || usage_error "four files are needed: CA CERT KEY CRL"
ca=$1 cert=$2 key=$3 crl=$4
require_files "$ca" "$cert" "$key" "$crl"
require_root "it writes /etc and starts services"
[[ -x /lib/systemd/systemd-journal-remote ]] ||
    fail 5 "systemd-journal-remote is missing: apt-get install systemd-journal-remote"
if [[ ! -x /usr/bin/stunnel4 ]] || ! getent group stunnel4 >/dev/null; then
    fail 5 "stunnel is missing: apt-get install stunnel4"
fi
command -v openssl >/dev/null || fail 5 "openssl is missing: apt-get install openssl"

require_certificate "a server certificate" "$ca" "$cert" "$key" sslserver
# openssl crl ends with 0 on a failed check too; it says which.
[[ $(openssl crl -in "$crl" -CAfile "$ca" -noout 2>&1) == "verify OK" ]] ||
    fail 3 "$crl is not a list of revoked certificates signed by $ca"

socket_dropin=/etc/systemd/system/systemd-journal-remote.socket.d/journal-fleet.conf
first_time=yes
[[ -e $socket_dropin ]] && first_time=no
install -d -m 0755 /etc/journal-fleet /etc/systemd/journal-remote.conf.d \
    /etc/systemd/system/systemd-journal-remote.socket.d /etc/systemd/system/systemd-journal-remote.service.d
install -m 0644 -o root -g root "$ca" /etc/journal-fleet/ca.pem
install -m 0644 -o root -g root "$cert" /etc/journal-fleet/collector.pem
install -m 0600 -o root -g root "$key" /etc/journal-fleet/collector.key
install -m 0644 -o root -g root "$crl" /etc/journal-fleet/crl.pem

cat >/etc/journal-fleet/stunnel.conf <<EOF
; Written by collector-setup.sh. The boards' TLS connections: only a client
; certificate of the fleet's CA that holds today and is not revoked gets
; through, to the receiver's local socket.
foreground = yes
syslog = no
pid =

[journal]
accept = :::$port
cert = /etc/journal-fleet/collector.pem
key = /run/credentials/journal-fleet-tls.service/collector.key
CAfile = /etc/journal-fleet/ca.pem
CRLfile = /etc/journal-fleet/crl.pem
verifyChain = yes
requireCert = yes
sslVersionMin = TLSv1.2
connect = /run/journal-fleet/receiver.sock
EOF

cat >/etc/systemd/system/journal-fleet-tls.service <<'EOF'
# Written by collector-setup.sh.
[Unit]
Description=TLS terminator of the fleet's journal: boards of the fleet's CA only
Documentation=man:stunnel4(8)
Requires=systemd-journal-remote.socket
After=systemd-journal-remote.socket network.target

[Service]
ExecStart=/usr/bin/stunnel4 /etc/journal-fleet/stunnel.conf
User=stunnel4
Group=stunnel4
# The key, readable by root alone in /etc/journal-fleet, handed over by systemd.
LoadCredential=collector.key:/etc/journal-fleet/collector.key
Restart=on-failure
CapabilityBoundingSet=
NoNewPrivileges=yes
LockPersonality=yes
MemoryDenyWriteExecute=yes
PrivateDevices=yes
PrivateTmp=yes
ProtectClock=yes
ProtectControlGroups=yes
ProtectHome=yes
ProtectHostname=yes
ProtectKernelLogs=yes
ProtectKernelModules=yes
ProtectKernelTunables=yes
ProtectProc=invisible
ProtectSystem=strict
RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6
RestrictNamespaces=yes
RestrictRealtime=yes
RestrictSUIDSGID=yes
SystemCallArchitectures=native

[Install]
WantedBy=multi-user.target
EOF

# The receiver: plain HTTP on a socket of group stunnel4, in place of the
# package's port 19532 on every address.
cat >"$socket_dropin" <<'EOF'
# Written by collector-setup.sh: reachable by the TLS terminator alone.
[Socket]
ListenStream=
ListenStream=/run/journal-fleet/receiver.sock
SocketUser=root
SocketGroup=stunnel4
SocketMode=0660
EOF
cat >/etc/systemd/system/systemd-journal-remote.service.d/journal-fleet.conf <<'EOF'
# Written by collector-setup.sh: plain HTTP on the socket above, the TLS
# being journal-fleet-tls.service's.
[Service]
ExecStart=
ExecStart=/lib/systemd/systemd-journal-remote --listen-http=-3 --output=/var/log/journal/remote/remote.journal
EOF
# Every connection comes from the terminator, so the receiver cannot tell
# the boards apart by address: one journal file, each line keeping the
# board's host name.
cat >/etc/systemd/journal-remote.conf.d/journal-fleet.conf <<'EOF'
# Written by collector-setup.sh.
[Remote]
SplitMode=none
EOF
chmod 0644 /etc/journal-fleet/stunnel.conf /etc/systemd/system/journal-fleet-tls.service \
    /etc/systemd/system/systemd-journal-remote.socket.d/journal-fleet.conf \
    /etc/systemd/system/systemd-journal-remote.service.d/journal-fleet.conf \
    /etc/systemd/journal-remote.conf.d/journal-fleet.conf

systemctl daemon-reload
# A receiver still running holds the old socket; the socket takes its new
# address only when started anew. Set up already, it goes on.
if [[ $first_time == yes ]]; then
    systemctl stop systemd-journal-remote.service systemd-journal-remote.socket
fi
systemctl enable systemd-journal-remote.socket journal-fleet-tls.service >/dev/null 2>&1 ||
    fail 1 "systemctl could not enable the services"
systemctl start systemd-journal-remote.socket ||
    fail 1 "systemd-journal-remote.socket did not start (journalctl -u systemd-journal-remote.socket says why)"
systemctl restart journal-fleet-tls.service ||
    fail 1 "journal-fleet-tls.service did not start (journalctl -u journal-fleet-tls says why)"
# The terminator's port open before the script ends, so that the boards'
# first connections find it.
listening() { awk -v port="$(printf ':%04X' "$port")" '$2 ~ port "$" && $4 == "0A" { found = 1 } END { exit !found }' /proc/net/tcp /proc/net/tcp6; }
for _ in $(seq 100); do
    listening && break
    sleep 0.2
done
listening || fail 1 "journal-fleet-tls.service does not listen on port $port (journalctl -u journal-fleet-tls says why)"
echo "the collector takes the fleet's boards on port $port; their journals go to /var/log/journal/remote"
