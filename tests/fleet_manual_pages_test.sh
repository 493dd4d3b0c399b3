#!/usr/bin/env bash
# The fleet scripts' manual pages (docs/man/fleet-*.scd), made with scdoc as
# the monitors' are, render without a warning and have the sections a reader
# looks for (manual_pages_test.sh), and each names every option its script's
# --help gives.
set -uo pipefail

if [[ $# -ne 1 ]]; then
    echo "usage: fleet_manual_pages_test.sh REPO" >&2
    exit 2
fi
if ! command -v scdoc >/dev/null || ! command -v man >/dev/null; then
    echo "SKIPPED: scdoc or man(1) is not installed (Debian: scdoc, man-db)"
    exit 77
fi
repo=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# shellcheck source=tests/support/checks.sh
source "$repo/tests/support/checks.sh"

pages=()
while IFS='|' read -r page script; do
    scdoc <"$repo/docs/man/$page.scd" >"$work/$page"
    check "$page is made" 0 $?
    pages+=("$work/$page")
    text=$(LC_ALL=C.UTF-8 MANWIDTH=200 man -l "$work/$page" 2>/dev/null)
    for option in $(bash "$repo/deploy/fleet/$script" --help | grep -oE '(^| )--[a-z-]+' | sort -u); do
        check "$page names $script's option $option" yes "$(grep -qF -- "$option" <<<"$text" && echo yes || echo no)"
    done
done <<'PAGES'
fleet-certs.1|fleet-certs.sh
fleet-admit.8|fleet-admit.sh
fleet-collector-setup.8|collector-setup.sh
fleet-board-setup.8|board-setup.sh
PAGES
bash "$repo/tests/manual_pages_test.sh" "${pages[@]}"
check "the pages render with every section" 0 $?
checks_end fleet-manual-pages
