#!/usr/bin/env bash
# Admits boards to the fleet's collector, or takes them off it: the names
# the terminator lets through, each to a receiver and a journal folder of
# its own. A certificate of the fleet's CA for a name not admitted is
# refused right after its handshake.
set -euo pipefail

usage() {
    cat <<'USAGE'
usage: fleet-admit.sh NAME...
       fleet-admit.sh --remove NAME...
       fleet-admit.sh --list
       fleet-admit.sh --refresh

Run as root on a collector that collector-setup.sh set up. Admits each
board NAME (the name in its certificate, a host name): its receiver
journal-fleet-receiver@NAME, its journal /var/log/journal/fleet/NAME/, kept
within the collector's cap, and its name in the terminator's map; the
terminator takes it up at once, the connections open staying open.

  --remove   takes the boards off: their connections end within 10 s and
             the next is refused; their journals stay on disk
  --list     prints the boards admitted, one a line
  --refresh  writes the terminator's configuration anew from the boards
             admitted (collector-setup.sh does it)
  -h, --help this text

Exit status: 0 done; 1 systemd could not start a unit; 2 wrong usage (a
name that is not a host name); 3 the collector is not set up; 4 not run as
root.
USAGE
}

# shellcheck source=deploy/fleet/common.sh
source "$(dirname "$0")/common.sh"

mode=admit
case ${1:-} in
-h | --help)
    usage
    exit 0
    ;;
--remove)
    mode=remove
    shift
    ;;
--list | --refresh)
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

units() { printf '%s\n' "journal-fleet-receiver@$1.socket" "journal-fleet-vacuum@$1.path" "journal-fleet-vacuum@$1.timer"; }
new=$(mktemp)
check=
trap 'rm -rf "$new" "$check"' EXIT
case $mode in
admit) { cat "$boards" && printf '%s\n' "$@"; } | sort -u >"$new" ;;
remove) boards_without "$boards" "$@" >"$new" ;;
refresh) sort -u "$boards" >"$new" ;;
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

terminator_map <"$new" >"$fleet_etc/boards.map.new"
terminator_config "$port" "/run/credentials/journal-fleet-tls.service/collector.pem" "$fleet_etc/ca.pem" \
    "$fleet_etc/crl.pem" "$fleet_etc/boards.map" "$fleet_run" 20000 "$per_address" 8 <"$new" >"$fleet_etc/haproxy.cfg.new"
chmod 0644 "$fleet_etc/boards.map.new" "$fleet_etc/haproxy.cfg.new"
# The terminator takes the configuration only whole: checked before it is
# in place, with copies of the certificate and the map where it names them.
check=$(mktemp -d)
cp "$fleet_etc/collector.pem" "$check/collector.pem"
cp "$fleet_etc/collector.key" "$check/collector.pem.key"
cp "$fleet_etc/boards.map.new" "$check/boards.map"
sed -e "s|/run/credentials/journal-fleet-tls.service/collector.pem|$check/collector.pem|" \
    -e "s|$fleet_etc/boards.map|$check/boards.map|" "$fleet_etc/haproxy.cfg.new" >"$check/haproxy.cfg"
if ! /usr/sbin/haproxy -c -q -f "$check/haproxy.cfg" >&2; then
    rm -f "$fleet_etc/boards.map.new" "$fleet_etc/haproxy.cfg.new"
    fail 1 "the terminator's new configuration does not hold (haproxy -c says why, above)"
fi
mv "$fleet_etc/boards.map.new" "$fleet_etc/boards.map"
mv "$fleet_etc/haproxy.cfg.new" "$fleet_etc/haproxy.cfg"
install -m 0644 "$new" "$boards"

if [[ $mode != refresh ]] && systemctl -q is-active journal-fleet-tls.service; then
    # A reload keeps the connections open on the terminator that was; a
    # board taken off loses its own within 10 s (hard-stop-after), when
    # that terminator ends.
    if ! systemctl reload journal-fleet-tls.service; then
        journalctl -q -n 10 -o cat -u journal-fleet-tls.service >&2
        fail 1 "journal-fleet-tls.service did not take the new boards (journalctl -u journal-fleet-tls says why)"
    fi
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
esac
