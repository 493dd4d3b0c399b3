# shellcheck shell=bash
# Sourced by the kernel lanes: what a guest must run and what it ran. A
# guest's checks are known before it boots (the tables' files hold their
# rows; the check scripts' calls of `result` name theirs), and its
# console is held against that list: every check line is printed with the
# guest's name, and a check that did not run, or one that ran but is named
# nowhere, fails with a line saying so.

# The names of the checks that the scripts' `result "NAME" ...` calls make,
# one a line, prefixed "- " as their lines print them. A name must be
# written out whole: one built from a variable cannot be known before the
# run, and stops the lane here with the file and line, unless the call says
# which function prints its names ("# named by FUNCTION"), which the lane
# then calls.
declared_checks() {
    local file bad=0
    for file in "$@"; do
        if grep -vE '# named by [a-z_]+$' "$file" | grep -nE "^[^#]*\bresult \"[^\"]*\\$" >&2; then
            echo "$file: a check's name holds a variable; write each name out whole" >&2
            bad=1
        fi
        grep -vE '# named by [a-z_]+$' "$file" | grep -hE '^[^#]*\bresult ("|'"'"')' |
            sed -E -e 's/^[^#]*\bresult "([^"]*)".*/- \1/' -e "s/^[^#]*\\bresult '([^']*)'.*/- \\1/"
    done
    return "$bad"
}

# A table's rows as its client's lines name them, "KIND N - NAME", read from
# the table file itself as the clients read it (conformance/table.hpp):
# blank lines and those that start with # are no rows, and a row's name is
# what stands before its bar, trimmed. A line without a bar stops the lane.
table_rows() {
    local kind=$1 table=$2
    awk -v kind="$kind" '
        { line = $0; gsub(/^[ \t]+|[ \t]+$/, "", line) }
        line == "" || substr(line, 1, 1) == "#" { next }
        index(line, "|") == 0 {
            printf "%s:%d: a row without a bar\n", FILENAME, FNR > "/dev/stderr"
            bad = 1
            exit
        }
        {
            name = substr(line, 1, index(line, "|") - 1)
            gsub(/^[ \t]+|[ \t]+$/, "", name)
            print kind " " ++n " - " name
        }
        END { exit bad }' "$table"
}

# The check line for a client's --list (its output, file $3) held against
# its table's rows (file $2, from table_rows with kind $4): the list must
# name every row, and no other. The check is named "$1 lists every row of
# its table".
listed_rows_check() {
    local client=$1 rows=$2 listing=$3 kind=$4 missing extra
    missing=$(sed "s/^$kind //" "$rows" | { grep -vxF -f "$listing" || true; } | paste -sd';' -)
    extra=$(sed "s/^$kind //" "$rows" | { grep -vxF -f - "$listing" || true; } | paste -sd';' -)
    if [[ -z $missing && -z $extra ]]; then
        echo "ok - $client lists every row of its table"
    else
        echo "not ok - $client lists every row of its table:${missing:+ it leaves out $missing}${extra:+ it lists rows the table lacks: $extra}"
    fi
}

# Holds the check lines of a console (file $3) against the expected names
# (file $2) for guest $1: prints each line with the guest's name, one line
# for each check missing or not declared, and "GUEST: N passed, N failed".
# Returns 1 when a check failed or was missing.
judge() {
    local guest=$1 expected=$2 console=$3
    awk -v guest="$guest" '
        FNR == NR { want[$0]++; order[++n] = $0; next }
        /^(ok|not ok) / {
            ok = $1 == "ok"
            rest = ok ? substr($0, 4) : substr($0, 8)
            # The line names a check when it is the name, or the name and ": why".
            name = ""
            for (w in want)
                if ((rest == w || index(rest, w ": ") == 1) && length(w) > length(name))
                    name = w
            if (name == "") {
                print "not ok " guest " " rest ": ran, but no check script or table declares it"
                failed++
                next
            }
            if (++seen[name] > want[name]) {
                print "not ok " guest " " rest ": ran more often than declared"
                failed++
                next
            }
            print (ok ? "ok " : "not ok ") guest " " rest
            if (ok) passed++; else failed++
        }
        END {
            for (i = 1; i <= n; i++) {
                w = order[i]
                if (seen[w] < want[w]) {
                    print "not ok " guest " " w ": did not run"
                    seen[w]++
                    failed++
                }
            }
            printf "%s: %d passed, %d failed\n", guest, passed, failed
            exit failed > 0
        }' "$expected" "$console"
}
