#!/usr/bin/env bash
# Builds the project and runs every test on the virtual board.
set -euo pipefail
# shellcheck source=scripts/common.sh
source "$(dirname "$0")/common.sh"

usage() {
    cat <<'USAGE'
usage: scripts/test.sh [PRESET]

Builds PRESET and runs the whole test suite on the virtual board.

  default  optimised build (the default)
  ci       optimised build, warnings as errors
  dev      debug build under AddressSanitizer and UndefinedBehaviorSanitizer
  tsan     debug build under ThreadSanitizer, the board's suites alone
  arm      the programs cross-built for 32-bit ARM, run under qemu-arm against
           the suite of the ci build
  arm64    the same for 64-bit ARM, under qemu-aarch64
  kernel   the programs of the default, arm64 and arm builds on Debian's own
           kernels, bookworm's 6.1, trixie's 6.12 and sid's 7.x, each for
           amd64, arm64 and armhf, booted in QEMU (kernel/lane.sh), and the
           package under systemd there (kernel/systemd-lane.sh) as
           kernel/kernels.txt lists: its lifecycle, a button's wiring, the
           fleet's journal, its collector under load, and a board numbered
           from a dynamic base (KERNEL_RELEASE=NAME: one release alone)

Tests that cannot run here are listed at the end with the reason.
USAGE
}

preset=${1:-default}
case $preset in
-h | --help)
    usage
    exit 0
    ;;
default | ci | dev | tsan) groups=(build test) ;;
arm | arm64) groups=(build test arm) ;;
kernel) groups=(build arm kernel) ;;
*) usage_error "unknown preset '$preset'" ;;
esac
[[ $# -le 1 ]] || usage_error "one preset at most"

install_packages "${groups[@]}"
cd "$repo_root"
summary=$(mktemp)
trap 'rm -f "$summary"' EXIT

# Runs ctest, keeping its output for the closing summary. The tests mostly
# wait on their boards: eight at a time, or one a core where there are more.
run_ctest() {
    local status=0 cores
    cores=$(nproc)
    ctest "$@" -j "$((cores > 8 ? cores : 8))" | tee "$summary" || status=${PIPESTATUS[0]}
    return "$status"
}

status=0
if [[ $preset == kernel ]]; then
    build_preset default voltprobe presswatch gpio_conformance adc_conformance package >/dev/null
    build_preset arm64 voltprobe presswatch gpio_conformance adc_conformance >/dev/null
    build_preset arm voltprobe presswatch gpio_conformance adc_conformance >/dev/null
    "$repo_root/kernel/lanes.sh" || status=$?
    exit "$status"
fi
if [[ $preset == arm || $preset == arm64 ]]; then
    # The suite of the ci build, run against the ARM binaries.
    if [[ $preset == arm ]]; then
        emulator="qemu-arm -L /usr/arm-linux-gnueabihf"
    else
        emulator="qemu-aarch64 -L /usr/aarch64-linux-gnu"
    fi
    build_dir=$repo_root/build-ci
    if build_preset ci && build_preset "$preset"; then
        MONITORS_EMULATOR=$emulator \
            VBOARD_SLEEP_SHIM="$repo_root/build-$preset/vboard/libvboard_sleep_shim.so" \
            MONITORS_VOLTPROBE="$repo_root/build-$preset/voltprobe/voltprobe" \
            MONITORS_PRESSWATCH="$repo_root/build-$preset/presswatch/presswatch" \
            run_ctest --preset ci || status=$?
    else
        status=1
    fi
else
    build_dir=$repo_root/build-$preset
    [[ $preset == default ]] && build_dir=$repo_root/build
    if build_preset "$preset"; then
        run_ctest --preset "$preset" || status=$?
    else
        status=1
    fi
fi

# ctest counts a skipped test as passed, and leaves a disabled one out of its
# count; the closing line counts both as skipped, each listed with its
# reason. A run that ended before ctest's summary (a build that failed)
# counts as one failure, and the skips of an earlier run in the folder are
# not its.
failed='' total='' skips=''
read -r failed total < <(sed -n 's/.*tests passed, \([0-9]*\) tests failed out of \([0-9]*\).*/\1 \2/p' "$summary") || true
skipped=0 counted=0
if [[ -z $total ]]; then
    failed=1 total=1
    [[ $status -ne 0 ]] || status=1
else
    skips=$(report_skips "$summary" "$build_dir")
    [[ -n $skips ]] && echo "$skips"
    skipped=$(tests_not_run "$summary" | grep -c .) || true
    counted=$(tests_not_run "$summary" | grep -c $'\tSkipped$') || true
fi
echo "$preset: $((total - failed - counted)) passed, $failed failed, $skipped skipped"
exit "$status"
