#!/usr/bin/env bash
# Installs this machine's package, checks that every file is where it
# belongs and that the units verify and score as sandboxed, then removes and
# purges it and checks that nothing is left. Needs root; refuses to touch a
# machine where the package is installed already.
set -euo pipefail
# shellcheck source=scripts/common.sh
source "$(dirname "$0")/common.sh"

no_arguments "usage: scripts/install-test.sh" "$@"
if [[ $(id -u) -ne 0 ]]; then
    echo "install-test.sh: installs a package, so it needs root" >&2
    exit 1
fi
if dpkg-query -W -f='${Status}' sysfs-monitors 2>/dev/null | grep -q installed; then
    echo "install-test.sh: sysfs-monitors is installed here already; not touching it" >&2
    exit 1
fi

deb=$("$repo_root/scripts/package.sh" amd64 | tail -1)
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}
units=(voltprobe.service presswatch.service monitors-board-setup.service)
expected=(
    /usr/bin/voltprobe /usr/bin/presswatch /usr/bin/vboard /usr/sbin/monitors-board
    /usr/lib/voltprobe/main.o /etc/default/monitors-board
    /usr/lib/systemd/system/voltprobe.service /usr/lib/systemd/system/presswatch.service
    /usr/lib/systemd/system/monitors-board-setup.service
    /usr/lib/systemd/system/monitors-board-converter.service /usr/lib/udev/rules.d/60-monitors-board.rules
    /usr/share/man/man1/voltprobe.1.gz /usr/share/man/man1/presswatch.1.gz
    /usr/share/man/man1/vboard.1.gz /usr/share/man/man8/monitors-board.8.gz
    /usr/share/doc/sysfs-monitors/copyright /usr/share/doc/sysfs-monitors/changelog.gz
)

cleanup() { dpkg --purge sysfs-monitors >/dev/null 2>&1 || true; }
trap cleanup EXIT

echo "== install $deb"
dpkg -i "$deb"
for file in "${expected[@]}"; do
    [[ -e $file ]] || fail "$file is not installed"
done
for file in /usr/bin/voltprobe /usr/bin/presswatch /usr/bin/vboard; do
    file "$file" | grep -q ', stripped' || fail "$file is not stripped"
done
file /usr/lib/voltprobe/main.o | grep -q 'relocatable, .*not stripped' || fail "main.o lost its symbols"
grep -qx /etc/default/monitors-board /var/lib/dpkg/info/sysfs-monitors.conffiles ||
    fail "/etc/default/monitors-board is not a conffile"
for unit in "${units[@]}"; do
    [[ -L /etc/systemd/system/multi-user.target.wants/$unit ]] || fail "$unit is not enabled"
done
monitors-board --help >/dev/null || fail "monitors-board --help failed"
grep -q "RUN+=\"/usr/sbin/monitors-board chip-removed %k\"" /usr/lib/udev/rules.d/60-monitors-board.rules ||
    fail "the udev rule does not run the installed monitors-board"
man -w voltprobe >/dev/null || fail "man voltprobe finds no page"

echo "== systemd-analyze verify"
(cd /usr/lib/systemd/system && systemd-analyze verify "${units[@]}" monitors-board-converter.service) || fail "the units do not verify"
for unit in voltprobe.service presswatch.service; do
    score=$(systemd-analyze security --offline=yes "/usr/lib/systemd/system/$unit" 2>/dev/null |
        sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
    echo "$unit: exposure $score"
    awk -v s="$score" 'BEGIN { exit !(s != "" && s <= 2.0) }' || fail "$unit exposure ${score:-unknown} is above 2.0"
done

echo "== remove"
dpkg -r sysfs-monitors
[[ -e /usr/bin/voltprobe ]] && fail "/usr/bin/voltprobe is left after remove"
[[ -e /etc/default/monitors-board ]] || fail "remove took the conffile, which only purge may"

echo "== purge"
dpkg --purge sysfs-monitors
for file in "${expected[@]}" /usr/lib/voltprobe /usr/share/doc/sysfs-monitors; do
    [[ -e $file ]] && fail "$file is left after purge"
done
for unit in "${units[@]}"; do
    if find /etc/systemd/system /var/lib/systemd/deb-systemd-helper-enabled \
        /var/lib/systemd/deb-systemd-helper-masked -name "$unit*" 2>/dev/null | grep -q .; then
        fail "$unit is still known to systemd after purge"
    fi
done
dpkg-query -W sysfs-monitors >/dev/null 2>&1 && fail "dpkg still knows sysfs-monitors"
pgrep -f "^/usr/bin/voltprobe" >/dev/null && fail "voltprobe is left running"
pgrep -f "^/usr/bin/presswatch" >/dev/null && fail "presswatch is left running"

echo "install test: $failures failures"
[[ $failures -eq 0 ]]
