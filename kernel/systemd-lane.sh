#!/usr/bin/env bash
# The systemd lane: the amd64 package on a Debian root file system with
# systemd as PID 1, on Debian's own kernel in QEMU. One guest a run, each its
# own disk booted once or more (kernel/systemd/checks.sh names the scripts
# that say what each boot checks): the package's lifecycle, a button's
# wiring, the fleet's journal, and a board numbered as newer kernels number
# it. scripts/test.sh kernel boots them side by side.
set -euo pipefail
# shellcheck source=scripts/common.sh
source "$(dirname "$0")/../scripts/common.sh"

usage() {
    cat <<'USAGE'
usage: kernel/systemd-lane.sh [--kernel RELEASE] [--guest lifecycle|wiring|fleet|load|numbered|bridge|bridge-cost] PACKAGE

Builds (once, cached) a minimal Debian root file system of RELEASE
(bookworm, trixie or sid, as kernel/lane.sh takes it; bookworm by default)
with systemd for the package's CPU, copies the package PACKAGE (a .deb of
amd64, arm64 or armhf) onto it, and boots the guest on the release's kernel
for that CPU in QEMU.

  lifecycle  (the default) three boots: install, a GPIO chip that appears
             late, presses, a reboot with presswatch disabled, one with it
             enabled again, removal and purge
  wiring     one boot: an active-low button, before and after ACTIVE_LOW=1
  fleet      two boots: the journal sent to a collector as docs/fleet.md
             prints the recipe, the boards and attacks it must refuse, and
             a reboot
  load       one boot: the same collector under a board's huge entry and
             flood, while the other board's lines are all kept
  numbered   two boots of a board whose GPIO chip has a dynamic base and
             whose converter is the second of two IIO devices, both named in
             the settings: the converter and the chip late, presses, the
             chip loaded again, the monitors by hand as docs/deploy.md prints
             it, a boot with everything there, removal and purge
  bridge     one boot: the line served from the GPIO character device by
             monitors-board-bridge (GPIO_INTERFACE=chardev), presses slow and
             fast, a bouncing button debounced, the chip unbound and bound
             again, purge; no legacy gpioN/ folder ever appears
  bridge-cost  one boot, no checks: bench/bridge_cost.sh, the bridge's cost
             beside the sysfs path's (bench/README.md)

Prints each check's line ("ok RELEASE KERNEL CPU GUEST - NAME"), a line for
each check of the guest's scripts that did not run, then "RELEASE KERNEL
CPU GUEST: N passed, N failed"; when
something failed, each failed check with the evidence it judged (what it ran
printed, the units' state and journal), and where a check never ran, the
end of the console of the boot that stopped short and the units as it left
them. Exits 1 when a check failed or did not run.

Each boot is a check of its own, "boot N of M finished": the guest ended the
emulator itself after the last line of its checks. A boot is ended when its
console shows nothing new for MONITORS_KERNEL_QUIET seconds (default 180),
or at 1260 s in all; a boot that did not finish is the disk's last, so that
nothing of it (the install) runs twice.
USAGE
}

guest=lifecycle
release=
while [[ $# -gt 0 ]]; do
    case $1 in
    -h | --help)
        usage
        exit 0
        ;;
    --guest)
        guest=${2:-}
        shift 2 || usage_error "--guest needs a guest's name"
        ;;
    --kernel)
        release=${2:-}
        shift 2 || usage_error "--kernel needs a release"
        ;;
    *) break ;;
    esac
done
# Each guest: its boots, the phase each boot's report is named after, and
# the scripts whose checks it runs (beside lib.sh). Every boot but the last
# ends its checks with "lane: rebooting", the last with "lane: checks end".
systemd_scripts=$repo_root/kernel/systemd
case $guest in
lifecycle)
    boots=3 phases=(install disabled reboot)
    scripts=("$systemd_scripts"/{checks,button-checks}.sh)
    ;;
wiring)
    boots=1 phases=(install)
    scripts=("$systemd_scripts"/wiring-checks.sh)
    ;;
fleet)
    boots=2 phases=(install reboot)
    scripts=("$systemd_scripts"/{fleet-guest,fleet-checks}.sh)
    ;;
load)
    boots=1 phases=(install)
    scripts=("$systemd_scripts"/{fleet-load-guest,fleet-load-checks}.sh)
    ;;
numbered)
    boots=2 phases=(install at-boot)
    scripts=("$systemd_scripts"/numbered-checks.sh)
    ;;
bridge)
    boots=1 phases=(install)
    scripts=("$systemd_scripts"/bridge-checks.sh)
    ;;
bridge-cost)
    boots=1 phases=(install)
    scripts=("$repo_root"/bench/bridge_cost.sh)
    ;;
*) usage_error "--guest takes lifecycle, wiring, fleet, load, numbered, bridge or bridge-cost, not '$guest'" ;;
esac
[[ -n ${1:-} ]] || usage_error "a package is needed"
package=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
[[ -f $package ]] || {
    echo "systemd-lane.sh: no package $1" >&2
    exit 2
}

arch=$(dpkg-deb -f "$package" Architecture 2>/dev/null) || {
    echo "systemd-lane.sh: $1 is no Debian package" >&2
    exit 2
}
case $arch in
amd64 | arm64 | armhf) ;;
*) usage_error "the package is for $arch, not for amd64, arm64 or armhf" ;;
esac
# shellcheck source=kernel/prepare.sh
source "$repo_root/kernel/prepare.sh"
# shellcheck source=kernel/results.sh
source "$repo_root/kernel/results.sh"
# shellcheck source=kernel/boot.sh
source "$repo_root/kernel/boot.sh"
# The root file system the guests share; everything else this run writes
# goes in its own folder (prepare.sh's $run), so that guests and runs side
# by side never write each other's files.
shared=$cache/systemd-$arch
mkdir -p "$shared"
name="$lane_label $guest"
say() { printf 'lane %s: %s\n' "$name" "$*" >&2; }

# What the guest must run: every check that its scripts name, over its
# boots, for the fleet guest those the fleet's checks take from
# docs/fleet.md, and each boot's end.
expected=$run/expected
# shellcheck source=kernel/systemd/fleet-checks.sh
fleet_guide=$repo_root/docs/fleet.md
source "$repo_root/kernel/systemd/fleet-checks.sh"
{
    declared_checks "$systemd_scripts/lib.sh" "${scripts[@]}"
    if [[ $guest == fleet ]]; then fleet_declared_checks; fi
    for ((boot = 1; boot <= boots; boot++)); do
        echo "- boot $boot of $boots finished"
    done
} >"$expected" || {
    say "cannot tell what the guest must run (see above)"
    exit 1
}

# The root file system, made once for each list of packages: the fleet's
# journal needs the receiver and uploader, HAProxy, openssl and python3
# (the attacks' client); stunnel4 is there to show that its user is refused.
include=systemd-sysv,udev,kmod,procps,systemd-journal-remote,haproxy,stunnel4,openssl,python3
debian_root "$shared" "$include"

# What the lane adds: its units and checks, the simulators, the package, and
# the guides whose commands the guests run as printed (the fleet guest
# follows docs/fleet.md as collector and board at once).
overlay=$run/overlay
rm -rf "$overlay"
mkdir -p "$overlay"/{lane/modules,lane/deploy,etc/systemd/system/multi-user.target.wants,etc/systemd/system/sysinit.target.wants}
cp "$repo_root"/kernel/systemd/*.sh "$overlay/lane/"
cp "$repo_root/bench/fleet_client.py" "$overlay/lane/"
cp -r "$repo_root/deploy/fleet" "$overlay/lane/deploy/"
mkdir -p "$overlay/lane/docs"
cp "$repo_root"/docs/*.md "$overlay/lane/docs/"
cp "$repo_root"/kernel/systemd/lane-{simulators,checks}.service "$overlay/etc/systemd/system/"
ln -s ../lane-checks.service "$overlay/etc/systemd/system/multi-user.target.wants/"
ln -s ../lane-simulators.service "$overlay/etc/systemd/system/sysinit.target.wants/"
cp "$package" "$overlay/lane/sysfs-monitors.deb"
# The lifecycle guest installs the package over the one before it, whose
# units and udev rule stood under /lib: the same package with them moved
# there, and a version just below. On a merged /usr that move is across a
# link (/lib is usr/lib), where dpkg must not take the old paths for files
# that went.
if [[ $guest == lifecycle ]]; then
    old=$run/old-layout
    dpkg-deb -R "$package" "$old"
    for folder in systemd udev; do
        if [[ -d $old/usr/lib/$folder ]]; then
            mkdir -p "$old/lib"
            mv "$old/usr/lib/$folder" "$old/lib/"
        fi
    done
    sed -i 's/^Version: .*/&~lib/' "$old/DEBIAN/control"
    (cd "$old" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | xargs -0 md5sum >DEBIAN/md5sums)
    dpkg-deb --root-owner-group -b "$old" "$overlay/lane/sysfs-monitors-lib.deb" >/dev/null
    rm -rf "$old"
fi
# A kernel that ships gpio-sim gives the numbered guest its chip from it.
kernel_modules=
kernel_has CONFIG_GPIO_SIM && kernel_modules=drivers/gpio/gpio-sim
copy_modules "$overlay/lane/modules"
# The bridge guest's line is served through FUSE, a module of Debian's kernel.
if [[ $guest == bridge* ]]; then
    cp "$root/lib/modules/$kversion/kernel/fs/fuse/fuse.ko" "$overlay/lane/modules/"
    cp "$repo_root/bench/bridge_cost.sh" "$overlay/lane/"
fi
echo board1 >"$overlay/etc/hostname"
echo "$guest" >"$overlay/lane/guest"
# Where the kernel hands out a chip's dynamic base: 6.1 counts down from the
# top of the GPIO space, later kernels up from 512.
if [[ $family == 6.1 || $family == 6.0 || $family == 5.* ]]; then
    echo down
else
    echo up
fi >"$overlay/lane/dynamic-bases"

# The disk: the root file system with the overlay.
disk=$run/disk.img
disk_image "$disk" "$base" "$overlay" board1

# Its initramfs: busybox and the disk's drivers, to reach the root.
initramfs=$run/initramfs
initramfs_start "$initramfs" "$repo_root/kernel/systemd/boot-init" \
    sh mount umount insmod switch_root sleep echo mkdir poweroff
mkdir -p "$initramfs/newroot"
disk_drivers "$initramfs"
initramfs_pack "$initramfs"

# The boots of the disk; each ends the emulator by itself (a reboot ends it
# too, with -no-reboot). The longest, the fleet guest's first, takes about
# 280 s here; 1260 s bounds a guest that prints on and never ends, and a
# quiet one is ended long before (boot_guest).
ran=$run/ran
: >"$ran"
# shellcheck disable=SC2317 # disk_boots calls it
boot_disk() {
    boot_guest "boot $1 of $boots" "$run/console-$1.log" 1260 1024 "$initramfs.gz" \
        systemd.show_status=0 -drive "file=$disk,if=virtio,format=raw"
    boot_console=$run/console-$1.log.txt
    grep -E '^lane: ' "$boot_console" | sed "s/^lane: /lane: boot $1: /" || true
}
disk_boots "$boots" boot_disk || true
status=0
judge "$name" "$expected" "$ran" | tee "$run/verdict" || status=1
if [[ $status -ne 0 ]]; then
    # Each failed check with the evidence it judged, as the guest printed
    # them under it.
    echo "what each failed check judged:"
    for ((boot = 1; boot <= boots; boot++)); do
        [[ -f $run/console-$boot.log.txt ]] || continue
        awk -v boot="$boot" '/^not ok - / { print "  boot " boot ": " $0; on = 1; next }
            on && /^evidence: / { print "  | " substr($0, 11); next } { on = 0 }' \
            "$run/console-$boot.log.txt"
    done
    # A check that never ran has no evidence: the boot that stopped short,
    # the last one booted, shows why at the end of its console, and the
    # units as it left them.
    name_re=${name//./\\.}
    name_re=${name_re//+/\\+}
    if grep -qE ": did not run$|^not ok $name_re - boot [0-9]+ of [0-9]+ finished: " "$run/verdict"; then
        for ((boot = boots; boot >= 1; boot--)); do
            [[ -f $run/console-$boot.log.txt ]] || continue
            console_tail "$run/console-$boot.log.txt" 30
            echo "the units as boot $boot left them (/lane/report-${phases[boot - 1]}.txt on the disk):"
            debugfs -R "cat /lane/report-${phases[boot - 1]}.txt" "$disk" 2>/dev/null | sed 's/^/  | /' |
                grep . || echo "  | (not written: the boot did not get that far)"
            break
        done
    fi
fi
exit "$status"
