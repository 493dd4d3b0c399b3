# shellcheck shell=bash
# What the shell tests share: one check a line, "ok - NAME" or
# "FAIL: NAME: expected X, saw Y", counted in failures, and the closing
# verdict.
failures=0

# The check named $1: $3, what was seen, against $2, what the source says.
check() {
    if [[ $2 == "$3" ]]; then
        echo "ok - $1"
    else
        echo "FAIL: $1: expected $2, saw $3"
        failures=$((failures + 1))
    fi
}

# Says that every check of the test $1 passed, and ends with 0 only then.
checks_end() {
    [[ $failures -eq 0 ]] && echo "$1: all checks passed"
    [[ $failures -eq 0 ]]
}

# Ends the test as skipped (status 77) unless the collector's tools are
# installed.
need_collector_tools() {
    local tool
    for tool in /usr/sbin/haproxy /lib/systemd/systemd-journal-remote /lib/systemd/systemd-journal-upload; do
        if [[ ! -x $tool ]]; then
            echo "SKIPPED: $tool is not installed (Debian: haproxy, systemd-journal-remote)"
            exit 77
        fi
    done
}
