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

# For awk, the lines of a table file that are rows, as the clients read them
# (conformance/table.hpp): blank lines and those that start with # are
# left out, each row's line trimmed into line; a line without a bar stops
# the lane (bad, which the END of each reader ends with).
# shellcheck disable=SC2016 # awk expands them
table_row_lines='
        { line = $0; gsub(/^[ \t]+|[ \t]+$/, "", line) }
        line == "" || substr(line, 1, 1) == "#" { next }
        index(line, "|") == 0 {
            printf "%s:%d: a row without a bar\n", FILENAME, FNR > "/dev/stderr"
            bad = 1
            exit
        }
'

# A table's rows as its client's lines name them, "KIND N - NAME", read from
# the table file itself as the clients read it (conformance/table.hpp):
# blank lines and those that start with # are no rows, and a row's name is
# what stands before its bar, trimmed. A line without a bar stops the lane.
table_rows() {
    local kind=$1 table=$2
    awk -v kind="$kind" "$table_row_lines"'
        {
            name = substr(line, 1, index(line, "|") - 1)
            gsub(/^[ \t]+|[ \t]+$/, "", name)
            print kind " " ++n " - " name
        }
        END { exit bad }' "$table"
}

# The steps of a table's rows as its client's lines name them once they ran
# to their end, "step KIND N.I - STEP", and "step KIND N.I round R - STEP" for
# each step of round R of a repeat (which takes the rest of the row), in the
# order they run; read from the table file itself as the clients read it
# (conformance/table.hpp): a row's steps are what follows its bar, split at
# semicolons, each step's words split at spaces, trimmed of blanks and joined
# by one space, empty steps and words left out. A line without a bar stops
# the lane.
table_steps() {
    local kind=$1 table=$2
    awk -v kind="$kind" "$table_row_lines"'
        {
            row = ++n
            parts = split(substr(line, index(line, "|") + 1), part, ";")
            m = 0
            for (i = 1; i <= parts; i++) {
                count = split(part[i], raw, "[ ]")
                text = ""
                for (j = 1; j <= count; j++) {
                    word = raw[j]
                    gsub(/^[ \t]+|[ \t]+$/, "", word)
                    if (word != "")
                        text = text (text == "" ? "" : " ") word
                }
                if (text != "")
                    step[++m] = text
            }
            for (i = 1; i <= m; i++) {
                print "step " kind " " row "." i " - " step[i]
                split(step[i], words, " ")
                if (words[1] != "repeat")
                    continue
                for (r = 1; r <= words[2] + 0; r++)
                    for (j = i + 1; j <= m; j++)
                        print "step " kind " " row "." j " round " r " - " step[j]
                break
            }
        }
        END { exit bad }' "$table"
}

# The check lines of the file $3, each row that passed held against the
# steps that its client reported it ran (the step lines of the file $2,
# "step KIND N.I[ round R] - STEP: SAW") and those its table holds (file $1,
# from table_steps): printed as they are, but a row's "ok KIND N - NAME"
# becomes "not ok KIND N - NAME: WHY" when a step of the row did not report
# (it did not run, or the row or the step returned before its end), came out
# of order, or reported nothing it saw; WHY names the first such step as the
# client names a failing one ("round R, step I 'STEP'"). Rows of kinds the
# file $1 does not hold, failed rows and skipped ones pass as they are.
steps_judged() {
    awk '
        # "step KIND N.I..." as "KIND N".
        function row_of(line, at) {
            split(line, at, " ")
            return at[2] " " substr(at[3], 1, index(at[3], ".") - 1)
        }
        # A step line as a failure names it.
        function named(line, at, rest, where, round) {
            split(line, at, " ")
            where = substr(at[3], index(at[3], ".") + 1)
            round = at[4] == "round" ? "round " at[5] ", " : ""
            rest = substr(line, index(line, " - ") + 3)
            if (index(rest, ": ") > 0)
                rest = substr(rest, 1, index(rest, ": ") - 1)
            return round "step " where " " sq rest sq
        }
        function why_not(row, i, want, got) {
            for (i = 1; i <= wants[row]; i++) {
                want = wanted[row, i]
                if (i > gots[row])
                    return named(want) " did not report"
                got = reported[row, i]
                if (got == want ":")
                    return named(want) " reported nothing it saw"
                if (index(got, want ": ") != 1)
                    return named(want) " did not report (" named(got) " reported in its place)"
            }
            if (gots[row] > wants[row])
                return named(reported[row, wants[row] + 1]) " reported, which the row does not hold"
            return ""
        }
        BEGIN { sq = "\047" }
        FILENAME == ARGV[1] { row = row_of($0); wanted[row, ++wants[row]] = $0; next }
        FILENAME == ARGV[2] { row = row_of($0); reported[row, ++gots[row]] = $0; next }
        $1 == "ok" && $4 == "-" && (($2 " " $3) in wants) && index($0, " # skip: ") == 0 {
            why = why_not($2 " " $3)
            if (why != "") {
                print "not " $0 ": " why
                next
            }
        }
        { print }' "$1" "$2" "$3"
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
# for each check missing or not declared, and "GUEST: N passed, N failed",
# with the note $4 after it in brackets when there is one. Returns 1 when a
# check failed or was missing.
judge() {
    local guest=$1 expected=$2 console=$3 note=${4:-}
    awk -v guest="$guest" -v note="$note" '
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
            printf "%s: %d passed, %d failed%s\n", guest, passed, failed, note == "" ? "" : " (" note ")"
            exit failed > 0
        }' "$expected" "$console"
}

# The table file $1 as the kernel of family $2 (6.1, 6.12, 7.2) answers it,
# printed: a row whose kernels answer it differently holds each kernel's
# answer as a comment under it, "# on KERNEL: STEP; STEP; ...", its steps
# with that kernel's answers; for such a kernel the row's steps are those
# (under the same name), and everywhere else, on the virtual board among
# them, the row's own. Each row changed is named on standard error ("lane:
# table N answered as KERNEL answers it"); a comment for a kernel under no
# row, or a second one for a kernel, stops the lane.
kernel_table() {
    local table=$1 family=$2 kind=$3
    awk -v family="$family" -v kind="$kind" '
        { line = $0; gsub(/^[ \t]+|[ \t]+$/, "", line) }
        # A row of its own kernel: replaces the row above it.
        line ~ /^# on [0-9][0-9.]*:/ {
            on = substr(line, 6, index(line, ":") - 6)
            if (row == "") {
                printf "%s:%d: an answer of %s under no row\n", FILENAME, FNR, on > "/dev/stderr"
                bad = 1
                exit
            }
            if ((n, on) in answered) {
                printf "%s:%d: a second answer of %s for row %d\n", FILENAME, FNR, on, n > "/dev/stderr"
                bad = 1
                exit
            }
            answered[n, on] = 1
            if (on == family) {
                answer = substr(line, index(line, ":") + 1)
                sub(/^[ \t]+/, "", answer)
                rows[n] = name " | " answer
                printf "lane: %s %d answered as %s answers it\n", kind, n, on > "/dev/stderr"
            }
            next
        }
        line == "" || substr(line, 1, 1) == "#" { text[++lines] = $0; next }
        index(line, "|") > 0 {
            row = line
            name = substr(line, 1, index(line, "|") - 1)
            gsub(/^[ \t]+|[ \t]+$/, "", name)
            rows[++n] = $0
            text[++lines] = "\001" n
            next
        }
        { text[++lines] = $0 }
        END {
            if (bad)
                exit 1
            for (i = 1; i <= lines; i++)
                print substr(text[i], 1, 1) == "\001" ? rows[substr(text[i], 2)] : text[i]
        }' "$table"
}
