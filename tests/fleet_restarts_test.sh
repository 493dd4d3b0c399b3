#!/usr/bin/env bash
# A long upload of Debian's uploader through the terminator to a board's
# receiver (deploy/fleet/fleet-receiver.py), with the terminator, the
# receiver or the uploader restarted once a quarter of it is stored, as
# bench/fleet_resend.sh runs it: each entry is stored once and none lost.
set -uo pipefail

if [[ $# -ne 1 ]]; then
    echo "usage: fleet_restarts_test.sh REPO" >&2
    exit 2
fi
repo=$(cd "$1" && pwd)
# shellcheck source=tests/support/checks.sh
source "$repo/tests/support/checks.sh"
need_collector_tools
entries=20000
results=$("$repo/bench/fleet_resend.sh" "$entries")
check "the upload runs four times" 0 $?
for part in none front receiver board; do
    check "a restart of the $part: each entry stored once, none lost" \
        "restart of the $part: $entries sent, $entries stored, 0 stored twice or more, 0 lost" \
        "$(grep "^restart of the $part:" <<<"$results")"
done
checks_end fleet-restarts
