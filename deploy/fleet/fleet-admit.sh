#!/usr/bin/env bash
# Admits boards to the fleet's collector, or takes them off it: the names
# the terminator lets through, each to a receiver and a journal folder of
# its own; and hands the terminator the CA's list of revoked certificates.
# A certificate of the fleet's CA for a name not admitted is refused right
# after its handshake. Each change is made on the running terminator through
# its socket, without a reload: it ends the connections of the boards it
# concerns, and no other board's.
set -euo pipefail

usage() {
    cat <<'USAGE'
usage: fleet-admit.sh NAME...
       fleet-admit.sh --remove NAME...
       fleet-admit.sh --crl CRL
       fleet-admit.sh --list | --over-cap | --refresh

Run as root on a collector that collector-setup.sh set up. Admits each
board NAME (the name in its certificate, a host name): its receiver
journal-fleet-receiver@NAME, its journal /var/log/journal/fleet/NAME/, kept
within the collector's cap, and its name in the terminator's map; the
running terminator takes it up at once, every connection open staying open.

  --remove   takes the boards off: their uploads in progress end, their
             next connection and their next request are refused; their
             journals stay on disk; every other board's uploads go on
  --crl CRL  installs the CA's list of revoked certificates CRL (crl.pem
             from fleet-certs.sh revoke): the terminator checks each new
             connection against it, refuses each request of a certificate
             it names, and ends the uploads in progress of the boards whose
             certificates it names, printing their names; every other
             board's uploads go on
  --list     prints the boards admitted, one a line
  --over-cap prints each address whose connections over the cap per
             address were refused in the last 10 minutes, and how many
  --refresh  writes the terminator's configuration anew from the boards
             admitted (collector-setup.sh does it)
  -h, --help this text

Exit status: 0 done; 1 systemd could not start a unit, or the terminator
did not take the change; 2 wrong usage (a name that is not a host name); 3
the collector is not set up, or a CRL that the fleet's CA did not sign; 4
not run as root.
USAGE
}

# shellcheck source=deploy/fleet/common.sh
source "$(dirname "$0")/common.sh"

mode=admit crl=
case ${1:-} in
-h | --help)
    usage
    exit 0
    ;;
--remove)
    mode=remove
    shift
    ;;
--crl)
    mode=crl
    [[ $# -eq 2 ]] || usage_error "--crl needs one file, the CA's crl.pem"
    crl=$2
    shift 2
    ;;
--list | --refresh | --over-cap)
    mode=${1#--}
    shift
    [[ $# -eq 0 ]] || usage_error "--$mode takes no name"
    ;;
-*) usage_error "unknown option '$1'" ;;
esac
if [[ $mode == admit || $mode == remove ]]; then
    [[ $# -ge 1 ]] || usage_error "a board's name is needed"
    for name in "$@"; do
        host_name_ok "$name" || usage_error "'$name' is not a host name"
    done
fi
boards=$fleet_etc/boards
[[ -f $boards && -f $fleet_etc/fleet.conf ]] ||
    fail 3 "the collector is not set up ($boards is missing): run collector-setup.sh first"
if [[ $mode == list ]]; then
    cat "$boards"
    exit 0
fi
require_root "it writes /etc and starts services"
port=19532 per_address=32
# shellcheck source=/dev/null # written by collector-setup.sh
source "$fleet_etc/fleet.conf"
admin=$fleet_admin
running() { systemctl -q is-active journal-fleet-tls.service && [[ -S $admin ]]; }
if [[ $mode == over-cap ]]; then
    running || fail 1 "journal-fleet-tls.service is not running"
    terminator_over_cap "$admin"
    exit 0
fi
if [[ $mode == crl ]]; then
    require_files "$crl"
    # openssl crl ends with 0 on a failed check too; it says which.
    [[ $(openssl crl -in "$crl" -CAfile "$fleet_etc/ca.pem" -noout 2>&1) == "verify OK" ]] ||
        fail 3 "$crl is not a list of revoked certificates signed by $fleet_etc/ca.pem"
fi

units() { printf '%s\n' "journal-fleet-receiver@$1.socket" "journal-fleet-vacuum@$1.path" "journal-fleet-vacuum@$1.timer"; }
new=$(mktemp)
check=
trap 'rm -rf "$new" "$check"' EXIT
case $mode in
admit) { cat "$boards" && printf '%s\n' "$@"; } | sort -u >"$new" ;;
remove) boards_without "$boards" "$@" >"$new" ;;
refresh | crl) sort -u "$boards" >"$new" ;;
esac

# The boards' units first, so that the terminator never sends a board to a
# socket not yet there.
install -d -m 0755 "$fleet_store"
while IFS= read -r name; do
    install -d -m 0750 -o systemd-journal-remote -g systemd-journal-remote "$fleet_store/$name"
    # shellcheck disable=SC2046 # unit names hold no blanks
    systemctl enable --now $(units "$name") >/dev/null 2>&1 ||
        fail 1 "the units of board $name did not start (systemctl status journal-fleet-receiver@$name.socket says why)"
done <"$new"

# The terminator's files, written in a folder: its configuration, its maps,
# the CA and the list of revoked certificates.
terminator_folder() {
    local etc=$1 crt=$2
    [[ $etc == "$fleet_etc" ]] || cp "$fleet_etc/ca.pem" "$etc/ca.pem"
    if [[ -n $crl ]]; then
        install -m 0644 "$crl" "$etc/crl.pem.new"
        mv "$etc/crl.pem.new" "$etc/crl.pem"
    elif [[ $etc != "$fleet_etc" ]]; then
        cp "$fleet_etc/crl.pem" "$etc/crl.pem"
    fi
    terminator_files "$etc"
    terminator_map <"$new" >"$etc/boards.map"
    terminator_config "$port" "$crt" "$etc" "$fleet_run" "$admin" 20000 "$per_address" 8 <"$new" >"$etc/haproxy.cfg"
    chmod 0644 "$etc"/*.map "$etc/haproxy.cfg"
}
# The terminator takes the configuration only whole: checked before it is
# in place, in a folder of its own with a copy of the certificate.
check=$(mktemp -d)
cp "$fleet_etc/collector.pem" "$check/collector.pem"
cp "$fleet_etc/collector.key" "$check/collector.pem.key"
terminator_folder "$check" "$check/collector.pem"
if ! /usr/sbin/haproxy -c -q -f "$check/haproxy.cfg" >&2; then
    fail 1 "the terminator's new configuration does not hold (haproxy -c says why, above)"
fi
terminator_folder "$fleet_etc" /run/credentials/journal-fleet-tls.service/collector.pem
install -m 0644 "$new" "$boards"

# The running terminator changed in place.
changed() {
    journalctl -q -n 10 -o cat -u journal-fleet-tls.service >&2
    fail 1 "journal-fleet-tls.service did not take the change (journalctl -u journal-fleet-tls says why)"
}
if [[ $mode != refresh ]] && running; then
    case $mode in
    admit)
        for name in "$@"; do
            terminator_admit "$admin" "$fleet_etc" "$name" "$fleet_run" || changed
        done
        ;;
    remove)
        for name in "$@"; do
            terminator_remove "$admin" "$fleet_etc" "$name"
        done
        ;;
    crl)
        ended=$(terminator_revoke "$admin" "$fleet_etc" | tr '\n' ' ') || changed
        ;;
    esac
fi
if [[ $mode == remove ]]; then
    for name in "$@"; do
        # shellcheck disable=SC2046
        systemctl disable --now $(units "$name") "journal-fleet-receiver@$name.service" >/dev/null 2>&1 || true
    done
fi
case $mode in
admit) echo "admitted: $*" ;;
remove) echo "taken off: $* (their journals stay in $fleet_store)" ;;
crl) echo "the list of revoked certificates is in place; uploads ended of: ${ended:-no board}" ;;
esac
