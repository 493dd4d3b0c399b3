#!/usr/bin/env bash
# The manual pages render without a warning from groff, as man(1) shows
# them, and each names its program and has the sections a reader looks for.
set -euo pipefail

if ! command -v man >/dev/null; then
    echo "SKIPPED: man(1) is not installed (Debian: man-db)"
    exit 77
fi
failures=0
for page in "$@"; do
    warnings=$(LC_ALL=C.UTF-8 man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null || true)
    if [[ -n $warnings ]]; then
        echo "FAIL: $page: $warnings"
        failures=$((failures + 1))
    fi
    text=$(LC_ALL=C.UTF-8 MANWIDTH=80 man -l "$page" 2>/dev/null)
    for section in NAME SYNOPSIS DESCRIPTION "EXIT STATUS" EXAMPLES; do
        if ! grep -q "^$section" <<<"$text"; then
            echo "FAIL: $page has no $section section"
            failures=$((failures + 1))
        fi
    done
done
echo "$# manual pages, $failures problems"
[[ $failures -eq 0 ]]
