#!/usr/bin/env bash
# The real-kernel lane for one architecture: Debian's own kernel booted in
# QEMU with simulated GPIO and IIO devices, and the built programs checked on
# its real sysfs. Downloads, built modules and the guest's files are kept in
# a cache keyed by the kernel's version, so that a second run needs no
# registry.
set -euo pipefail
# shellcheck source=scripts/common.sh
source "$(dirname "$0")/../scripts/common.sh"

usage() {
    cat <<'USAGE'
usage: kernel/lane.sh amd64|arm64|armhf BUILD_DIR

Boots Debian's kernel for the architecture in QEMU (software emulation) with
the programs of BUILD_DIR (voltprobe, presswatch and the conformance clients)
and runs the checks of kernel/guest/ on its sysfs: every row of the tables of
conformance/ (read from the tables' files, not from the clients) and the
checks that kernel/guest/checks.sh declares. Prints each check's line
with the architecture's name ("ok amd64 table 12 - NAME"), a line for each
check that did not run, then "ARCH: N passed, N failed", and the end of the
console when something failed; exits 1 when a check failed or did not run.

KERNEL_ABI (default 6.1.0-59) picks the kernel; MONITORS_KERNEL_CACHE (default
~/.cache/sysfs-monitors) holds what is downloaded and built.
USAGE
}

case ${1:-} in
-h | --help)
    usage
    exit 0
    ;;
amd64 | arm64 | armhf) arch=$1 ;;
*) usage_error "the architecture is amd64, arm64 or armhf" ;;
esac
[[ $# -eq 2 ]] || usage_error "an architecture and a build folder are needed"
build=$(cd "$2" && pwd)

# shellcheck source=kernel/prepare.sh
source "$repo_root/kernel/prepare.sh"
# shellcheck source=kernel/results.sh
source "$repo_root/kernel/results.sh"
programs=(voltprobe/voltprobe presswatch/presswatch conformance/gpio_conformance
    conformance/adc_conformance)
for program in "${programs[@]}"; do
    [[ -x $build/$program ]] || {
        say "no $build/$program: build it first"
        exit 1
    }
done

# What the guest must run: the rows of the tables' files, and the checks that
# the guest's script declares, all read here from the source; and each
# client's --list (run here under qemu-user for another architecture) held
# against its table, so that a client that leaves rows out fails by name.
run_here=()
case $arch in
"$host_arch") ;;
arm64) run_here=(qemu-aarch64 -L "/usr/$triplet") ;;
armhf) run_here=(qemu-arm -L "/usr/$triplet") ;;
esac
expected=$run/expected
listed=$run/listed
: >"$listed"
for client in gpio_conformance:table:gpio adc_conformance:converter:adc; do
    IFS=: read -r program kind table <<<"$client"
    table_rows "$kind" "$repo_root/conformance/${table}_rows.txt" >"$run/$kind.rows" || {
        say "cannot read the rows of conformance/${table}_rows.txt (see above)"
        exit 1
    }
    "${run_here[@]}" "$build/conformance/$program" --list "$repo_root/conformance/${table}_rows.txt" \
        >"$run/$kind.listing" || true
    listed_rows_check "$program" "$run/$kind.rows" "$run/$kind.listing" "$kind" >>"$listed"
done
{
    cat "$run/table.rows" "$run/converter.rows"
    echo "- gpio_conformance lists every row of its table"
    echo "- adc_conformance lists every row of its table"
    declared_checks "$repo_root/kernel/guest/checks.sh"
    echo "- the guest finished its checks"
} >"$expected" || {
    say "cannot tell what the guest must run (see above)"
    exit 1
}

# The guest's files: busybox, the modules, the programs with their
# libraries, and the checks.
guest=$run/initramfs
rm -rf "$guest"
mkdir -p "$guest"/{bin,sbin,proc,sys,dev,tmp,modules,lane}
dpkg-deb --fsys-tarfile "$(ls "$cache"/debs/busybox-static_*_"$arch".deb)" | tar -x -O ./bin/busybox >"$guest/bin/busybox"
chmod 755 "$guest/bin/busybox"
for applet in sh mount insmod poweroff sleep echo cat grep wc tail kill ls head mkdir rmdir uname printf; do
    ln -s busybox "$guest/bin/$applet"
done
cp "$repo_root/kernel/guest/init" "$guest/init"
cp "$repo_root"/kernel/guest/{checks.sh,converter.sh} "$repo_root"/conformance/{gpio,adc}_rows.txt \
    "$guest/lane/"
cp "$modules"/*.ko "$guest/modules/"
cp "$root/lib/modules/$kversion/kernel/fs/configfs/configfs.ko" \
    "$root/lib/modules/$kversion/kernel/drivers/iio/industrialio.ko" "$guest/modules/"
for program in "${programs[@]}"; do
    cp "$build/$program" "$guest/lane/"
done
if [[ $arch == "$host_arch" ]]; then
    libs=$(ldd "$guest"/lane/{voltprobe,presswatch,gpio_conformance,adc_conformance} | awk '/=>/ { print $3 } /ld-linux/ { print $1 }' | sort -u)
    for lib in $libs; do
        mkdir -p "$guest$(dirname "$lib")"
        cp -L "$lib" "$guest$lib"
    done
else
    mkdir -p "$guest/lib"
    loader=ld-linux-aarch64.so.1
    [[ $arch == armhf ]] && loader=ld-linux-armhf.so.3
    for lib in $loader libc.so.6 libm.so.6 libstdc++.so.6 libgcc_s.so.1; do
        cp -L "/usr/$triplet/lib/$lib" "$guest/lib/"
    done
fi
(cd "$guest" && find . | cpio -o -H newc --quiet | gzip -1) >"$run/initramfs.gz"

# The guest, under software emulation (this machine's KVM cannot run an
# unmodified guest kernel), with a bound on its life.
if [[ $arch == amd64 ]]; then
    qemu=(qemu-system-x86_64 -accel tcg -cpu max -M q35)
    console=ttyS0
else
    qemu=(qemu-system-aarch64 -accel tcg -M virt -cpu max)
    console=ttyAMA0
    if [[ $arch == armhf ]]; then
        qemu=(qemu-system-arm -accel tcg -M "virt,highmem=off" -cpu cortex-a15)
    fi
fi
log=$run/console.log
say "booting $kversion under ${qemu[0]} (TCG)"
started=$(date +%s)
timeout --kill-after=10 300 "${qemu[@]}" -smp 2 -m 512 -nographic -no-reboot -nic none \
    -kernel "$kernel" -initrd "$run/initramfs.gz" \
    -append "console=$console panic=-1 quiet loglevel=3" </dev/null >"$log" 2>&1 || true
console_text "$log" >"$log.txt"
say "guest ended after $(($(date +%s) - started)) s; console in $log.txt"

grep -E '^lane: kernel' "$log.txt" || echo "lane: the $arch guest printed no kernel line"
ran=$run/ran
cp "$listed" "$ran"
grep -E '^(ok|not ok) ' "$log.txt" >>"$ran" || true
if grep -q '^lane: checks end' "$log.txt"; then
    echo "ok - the guest finished its checks" >>"$ran"
else
    echo "not ok - the guest finished its checks: it stopped before 'lane: checks end'" >>"$ran"
fi
status=0
judge "$arch" "$expected" "$ran" || status=1
[[ $status -eq 0 ]] || console_tail "$log.txt"
exit "$status"
