#!/usr/bin/env bash
# scripts/package.sh itself, with stand-ins on PATH for what it runs (cmake,
# dpkg-query and apt-get, dpkg-deb, lintian, scdoc): its standard output is
# the package's path and nothing else, or empty when it fails, whatever the
# build, apt and lintian print; a missing scdoc or lintian fails it unless
# the build is asked for without them. The script is run from a copy of
# scripts/, so that the package lands in a folder of the test's own.
set -uo pipefail
repo=${1:?usage: package_script_test.sh REPOSITORY}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/repo/scripts" "$scratch/bin" "$scratch/tools" "$scratch/scdoc" "$scratch/lintian"
cp "$repo/scripts/package.sh" "$repo/scripts/common.sh" "$scratch/repo/scripts/"

# The tools the script runs as they are, alone on PATH with the stand-ins,
# so that a case can leave scdoc or lintian out.
for tool in bash sh env dirname basename mktemp rm ls mkdir cat sed sort tail grep id flock \
    readelf cp; do
    ln -s "$(type -P "$tool")" "$scratch/tools/$tool"
done

# A package is installed unless MISSING names it; apt-get installs it,
# talking on standard output as it does, unless APT_FAILS is set.
cat >"$scratch/bin/dpkg-query" <<'STUB'
#!/bin/sh
package=$(eval "echo \${$#}")
case " $MISSING " in *" $package "*) exit 1 ;; esac
printf 'install ok installed'
STUB
cat >"$scratch/bin/apt-get" <<'STUB'
#!/bin/sh
[ -z "$APT_FAILS" ] || { echo "E: Unable to locate package" >&2; exit 100; }
for word; do
    case $word in -* | update | install) ;; *) echo "Setting up $word ..." ;; esac
done
STUB
printf '#!/bin/sh\nexec "$@"\n' >"$scratch/bin/sudo"
# cmake notes its words, talks on standard output, and builds the package
# (an empty file) unless BUILD_FAILS is set.
cat >"$scratch/bin/cmake" <<STUB
#!/bin/sh
echo "\$*" >>"$scratch/cmake-words"
echo "-- Configuring done"
case \$* in
--build*)
    [ -z "\$BUILD_FAILS" ] || { echo "ninja: build stopped: subcommand failed."; exit 1; }
    echo "[1/1] Run CPack packaging tool"
    : >"$scratch/repo/build/sysfs-monitors_0.2.0_amd64.deb"
    ;;
esac
STUB
# The package holds two programs that need a C library no newer than the
# one it depends on.
cat >"$scratch/bin/dpkg-deb" <<STUB
#!/bin/sh
case \$1 in
-x) mkdir -p "\$3/usr/bin" && cp "$(type -P true)" "\$3/usr/bin/voltprobe" &&
    cp "$(type -P true)" "\$3/usr/bin/presswatch" ;;
-f) echo "libc6 (>= 99.0), init-system-helpers (>= 1.54~)" ;;
esac
STUB
# lintian shows an informational tag, and fails with an error if
# LINTIAN_FAILS is set.
cat >"$scratch/lintian/lintian" <<'STUB'
#!/bin/sh
echo "I: sysfs-monitors: an-informational-tag"
[ -z "$LINTIAN_FAILS" ] || { echo "E: sysfs-monitors: an-error-tag"; exit 2; }
STUB
printf '#!/bin/sh\n' >"$scratch/scdoc/scdoc"
chmod 755 "$scratch"/bin/* "$scratch/lintian/lintian" "$scratch/scdoc/scdoc"

deb=$scratch/repo/build/sysfs-monitors_0.2.0_amd64.deb
passed=0
failed=0
# A case: its name; the variables of the stand-ins and the tools on PATH
# (scdoc, lintian) as NAME=VALUE words; then, after --, the script's
# arguments. EXPECT_OUT is the whole standard output it must print (the
# package's path, or nothing), EXPECT_STATUS its status (0, 2, or
# "failure": any other), EXPECT_ERR what its standard error must hold, and
# EXPECT_WORDS what cmake must have been told.
check() {
    local name=$1 words=() out err status
    shift
    while [[ $1 != -- ]]; do
        words+=("$1")
        shift
    done
    shift
    local tools_path=$scratch/bin
    [[ " ${words[*]} " == *" scdoc=absent "* ]] || tools_path+=:$scratch/scdoc
    [[ " ${words[*]} " == *" lintian=absent "* ]] || tools_path+=:$scratch/lintian
    rm -rf "$scratch/repo/build" "$scratch/cmake-words"
    out=$(cd "$scratch" && env MISSING= APT_FAILS= BUILD_FAILS= LINTIAN_FAILS= "${words[@]}" \
        PATH="$tools_path:$scratch/tools" bash repo/scripts/package.sh "$@" 2>"$scratch/err")
    status=$?
    err=$(cat "$scratch/err")
    local why=()
    [[ $out == "$EXPECT_OUT" ]] || why+=("expected standard output '$EXPECT_OUT', saw '$out'")
    case $EXPECT_STATUS in
    failure) [[ $status -ne 0 && $status -ne 2 ]] || why+=("expected a failure, saw status $status") ;;
    *) [[ $status -eq $EXPECT_STATUS ]] || why+=("expected status $EXPECT_STATUS, saw $status") ;;
    esac
    [[ $err == *"$EXPECT_ERR"* ]] || why+=("expected '$EXPECT_ERR' on standard error")
    if [[ -n ${EXPECT_WORDS:-} ]]; then
        grep -qF -e "$EXPECT_WORDS" "$scratch/cmake-words" 2>/dev/null ||
            why+=("expected cmake to be told '$EXPECT_WORDS'")
    fi
    if [[ ${#why[@]} -eq 0 ]]; then
        echo "ok - $name"
        passed=$((passed + 1))
    else
        printf 'not ok - %s: %s; standard error:\n  | %s\n' "$name" "${why[*]}" "${err//$'\n'/$'\n'  | }"
        failed=$((failed + 1))
    fi
}

EXPECT_OUT=$deb EXPECT_STATUS=0 EXPECT_ERR="I: sysfs-monitors: an-informational-tag" \
    EXPECT_WORDS="--preset default -DMONITORS_WITH_MANUAL_PAGES=ON" \
    check "a package: its path alone on standard output, lintian's lines and the build's on standard error" -- amd64
EXPECT_OUT=$deb EXPECT_STATUS=0 EXPECT_ERR="Setting up lintian ..." \
    check "missing packages are installed, apt's lines on standard error" MISSING="scdoc lintian" --
EXPECT_OUT="" EXPECT_STATUS=failure EXPECT_ERR="the packages the build needs are missing" \
    check "packages that cannot be installed fail it" MISSING=scdoc APT_FAILS=1 --
EXPECT_OUT="" EXPECT_STATUS=failure EXPECT_ERR="ninja: build stopped: subcommand failed." \
    check "a build that fails fails it, the build's lines on standard error" BUILD_FAILS=1 --
EXPECT_OUT="" EXPECT_STATUS=failure EXPECT_ERR="E: sysfs-monitors: an-error-tag" \
    check "lintian's error fails it" LINTIAN_FAILS=1 --
EXPECT_OUT="" EXPECT_STATUS=failure EXPECT_ERR="lintian is not installed (Debian: lintian)" \
    check "without lintian it fails" lintian=absent --
EXPECT_OUT=$deb EXPECT_STATUS=0 EXPECT_ERR="not checked by lintian (--without-lintian)" \
    check "asked for without lintian, it neither installs nor runs it, and says so" \
    lintian=absent MISSING=lintian APT_FAILS=1 -- --without-lintian
EXPECT_OUT="" EXPECT_STATUS=failure EXPECT_ERR="scdoc is not installed (Debian: scdoc)" \
    check "without scdoc it fails" scdoc=absent --
EXPECT_OUT=$deb EXPECT_STATUS=0 EXPECT_ERR="no manual pages (--without-manual-pages)" \
    EXPECT_WORDS="-DMONITORS_WITH_MANUAL_PAGES=OFF" \
    check "asked for without manual pages, it configures the build without them and says so" \
    scdoc=absent MISSING=scdoc APT_FAILS=1 -- --without-manual-pages amd64
EXPECT_OUT="" EXPECT_STATUS=2 EXPECT_ERR="package.sh: unknown option '--with-scdoc'" \
    check "an unknown option" -- --with-scdoc

echo "$passed passed, $failed failed"
[[ $failed -eq 0 ]]
