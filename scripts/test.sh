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
           kernel, amd64, arm64 and armhf, booted in QEMU (kernel/lane.sh),
           and the amd64 package under systemd there (kernel/systemd-lane.sh)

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

# Runs ctest, keeping its output for the closing summary.
run_ctest() {
    local status=0
    ctest "$@" | tee "$summary" || status=${PIPESTATUS[0]}
    return "$status"
}

status=0
if [[ $preset == kernel ]]; then
    build_preset default voltprobe presswatch gpio_conformance >/dev/null
    build_preset arm64 voltprobe presswatch gpio_conformance >/dev/null
    build_preset arm voltprobe presswatch gpio_conformance >/dev/null
    results=$(mktemp)
    trap 'rm -f "$summary" "$results"' EXIT
    for arch in amd64 arm64 armhf; do
        case $arch in
        amd64) build_dir=$repo_root/build ;;
        arm64) build_dir=$repo_root/build-arm64 ;;
        armhf) build_dir=$repo_root/build-arm ;;
        esac
        "$repo_root/kernel/lane.sh" "$arch" "$build_dir" | tee -a "$results" || status=1
    done
    # The amd64 package under systemd on the same kernel.
    build_preset default package >/dev/null
    "$repo_root/kernel/systemd-lane.sh" "$(ls "$repo_root"/build/sysfs-monitors_*_amd64.deb)" |
        tee -a "$results" || status=1
    passed=$(grep -c '^ok ' "$results" || true)
    failed=$(grep -c '^not ok ' "$results" || true)
    # A lane that ended without its summary failed without a line of its own.
    [[ $status -ne 0 && $failed -eq 0 ]] && failed=1
    echo "kernel: $passed passed, $failed failed"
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

skips=$(report_skips "$build_dir")
[[ -n $skips ]] && echo "$skips"
# ctest counts a skipped test as passed; the closing line tells them apart.
# A run that ended before ctest's summary (a build that failed) counts as
# one failure.
failed='' total=''
read -r failed total < <(sed -n 's/.*tests passed, \([0-9]*\) tests failed out of \([0-9]*\).*/\1 \2/p' "$summary") || true
if [[ -z $total ]]; then
    failed=1 total=1
    [[ $status -ne 0 ]] || status=1
fi
skipped=0
[[ -n $skips ]] && skipped=$(grep -c '^  ' <<<"$skips")
echo "$preset: $((total - failed - skipped)) passed, $failed failed, $skipped skipped"
exit "$status"
