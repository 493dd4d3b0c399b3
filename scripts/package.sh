#!/usr/bin/env bash
# Builds the Debian package for one architecture and checks it with lintian.
set -euo pipefail
# shellcheck source=scripts/common.sh
source "$(dirname "$0")/common.sh"

usage() {
    cat <<'USAGE'
usage: scripts/package.sh [ARCH]

Builds the sysfs-monitors Debian package for ARCH and runs lintian on it.

  amd64  this machine's build (the default), into build/
  armhf  cross-built for 32-bit ARM boards, into build-arm/
  arm64  cross-built for 64-bit ARM boards, into build-arm64/
USAGE
}

arch=${1:-amd64}
case $arch in
-h | --help)
    usage
    exit 0
    ;;
amd64) preset=default groups=(build deploy) dir=build ;;
armhf) preset=arm groups=(build arm deploy) dir=build-arm ;;
arm64) preset=arm64 groups=(build arm deploy) dir=build-arm64 ;;
*) usage_error "unknown architecture '$arch'" ;;
esac
[[ $# -le 1 ]] || usage_error "one architecture at most"

install_packages "${groups[@]}"
# The build's output is kept, and shown when it fails.
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! build_preset "$preset" package >"$log" 2>&1; then
    cat "$log" >&2
    echo "package.sh: the $preset build failed (its output is above)" >&2
    exit 1
fi
deb=$(ls "$repo_root/$dir"/sysfs-monitors_*_"$arch".deb)

# The C library the binaries need is no newer than the one the package
# depends on (a cross build's versions are not from dpkg-shlibdeps).
unpacked=$(mktemp -d)
trap 'rm -f "$log"; rm -rf "$unpacked"' EXIT
dpkg-deb -x "$deb" "$unpacked"
needed=$(readelf --version-info "$unpacked"/usr/bin/voltprobe "$unpacked"/usr/bin/presswatch |
    sed -n 's/.*Name: GLIBC_\([0-9.]*\).*/\1/p' | sort -V | tail -1)
declared=$(dpkg-deb -f "$deb" Depends | sed -n 's/.*libc6 (>= \([0-9.]*\)).*/\1/p')
if [[ -z $declared ]] || [[ $(printf '%s\n%s\n' "$needed" "$declared" | sort -V | tail -1) != "$declared" ]]; then
    echo "package.sh: the programs need GLIBC_$needed, the package depends on libc6 (>= ${declared:-?})" >&2
    exit 1
fi
# Errors and warnings fail the build; informational tags are shown.
lintian --fail-on error,warning --display-info "$deb"
echo "$deb"
