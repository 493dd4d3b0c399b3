#!/usr/bin/env bash
# What a day of voltprobe (two lines a second: 172,800) costs the journal:
# feeds that many voltage lines through a private systemd-journald's stdout
# stream, as a service's output reaches it, and prints the journal's disk
# usage. The journald runs in a mount namespace of its own with a volatile
# journal on a private /run, so the machine's journal is not touched. Root.
set -euo pipefail

lines=${1:-172800}
if [[ $(id -u) -ne 0 ]]; then
    echo "journal_cost.sh: needs root (a private mount namespace and journald)" >&2
    exit 1
fi
journald=/lib/systemd/systemd-journald
[[ -x $journald ]] || journald=/usr/lib/systemd/systemd-journald
config=$(mktemp -d)
trap 'rm -rf "$config"' EXIT
# No rate limit, so that a day's lines can arrive in seconds.
printf '[Journal]\nStorage=volatile\nRateLimitBurst=0\n' >"$config/measure.conf"

# shellcheck disable=SC2016 # expanded by the inner shell
unshare -m --propagation private sh -c '
set -e
mount -t tmpfs tmpfs /run
mkdir -p /run/systemd/journal /etc/systemd/journald.conf.d
mount --bind "$1" /etc/systemd/journald.conf.d
"$2" & journald=$!
trap "kill $journald" EXIT
sleep 1
awk -v n="$3" "BEGIN { srand(1); for (i = 0; i < n; i++) printf \"%.2g V\\n\", int(rand() * 4096) * 1.8 / 4096 }" |
    systemd-cat -t voltprobe
sleep 3
journal=$(ls -d /run/log/journal/*)
echo "$(journalctl -D "$journal" -t voltprobe | wc -l) lines: $(journalctl -D "$journal" --header | sed -n "s/^Disk usage: //p") of journal"
' sh "$config" "$journald" "$lines"
