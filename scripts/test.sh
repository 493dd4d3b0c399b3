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
           and the amd64 package under systemd there (kernel/systemd-lane.sh),
           four guests: its lifecycle, a button's wiring, the fleet's journal,
           and a board numbered from a dynamic base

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
    # The guests side by side, one a core with one core left for the rest
    # (MONITORS_KERNEL_JOBS sets how many); one after another on two cores.
    # The longest first. Each lane's lines are printed whole when it ends.
    systemd_guests=(lifecycle fleet numbered wiring)
    lanes=("${systemd_guests[@]}" amd64 arm64 armhf)
    cores=$(nproc)
    jobs=${MONITORS_KERNEL_JOBS:-$((cores > 2 ? cores - 1 : 1))}
    outputs=$(mktemp -d)
    lane_sessions=()
    # Each lane runs in a session of its own, so that an interrupted run
    # ends its emulators too.
    # shellcheck disable=SC2317 # called by the trap
    stop_lanes() {
        local session
        for session in "${lane_sessions[@]}"; do
            pkill -TERM -s "$session" 2>/dev/null || true
        done
        rm -rf "$summary" "$outputs"
    }
    trap stop_lanes EXIT
    say_lanes() { printf 'kernel: %s\n' "$*" >&2; }
    say_lanes "${#lanes[@]} guests, $jobs at a time ($cores cores)"
    started=$(date +%s)
    for lane in "${lanes[@]}"; do
        while [[ $(jobs -rp | wc -l) -ge $jobs ]]; do
            wait -n || true
        done
        case $lane in
        lifecycle | fleet | numbered | wiring)
            command=("$repo_root/kernel/systemd-lane.sh" --guest "$lane" "$(ls "$repo_root"/build/sysfs-monitors_*_amd64.deb)")
            ;;
        amd64) command=("$repo_root/kernel/lane.sh" amd64 "$repo_root/build") ;;
        arm64) command=("$repo_root/kernel/lane.sh" arm64 "$repo_root/build-arm64") ;;
        armhf) command=("$repo_root/kernel/lane.sh" armhf "$repo_root/build-arm") ;;
        esac
        # shellcheck disable=SC2016 # the inner shell expands them
        setsid bash -c '"$@" >"$0.out"; echo $? >"$0.status"' "$outputs/$lane" "${command[@]}" &
        lane_sessions+=($!)
    done
    wait
    say_lanes "the guests took $(($(date +%s) - started)) s"
    passed=0
    failed=0
    for lane in amd64 arm64 armhf "${systemd_guests[@]}"; do
        cat "$outputs/$lane.out"
        [[ $(cat "$outputs/$lane.status" 2>/dev/null) == 0 ]] || status=1
    done
    # Each lane's count, then all of them.
    for lane in amd64 arm64 armhf "${systemd_guests[@]}"; do
        line=$(grep -E "^$lane: [0-9]+ passed, [0-9]+ failed$" "$outputs/$lane.out" | tail -1 || true)
        if [[ -z $line ]]; then
            line="$lane: 0 passed, 1 failed (the lane ended without its count)"
            status=1
        fi
        echo "$line"
        read -r lane_passed lane_failed < <(sed -E 's/^[a-z0-9]+: ([0-9]+) passed, ([0-9]+) failed.*/\1 \2/' <<<"$line")
        passed=$((passed + lane_passed))
        failed=$((failed + lane_failed))
    done
    # A lane that failed without a line of its own still fails the run.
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

# ctest counts a skipped test as passed; the closing line tells them apart.
# A run that ended before ctest's summary (a build that failed) counts as
# one failure, and the skips of an earlier run in the folder are not its.
failed='' total='' skips=''
read -r failed total < <(sed -n 's/.*tests passed, \([0-9]*\) tests failed out of \([0-9]*\).*/\1 \2/p' "$summary") || true
if [[ -z $total ]]; then
    failed=1 total=1
    [[ $status -ne 0 ]] || status=1
else
    skips=$(report_skips "$build_dir")
    [[ -n $skips ]] && echo "$skips"
fi
skipped=0
[[ -n $skips ]] && skipped=$(grep -c '^  ' <<<"$skips")
echo "$preset: $((total - failed - skipped)) passed, $failed failed, $skipped skipped"
exit "$status"
