#!/usr/bin/env bash
# Sets the fleet's collector up. HAProxy, as journal-fleet-tls.service and a
# system user of its own, takes the boards' TLS connections on one port,
# admits a client certificate only of the fleet's CA, holding and not
# revoked, and sends each connection by the name in that certificate to the
# board's own systemd-journal-remote (which Debian builds without
# certificate checks), one instance per board, on a local socket that only
# the terminator's user may reach. Each board's journal is a folder of its
# own, capped in size; each receiver is capped in memory.
set -euo pipefail

usage() {
    cat <<'USAGE'
usage: collector-setup.sh [--port PORT] [--board-cap SIZE] [--receiver-memory SIZE]
                          [--per-address N] CA CERT KEY CRL

Run as root on the collector, with systemd-journal-remote and haproxy
installed: installs the fleet's CA, its list of revoked certificates, the
collector's certificate and key into /etc/journal-fleet and starts, now and
at every boot:

  journal-fleet-tls.service   HAProxy on PORT (default 19532), every address,
                              as the user journal-fleet: admits a connection
                              only with a client certificate that the CA
                              signed, that holds, that the list does not
                              name and whose name fleet-admit.sh admitted
  journal-fleet-receiver@NAME board NAME's systemd-journal-remote, on
                              /run/journal-fleet/NAME.sock (the terminator's
                              alone), writing /var/log/journal/fleet/NAME/
  journal-fleet-vacuum@NAME   removes NAME's oldest files beyond its cap

Boards already admitted stay admitted; fleet-admit.sh NAME admits one.

  CA    the fleet's CA certificate (ca.pem from fleet-certs.sh)
  CERT  the collector's certificate (fleet-certs.sh collector HOSTNAME)
  KEY   the collector's key
  CRL   the CA's list of revoked certificates (crl.pem from fleet-certs.sh,
        made anew by each revoke; fleet-admit.sh --crl hands a new one over
        as the terminator runs, and so does the set-up run again)

  --port PORT              where the boards connect (default 19532)
  --board-cap SIZE         the most one board's journal holds on disk, with
                           K, M or G (default 512M, at least 32M)
  --receiver-memory SIZE   the most memory one board's receiver may take
                           (default 128M, at least 32M)
  --per-address N          connections one address may hold at once
                           (default 32)

Exit status: 0 set up; 1 systemd could not start a service; 2 wrong usage;
3 the files do not fit (a certificate the CA did not sign for a server, a
key that is not the certificate's, or a list the CA did not sign); 4 not run
as root; 5 a package is missing.
USAGE
}

# shellcheck source=deploy/fleet/common.sh
source "$(dirname "$0")/common.sh"

size_ok() { [[ $1 =~ ^[1-9][0-9]{0,5}[KMG]$ ]]; }
# A size in bytes, from a number with K, M or G.
bytes() {
    local n=${1%?}
    case $1 in
    *K) echo $((n << 10)) ;;
    *M) echo $((n << 20)) ;;
    *G) echo $((n << 30)) ;;
    esac
}

port=19532 cap=512M memory=128M per_address=32
while [[ $# -gt 0 ]]; do
    case $1 in
    -h | --help)
        usage
        exit 0
        ;;
    --port)
        { [[ $# -ge 2 ]] && number_ok "$2" && [[ $2 -le 65535 ]]; } || usage_error "--port needs a port number"
        port=$2
        shift 2
        ;;
    --board-cap | --receiver-memory)
        if [[ $# -lt 2 ]] || ! size_ok "$2" || (($(bytes "$2") < 32 << 20)); then
            usage_error "$1 needs a size of at least 32M, such as 512M or 2G"
        fi
        [[ $1 == --board-cap ]] && cap=$2 || memory=$2
        shift 2
        ;;
    --per-address)
        { [[ $# -ge 2 ]] && number_ok "$2"; } || usage_error "--per-address needs a number of connections"
        per_address=$2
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
[[ -x /usr/sbin/haproxy ]] || fail 5 "haproxy is missing: apt-get install haproxy"
command -v openssl >/dev/null || fail 5 "openssl is missing: apt-get install openssl"
[[ -x /usr/bin/python3 ]] || fail 5 "python3 is missing: apt-get install python3"

require_certificate "a server certificate" "$ca" "$cert" "$key" sslserver
# openssl crl ends with 0 on a failed check too; it says which.
[[ $(openssl crl -in "$crl" -CAfile "$ca" -noout 2>&1) == "verify OK" ]] ||
    fail 3 "$crl is not a list of revoked certificates signed by $ca"

units=/etc/systemd/system
# What a running terminator cannot take in place: its configuration, its
# certificates and its unit. When none of them changes, a new list of
# revoked certificates is handed to it as it runs.
terminator_state() {
    local file
    for file in "$fleet_etc/haproxy.cfg" "$fleet_etc/ca.pem" "$fleet_etc/collector.pem" "$fleet_etc/collector.key" \
        "$units/journal-fleet-tls.service"; do
        [[ ! -f $file ]] || cat "$file"
    done | sha256sum
}
before=$(terminator_state)
install -d -m 0755 "$fleet_etc" /etc/sysusers.d
install -m 0644 -o root -g root "$ca" "$fleet_etc/ca.pem"
install -m 0644 -o root -g root "$cert" "$fleet_etc/collector.pem"
install -m 0600 -o root -g root "$key" "$fleet_etc/collector.key"
install -m 0644 -o root -g root "$crl" "$fleet_etc/crl.pem"
install -m 0644 -o root -g root "$(dirname "$0")/fleet-receiver.py" "$fleet_etc/fleet-receiver.py"
[[ -e $fleet_etc/boards ]] || install -m 0644 /dev/null "$fleet_etc/boards"

# The terminator's own user: it reaches the receivers' sockets, nothing else
# does.
echo 'u journal-fleet - "TLS terminator of the fleet'"'"'s journal" - -' >/etc/sysusers.d/journal-fleet.conf
systemd-sysusers /etc/sysusers.d/journal-fleet.conf

# What fleet-admit.sh needs to write the terminator's configuration anew.
cat >"$fleet_etc/fleet.conf" <<EOF
# Written by collector-setup.sh.
port=$port
per_address=$per_address
EOF

# What both of the fleet's services are denied: they read and write only
# their sockets, their files and the journal.
sandbox='CapabilityBoundingSet=
NoNewPrivileges=yes
LockPersonality=yes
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
RestrictNamespaces=yes
RestrictRealtime=yes
RestrictSUIDSGID=yes
SystemCallArchitectures=native'

cat >"$units/journal-fleet-tls.service" <<EOF
# Written by collector-setup.sh.
[Unit]
Description=TLS terminator of the fleet's journal: admitted boards of the fleet's CA only
Documentation=man:haproxy(1)
After=network.target

[Service]
Type=notify
ExecStartPre=/usr/sbin/haproxy -c -f /etc/journal-fleet/haproxy.cfg
ExecStart=/usr/sbin/haproxy -Ws -f /etc/journal-fleet/haproxy.cfg
# fleet-admit.sh changes it as it runs, through its socket in
# /run/journal-fleet-tls; a reload (which fleet-admit.sh never needs) keeps
# the connections open on the process that was until they end.
ExecReload=/bin/kill -USR2 \$MAINPID
RuntimeDirectory=journal-fleet-tls
RuntimeDirectoryMode=0700
User=journal-fleet
Group=journal-fleet
# The certificate and its key, the key readable by root alone in
# /etc/journal-fleet, handed over by systemd side by side, as HAProxy looks
# for them.
LoadCredential=collector.pem:/etc/journal-fleet/collector.pem
LoadCredential=collector.pem.key:/etc/journal-fleet/collector.key
# Two descriptors a connection, for the 20000 it holds.
LimitNOFILE=65536
Restart=on-failure
KillMode=mixed
SuccessExitStatus=143
RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6
# No MemoryDenyWriteExecute=: HAProxy compiles its regular expression of a
# host name's bytes to machine code (PCRE2's JIT).
$sandbox

[Install]
WantedBy=multi-user.target
EOF

# One receiver per board, started by its socket at the board's first
# connection; a board's huge entry ends only its own receiver, which
# starts again.
cat >"$units/journal-fleet-receiver@.socket" <<'EOF'
# Written by collector-setup.sh: reachable by the terminator's user alone.
[Unit]
Description=Socket of board %i's receiver of the fleet's journal

[Socket]
ListenStream=/run/journal-fleet/%i.sock
SocketUser=journal-fleet
SocketGroup=journal-fleet
SocketMode=0600

[Install]
WantedBy=sockets.target
EOF
cat >"$units/journal-fleet-receiver@.service" <<EOF
# Written by collector-setup.sh.
[Unit]
Description=Receiver of board %i's journal
Documentation=man:systemd-journal-remote(8)
Requires=journal-fleet-receiver@%i.socket

[Service]
# fleet-receiver.py takes the uploads and hands each entry the board's
# journal does not hold yet to a systemd-journal-remote of its own.
# An entry larger than a quarter of the receiver's memory is refused before
# it is held whole.
ExecStart=/usr/bin/python3 $fleet_etc/fleet-receiver.py --listen-fd 3 --output=$fleet_store/%i/%i.journal --largest $(($(bytes "$memory") / 4))
User=systemd-journal-remote
Group=systemd-journal-remote
LogsDirectory=journal/fleet/%i
LogsDirectoryMode=0750
MemoryMax=$memory
MemorySwapMax=0
Restart=always
RestartSec=1s
PrivateNetwork=yes
RestrictAddressFamilies=AF_UNIX
MemoryDenyWriteExecute=yes
$sandbox
EOF

# The cap: the receiver writes one file at a time and starts a new one when
# it is full, 8 MiB at first, so the oldest files go whole. The vacuum keeps
# the folder to the cap less the largest file and 8 MiB: room for the file
# being written to fill and the next to begin before the vacuum runs again,
# so that the folder never holds more than the cap. It runs whenever the
# folder changes (a file full, a new one begun) and each minute.
cap_bytes=$(bytes "$cap")
cat >"$fleet_etc/vacuum.sh" <<EOF
#!/bin/sh
# Written by collector-setup.sh: board \$1's journal kept within $cap.
dir=$fleet_store/\$1
largest=\$(find "\$dir" -maxdepth 1 -name '*.journal' -printf '%s\n' | sort -n | tail -n 1)
keep=\$(($cap_bytes - \${largest:-0} - 8388608))
[ "\$keep" -gt 0 ] || keep=1
exec journalctl --quiet --directory="\$dir" --vacuum-size="\$keep"
EOF
chmod 0755 "$fleet_etc/vacuum.sh"
cat >"$units/journal-fleet-vacuum@.service" <<EOF
# Written by collector-setup.sh.
[Unit]
Description=Board %i's journal kept within its cap

[Service]
Type=oneshot
ExecStart=$fleet_etc/vacuum.sh %i
User=systemd-journal-remote
Group=systemd-journal-remote
NoNewPrivileges=yes
PrivateNetwork=yes
ProtectSystem=strict
ReadWritePaths=$fleet_store/%i
ProtectHome=yes
EOF
cat >"$units/journal-fleet-vacuum@.path" <<EOF
# Written by collector-setup.sh.
[Unit]
Description=Board %i's journal watched for a new file

[Path]
PathChanged=$fleet_store/%i
Unit=journal-fleet-vacuum@%i.service

[Install]
WantedBy=paths.target
EOF
cat >"$units/journal-fleet-vacuum@.timer" <<'EOF'
# Written by collector-setup.sh.
[Unit]
Description=Board %i's journal kept within its cap, each minute

[Timer]
OnActiveSec=1min
OnUnitActiveSec=1min

[Install]
WantedBy=timers.target
EOF

# The set-up of the stunnel terminator before this one, if it is there: its
# receiver held port 19532's socket file, its unit is gone.
for old in "$units/systemd-journal-remote.socket.d/journal-fleet.conf" \
    "$units/systemd-journal-remote.service.d/journal-fleet.conf" \
    /etc/systemd/journal-remote.conf.d/journal-fleet.conf "$fleet_etc/stunnel.conf"; do
    rm -f "$old"
done
chmod 0644 "$units"/journal-fleet-*

systemctl daemon-reload
# The package's own receiver takes port 19532 on every address and stores
# whatever comes: it stays off.
systemctl disable --now systemd-journal-remote.socket systemd-journal-remote.service >/dev/null 2>&1 || true
systemctl mask systemd-journal-remote.socket systemd-journal-remote.service >/dev/null 2>&1 ||
    fail 1 "systemctl could not mask the package's systemd-journal-remote"
"$(dirname "$0")/fleet-admit.sh" --refresh || exit
systemctl enable journal-fleet-tls.service >/dev/null 2>&1 ||
    fail 1 "systemctl could not enable journal-fleet-tls.service"
if systemctl -q is-active journal-fleet-tls.service && [[ $(terminator_state) == "$before" ]]; then
    # Only the list may have changed: handed over as the terminator runs,
    # which ends only the uploads of the boards it revokes.
    "$(dirname "$0")/fleet-admit.sh" --crl "$fleet_etc/crl.pem" >/dev/null || exit
else
    systemctl restart journal-fleet-tls.service ||
        fail 1 "journal-fleet-tls.service did not start (journalctl -u journal-fleet-tls says why)"
fi
# The terminator's port open before the script ends, so that the boards'
# first connections find it.
listening() { awk -v port="$(printf ':%04X' "$port")" '$2 ~ port "$" && $4 == "0A" { found = 1 } END { exit !found }' /proc/net/tcp /proc/net/tcp6; }
for _ in $(seq 100); do
    listening && break
    sleep 0.2
done
listening || fail 1 "journal-fleet-tls.service does not listen on port $port (journalctl -u journal-fleet-tls says why)"
echo "the collector takes the fleet's admitted boards on port $port; each board's journal goes to $fleet_store/NAME"
