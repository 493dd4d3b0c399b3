#!/usr/bin/env bash
# Boots every guest of the real-kernel lane, side by side, and sums up:
# kernel/lane.sh for amd64, arm64 and armhf, and kernel/systemd-lane.sh for
# each systemd guest. Run by scripts/test.sh kernel once the builds are done.
set -euo pipefail
# shellcheck source=scripts/common.sh
source "$(dirname "$0")/../scripts/common.sh"

usage() {
    cat <<'USAGE'
usage: kernel/lanes.sh

Boots the guests of the real-kernel lane side by side, the longest first,
one a core with one core left for the rest (MONITORS_KERNEL_JOBS sets how
many at once; one after another on two cores): the programs of build/,
build-arm64/ and build-arm/ on Debian's kernel for amd64, arm64 and armhf,
and the package build/sysfs-monitors_*_amd64.deb on the five systemd
guests. Prints each lane's lines whole when it ends, then each lane's
"LANE: N passed, N failed" and "kernel: N passed, N failed". Exits 1 when
any lane failed or ended without its count. scripts/test.sh kernel builds
what it needs first.
USAGE
}
case ${1:-} in
-h | --help)
    usage
    exit 0
    ;;
'') ;;
*) usage_error "takes no arguments" ;;
esac

status=0
# The guests side by side, one a core with one core left for the rest
# (MONITORS_KERNEL_JOBS sets how many); one after another on two cores.
# The longest first. Each lane's lines are printed whole when it ends.
systemd_guests=(fleet load numbered lifecycle wiring bridge)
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
    rm -rf "$outputs"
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
    lifecycle | fleet | load | numbered | wiring | bridge)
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
