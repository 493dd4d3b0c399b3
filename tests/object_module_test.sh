#!/usr/bin/env bash
# The object module main.o and the voltprobe linked from it: a relocatable
# object whose one global definition is main (standard library code it
# instantiates may come along as weak definitions), and a program linked
# dynamically against the C++ and C libraries.
set -euo pipefail

object=$1
program=$2
failures=0

fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

if ! readelf -h "$object" | grep -q 'REL (Relocatable file)'; then
    fail "$object is not a relocatable object"
fi

# Global definitions that are neither weak (W, V) nor undefined (U).
strong=$(nm -g --defined-only "$object" | awk '$2 !~ /^[wWvVU]$/ { print $3 }')
if [[ "$strong" != "main" ]]; then
    fail "global definitions of $object are '$strong', expected only 'main'"
fi

needed=$(readelf -d "$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
for library in libstdc++.so.6 libc.so.6; do
    if ! grep -qx "$library" <<<"$needed"; then
        fail "$program is not linked dynamically against $library (needs: $needed)"
    fi
done

if [[ $failures -ne 0 ]]; then
    exit 1
fi
echo "main.o and voltprobe: as delivered"
