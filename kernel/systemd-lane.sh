#!/usr/bin/env bash
# The systemd lane: the amd64 package on a Debian root file system with
# systemd as PID 1, on Debian's own kernel in QEMU, booted three times from
# one disk (kernel/systemd/checks.sh says what each boot checks).
set -euo pipefail
# shellcheck source=scripts/common.sh
source "$(dirname "$0")/../scripts/common.sh"

usage() {
    cat <<'USAGE'
usage: kernel/systemd-lane.sh PACKAGE

Builds (once, cached) a minimal Debian root file system with systemd, copies
the package PACKAGE (an amd64 .deb) onto it, and boots it three times on
Debian's kernel in QEMU: install, a GPIO chip that appears late, presses, an
active-low button, the journal sent to a collector, a reboot with presswatch
disabled, one with it enabled again, removal and purge. Prints each check's line
("ok systemd - NAME"), a line for each check of kernel/systemd/ that did not
run, then "systemd: N passed, N failed"; when something failed, the end of
each boot's console and the units' status and journal read out of the disk
image. Exits 1 when a check failed or did not run.
USAGE
}

case ${1:-} in
-h | --help)
    usage
    exit 0
    ;;
'') usage_error "a package is needed" ;;
esac
package=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
[[ -f $package ]] || {
    echo "systemd-lane.sh: no package $1" >&2
    exit 2
}

arch=amd64
# shellcheck source=kernel/prepare.sh
source "$repo_root/kernel/prepare.sh"
# shellcheck source=kernel/results.sh
source "$repo_root/kernel/results.sh"
lane=$cache/systemd-$arch
mkdir -p "$lane"
say() { printf 'lane systemd: %s\n' "$*" >&2; }

# What the guest must run: every check that the scripts of kernel/systemd/
# name, over the three boots, and those the fleet's checks take from the
# README.
expected=$lane/expected
# shellcheck source=kernel/systemd/fleet-checks.sh
fleet_readme=$repo_root/README.md
source "$repo_root/kernel/systemd/fleet-checks.sh"
{
    declared_checks "$repo_root"/kernel/systemd/*.sh
    fleet_declared_checks
    echo "- the guest reached 'lane: rebooting'"
    echo "- the guest reached 'lane: checks end'"
} >"$expected" || {
    say "cannot tell what the guest must run (see above)"
    exit 1
}

# The root file system, made once for each list of packages: the fleet's
# journal needs the receiver and uploader, stunnel and openssl.
include=systemd-sysv,udev,kmod,procps,systemd-journal-remote,haproxy,stunnel4,openssl,python3
base=$lane/base-$(cksum <<<"$include" | cut -d' ' -f1).tar
if [[ ! -f $base ]]; then
    say "making a Debian root file system with systemd (mmdebstrap)"
    mmdebstrap --quiet --variant=minbase \
        --include="$include" bookworm "$lane/base.new.tar" ||
        {
            say "mmdebstrap failed: no registry?"
            exit 1
        }
    mv "$lane/base.new.tar" "$base"
fi

# What the lane adds: its units and checks, the simulators, the package, and
# the fleet's recipe with the README that prints it (the guest follows it as
# collector and board at once).
overlay=$lane/overlay
rm -rf "$overlay"
mkdir -p "$overlay"/{lane/modules,lane/deploy,etc/systemd/system/multi-user.target.wants,etc/systemd/system/sysinit.target.wants}
cp "$repo_root"/kernel/systemd/*.sh "$overlay/lane/"
cp -r "$repo_root/deploy/fleet" "$overlay/lane/deploy/"
cp "$repo_root/README.md" "$overlay/lane/"
cp "$repo_root"/kernel/systemd/lane-{simulators,checks}.service "$overlay/etc/systemd/system/"
ln -s ../lane-checks.service "$overlay/etc/systemd/system/multi-user.target.wants/"
ln -s ../lane-simulators.service "$overlay/etc/systemd/system/sysinit.target.wants/"
cp "$package" "$overlay/lane/sysfs-monitors.deb"
cp "$modules"/*.ko "$root/lib/modules/$kversion/kernel/fs/configfs/configfs.ko" \
    "$root/lib/modules/$kversion/kernel/drivers/iio/industrialio.ko" "$overlay/lane/modules/"
echo board1 >"$overlay/etc/hostname"

# The disk: the root file system with the overlay, made inside a user
# namespace where this user is root, so that the files belong to root on
# the disk whoever runs the lane.
disk=$lane/disk.img
rm -f "$disk"
namespace=()
[[ $(id -u) -ne 0 ]] && namespace=(unshare --map-root-user)
# shellcheck disable=SC2016 # the script expands its own arguments
"${namespace[@]}" bash -c '
    set -e
    tree=$(mktemp -d)
    trap "rm -rf \"\$tree\"" EXIT
    tar -xf "$1" -C "$tree" --exclude="./dev/*"
    cp -a "$2"/. "$tree"/
    chown -R 0:0 "$tree"/lane "$tree"/etc/systemd
    mkfs.ext4 -q -F -L board1 -d "$tree" "$3" 1G >/dev/null
' lane "$base" "$overlay" "$disk"

# Its initramfs: busybox and the disk's drivers, to reach the root.
initramfs=$lane/initramfs
rm -rf "$initramfs"
mkdir -p "$initramfs"/{bin,proc,dev,modules,newroot}
dpkg-deb --fsys-tarfile "$(ls "$cache"/debs/busybox-static_*_"$arch".deb)" | tar -x -O ./bin/busybox >"$initramfs/bin/busybox"
chmod 755 "$initramfs/bin/busybox"
for applet in sh mount umount insmod switch_root sleep echo mkdir poweroff; do
    ln -s busybox "$initramfs/bin/$applet"
done
cp "$repo_root/kernel/systemd/boot-init" "$initramfs/init"
[[ -f $root/lib/modules/$kversion/modules.dep ]] || depmod -b "$root" "$kversion"
: >"$initramfs/modules/order"
for module in virtio_pci virtio_blk ext4; do
    modprobe -d "$root" -S "$kversion" --show-depends "$module" | awk '$1 == "insmod" { print $2 }'
done | awk '!seen[$0]++' | while read -r file; do
    cp "$file" "$initramfs/modules/"
    basename "$file" >>"$initramfs/modules/order"
done
(cd "$initramfs" && find . | cpio -o -H newc --quiet | gzip -1) >"$lane/initramfs.gz"

# Three boots of the disk; each ends the emulator by itself (a reboot ends it
# too, with -no-reboot), within a bound.
ran=$lane/ran
: >"$ran"
for boot in 1 2 3; do
    log=$lane/console-$boot.log
    say "boot $boot of the systemd guest (TCG)"
    started=$(date +%s)
    timeout --kill-after=10 420 qemu-system-x86_64 -accel tcg -cpu max -M q35 -smp 2 -m 1024 \
        -nographic -no-reboot -nic none -kernel "$kernel" -initrd "$lane/initramfs.gz" \
        -drive "file=$disk,if=virtio,format=raw" \
        -append "console=ttyS0 panic=-1 quiet loglevel=3 systemd.show_status=0" \
        </dev/null >"$log" 2>&1 || true
    # The checks' lines, as the console shows a unit's output.
    console_text "$log" | sed -e 's/^.*\[ *[0-9.]*\] checks\.sh\[[0-9]*\]: //' >"$log.txt"
    say "boot $boot ended after $(($(date +%s) - started)) s; console in $log.txt"
    grep -E '^lane: ' "$log.txt" | sed "s/^lane: /lane: boot $boot: /" || true
    grep -E '^(ok|not ok) ' "$log.txt" >>"$ran" || true
done
for ending in "lane: rebooting" "lane: checks end"; do
    if grep -q "^$ending" "$lane"/console-*.log.txt; then
        echo "ok - the guest reached '$ending'" >>"$ran"
    else
        echo "not ok - the guest reached '$ending': no boot's console shows it" >>"$ran"
    fi
done
status=0
judge systemd "$expected" "$ran" || status=1
if [[ $status -ne 0 ]]; then
    for boot in 1 2 3; do
        console_tail "$lane/console-$boot.log.txt" 30
    done
    # The units' status and journal, as each boot left them on the disk.
    boot=0
    for phase in install disabled reboot; do
        boot=$((boot + 1))
        echo "the units as boot $boot left them (/lane/report-$phase.txt on the disk):"
        debugfs -R "cat /lane/report-$phase.txt" "$disk" 2>/dev/null | sed 's/^/  | /' |
            grep . || echo "  | (not written: the boot did not get that far)"
    done
fi
exit "$status"
