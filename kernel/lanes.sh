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
many at once; one after another on two cores): for each release of
kernel/kernels.txt (KERNEL_RELEASE names one alone, for a quick loop) the
guests it lists, each on its CPUs: "busybox", the programs of build/,
build-arm64/ and build-arm/ on the release's kernel for amd64, arm64 and
armhf (kernel/lane.sh), and the systemd guests, the package of that CPU
(build/, build-arm64/, build-arm/sysfs-monitors_*_ARCH.deb) on the
release's root file system and kernel (kernel/systemd-lane.sh). Prints each
guest's lines whole when it ends, then each guest's "RELEASE KERNEL CPU
[GUEST]: N passed, N failed" and "kernel: N passed, N failed". Exits 1 when
any guest failed or ended without its count. scripts/test.sh kernel builds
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
# shellcheck source=kernel/kernels.sh
source "$repo_root/kernel/kernels.sh"

releases=()
if [[ -n ${KERNEL_RELEASE:-} ]]; then
    kernel_field "$KERNEL_RELEASE" 2 >/dev/null ||
        usage_error "KERNEL_RELEASE=$KERNEL_RELEASE is none of kernel/kernels.txt's releases ($(kernel_releases | paste -sd' ' -))"
    releases=("$KERNEL_RELEASE")
else
    mapfile -t releases < <(kernel_releases)
fi

# The build folder of a CPU's programs and package.
build_of() {
    case $1 in
    amd64) echo "$repo_root/build" ;;
    arm64) echo "$repo_root/build-arm64" ;;
    armhf) echo "$repo_root/build-arm" ;;
    esac
}

# Every guest, "RELEASE GUEST CPU", the longest first: the systemd guests
# (of them the fleet's and the load's, then the ARM ones, which the
# emulator runs slowest), then the busybox ones.
lanes=()
for release in "${releases[@]}"; do
    while read -r guest cpu; do
        lanes+=("$release $guest $cpu")
    done < <(kernel_guests "$release")
done
mapfile -t lanes < <(printf '%s\n' "${lanes[@]}" | awk '{
    rank = $2 == "fleet" || $2 == "load" ? 0 : $2 == "busybox" ? 3 : $3 == "amd64" ? 2 : 1
    print rank "\t" $0 }' | sort -s -t$'\t' -k1,1n | cut -f2)

status=0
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
    read -r release guest cpu <<<"$lane"
    build=$(build_of "$cpu")
    if [[ $guest == busybox ]]; then
        command=("$repo_root/kernel/lane.sh" --kernel "$release" "$cpu" "$build")
    else
        command=("$repo_root/kernel/systemd-lane.sh" --kernel "$release" --guest "$guest"
            "$(compgen -G "$build/sysfs-monitors_*_$cpu.deb" | tail -1 || true)")
    fi
    # shellcheck disable=SC2016 # the inner shell expands them
    setsid bash -c '"$@" >"$0.out"; echo $? >"$0.status"' "$outputs/${lane// /-}" "${command[@]}" &
    lane_sessions+=($!)
done
wait
say_lanes "the guests took $(($(date +%s) - started)) s"
passed=0
failed=0
for lane in "${lanes[@]}"; do
    cat "$outputs/${lane// /-}.out"
    [[ $(cat "$outputs/${lane// /-}.status" 2>/dev/null) == 0 ]] || status=1
done
# Each guest's count, then all of them.
for lane in "${lanes[@]}"; do
    line=$(grep -E "^[a-z]+ [^ ]+ [a-z0-9]+( [a-z]+)?: [0-9]+ passed, [0-9]+ failed" "$outputs/${lane// /-}.out" | tail -1 || true)
    if [[ -z $line ]]; then
        read -r release guest cpu <<<"$lane"
        line="$release $cpu $guest: 0 passed, 1 failed (the guest ended without its count)"
        status=1
    fi
    echo "$line"
    read -r lane_passed lane_failed < <(sed -E 's/^[^:]*: ([0-9]+) passed, ([0-9]+) failed.*/\1 \2/' <<<"$line")
    passed=$((passed + lane_passed))
    failed=$((failed + lane_failed))
done
# A lane that failed without a line of its own still fails the run.
[[ $status -ne 0 && $failed -eq 0 ]] && failed=1
echo "kernel: $passed passed, $failed failed"
exit "$status"
