#!/usr/bin/env bash
# A build without scdoc, configured afresh from the sources: its manual-page
# test stands in the run as skipped with the reason, and its package target
# fails, saying so; a build asked for without manual pages (the option
# MONITORS_WITH_MANUAL_PAGES=OFF) counts the test as skipped too and makes a
# package that holds none. SCDOC=NO stands for a scdoc find_program did not
# find.
set -uo pipefail
source_dir=${1:?usage: manual_pages_build_test.sh SOURCE_DIR}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

passed=0
failed=0
result() {
    if [[ $2 == "$3" ]]; then
        echo "ok - $1"
        passed=$((passed + 1))
    else
        printf 'not ok - %s: expected %s, saw %s\n' "$1" "$2" "$3"
        failed=$((failed + 1))
    fi
}
has() { grep -qF -e "$2" <<<"$1" && echo yes || echo no; }

# The whole tree's configure step, and the manual-page test in it.
for manual_pages in ON OFF; do
    build=$scratch/tests-$manual_pages
    configured=$(cmake -S "$source_dir" -B "$build" -G Ninja -DSCDOC=NO \
        -DMONITORS_WITH_MANUAL_PAGES=$manual_pages 2>&1) || {
        printf 'not ok - the tree configures: %s\n' "$configured"
        exit 1
    }
    run=$(cd "$build" && ctest -V -R '^deploy\.manual_pages$' 2>&1)
    result "MONITORS_WITH_MANUAL_PAGES=$manual_pages without scdoc: the manual-page test is registered" \
        yes "$(has "$run" "tests failed out of 1")"
    reason="scdoc or gzip is not installed (Debian: scdoc, gzip)"
    [[ $manual_pages == OFF ]] && reason="configured without manual pages (MONITORS_WITH_MANUAL_PAGES=OFF)"
    result "MONITORS_WITH_MANUAL_PAGES=$manual_pages without scdoc: the test says why it is skipped" \
        yes "$(has "$run" "skipped: ")"
    result "MONITORS_WITH_MANUAL_PAGES=$manual_pages without scdoc: the reason is the build's" \
        yes "$(has "$run" "$reason")"
    result "MONITORS_WITH_MANUAL_PAGES=$manual_pages without scdoc: ctest lists it among the tests not run" \
        yes "$(has "$run" "deploy.manual_pages (Skipped)")"
done
result "the configure step without scdoc warns that the package target fails" yes \
    "$(cmake -S "$source_dir" -B "$scratch/tests-ON" -DSCDOC=NO -DMONITORS_WITH_MANUAL_PAGES=ON 2>&1 |
        tr -s ' \n' ' ' | grep -qF "the package target fails" && echo yes || echo no)"

# The programs alone, packaged without scdoc: refused, unless asked for.
build=$scratch/programs
cmake -S "$source_dir" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
    -DMONITORS_BUILD_TESTS=OFF -DMONITORS_BUILD_VBOARD=OFF -DSCDOC=NO >/dev/null 2>&1
out=$(cmake --build "$build" --target package 2>&1)
result "the package target without scdoc fails" 1 "$([[ -n $(ls "$build"/*.deb 2>/dev/null) ]] && echo 0 || echo 1)"
result "it says why, and how to build one without manual pages" yes \
    "$(tr -s ' \n' ' ' <<<"$out" | grep -qF "the package would have no manual pages: scdoc or gzip is not installed" &&
        tr -s ' \n' ' ' <<<"$out" | grep -qF -- "-DMONITORS_WITH_MANUAL_PAGES=OFF" && echo yes || echo no)"
cmake -S "$source_dir" -B "$build" -DMONITORS_WITH_MANUAL_PAGES=OFF >/dev/null 2>&1
out=$(cmake --build "$build" --target package 2>&1)
deb=$(ls "$build"/sysfs-monitors_*.deb 2>/dev/null)
result "asked for without manual pages, the package target makes a package" yes \
    "$([[ -n $deb ]] && echo yes || echo "no: $out")"
result "that package holds no manual page" 0 \
    "$([[ -n $deb ]] && dpkg-deb -c "$deb" | grep -c '/usr/share/man/man[0-9]/.')"

echo "$passed passed, $failed failed"
[[ $failed -eq 0 ]]
