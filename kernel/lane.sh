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
usage: kernel/lane.sh [--kernel RELEASE] amd64|arm64|armhf BUILD_DIR

Boots Debian's kernel of RELEASE (bookworm, trixie or sid: kernel/kernels.txt
pins each) for the architecture in QEMU (software emulation) with
the programs of BUILD_DIR (voltprobe, presswatch and the conformance clients)
and runs the checks of kernel/guest/ on its sysfs: every row of the tables of
conformance/ (read from the tables' files, not from the clients), each with
every step of the row reported run, and the checks that
kernel/guest/checks.sh declares. Prints each check's line with the
release, the kernel and the architecture ("ok trixie 6.12.117+deb13 amd64
table 12 - NAME"), a line for each check that did not run, then "RELEASE
KERNEL ARCH: N passed, N failed" (saying so when the kernel pinned has left
the archive and the release's newest ran), and the end of the console when
something failed; exits 1 when a check failed or did not run.
The guest is ended when its console shows nothing new for
MONITORS_KERNEL_QUIET seconds (default 180), or at 900 s in all.

The release is bookworm unless --kernel or KERNEL_RELEASE names another;
KERNEL_ABI (as 6.12.117+deb13) picks one kernel of its release instead of
the one pinned. MONITORS_KERNEL_CACHE (default ~/.cache/sysfs-monitors)
holds what is downloaded and built.
USAGE
}

release=
if [[ ${1:-} == --kernel ]]; then
    release=${2:-}
    shift 2 || usage_error "--kernel needs a release"
fi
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
# shellcheck source=kernel/boot.sh
source "$repo_root/kernel/boot.sh"
programs=(voltprobe/voltprobe presswatch/presswatch conformance/gpio_conformance
    conformance/adc_conformance)
for program in "${programs[@]}"; do
    [[ -x $build/$program ]] || {
        say "no $build/$program: build it first"
        exit 1
    }
done

# What the guest must run: the rows of the tables' files with their steps,
# and the checks that the guest's script declares, all read here from the
# source; and each client's --list (run here under qemu-user for another
# architecture) held against its table, so that a client that leaves rows
# out fails by name.
run_here=()
case $arch in
"$host_arch") ;;
arm64) run_here=(qemu-aarch64 -L "/usr/$triplet") ;;
armhf) run_here=(qemu-arm -L "/usr/$triplet") ;;
esac
expected=$run/expected
listed=$run/listed
: >"$listed"
: >"$run/steps.expected"
for client in gpio_conformance:table:gpio adc_conformance:converter:adc; do
    IFS=: read -r program kind table <<<"$client"
    # The table as this kernel answers it (a row may hold a kernel's own).
    rows_file=$run/${table}_rows.txt
    if ! kernel_table "$repo_root/conformance/${table}_rows.txt" "$family" "$kind" >"$rows_file" ||
        ! table_rows "$kind" "$rows_file" >"$run/$kind.rows" ||
        ! table_steps "$kind" "$rows_file" >>"$run/steps.expected"; then
        say "cannot read the rows of conformance/${table}_rows.txt (see above)"
        exit 1
    fi
    "${run_here[@]}" "$build/conformance/$program" --list "$rows_file" \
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
initramfs_start "$guest" "$repo_root/kernel/guest/init" \
    sh mount insmod poweroff sleep echo cat grep wc tail kill ls head mkdir rmdir uname printf
mkdir -p "$guest"/{sbin,sys,tmp,lane}
cp "$repo_root"/kernel/guest/{checks.sh,converter.sh} "$run"/{gpio,adc}_rows.txt "$guest/lane/"
copy_modules "$guest/modules"
# The order /init loads them in, each with its parameters: the IIO core and
# the converter, the interrupt simulator unless the kernel has it built in,
# and a chip of 32 lines at base 0, so that its line 30 is gpio30, as the
# programs name it (a static base, which only gpio-mockup can ask for).
{
    printf '%s\n' configfs industrialio industrialio-configfs industrialio-sw-device iio_dummy
    [[ -f $guest/modules/irq_sim.ko ]] && echo irq_sim
    echo "gpio-mockup gpio_mockup_ranges=0,32"
} >"$guest/modules/order"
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
initramfs_pack "$guest"

# One boot: /init runs the checks and powers the guest off. It takes about
# 50 s; 900 s bounds a guest that prints on and never ends.
ran=$run/ran
cp "$listed" "$ran"
boot_guest "boot 1 of 1" "$run/console.log" 900 512 "$guest.gz" ""
console=$run/console.log.txt
grep -E '^lane: kernel' "$console" || echo "lane: the $arch guest printed no kernel line"
boot_finished "the guest finished its checks" "lane: checks end" "$console" >>"$ran" || true
# Each row that passed, held against the steps of the table's row that its
# client reported.
grep -E '^step ' "$console" >"$run/steps.reported" || true
steps_judged "$run/steps.expected" "$run/steps.reported" "$ran" >"$run/judged"
status=0
judge "$lane_label" "$expected" "$run/judged" "$fallback" || status=1
[[ $status -eq 0 ]] || console_tail "$console"
exit "$status"
