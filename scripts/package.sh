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
*)
    echo "package.sh: unknown architecture '$arch'" >&2
    usage >&2
    exit 2
    ;;
esac
if [[ $# -gt 1 ]]; then
    echo "package.sh: one architecture at most" >&2
    exit 2
fi

install_packages "${groups[@]}"
build_preset "$preset" package >/dev/null
deb=$(ls "$repo_root/$dir"/sysfs-monitors_*_"$arch".deb)
# Errors and warnings fail the build; informational tags are shown.
lintian --fail-on error,warning --info "$deb"
echo "$deb"
