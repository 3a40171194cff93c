#!/usr/bin/env bash
# The headless tool end to end: exit codes, where output goes, option order.
set -u
tool=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail=0
check() {  # check NAME EXPECTED ACTUAL
    if [ "$2" != "$3" ]; then
        echo "FAIL $1: expected [$2] got [$3]"
        fail=1
    fi
}

mkdir -p "$tmp/lib/Music" "$tmp/lib/Musical"
printf 'abc' > "$tmp/lib/Music/a.mp3"
printf 'abcd' > "$tmp/lib/Musical/b.flac"
printf 'x' > "$tmp/lib/notes.txt"
touch -d @1700000000 "$tmp/lib/Music/a.mp3" "$tmp/lib/Musical/b.flac"

out=$("$tool" list "$tmp/lib")
check "list" '[{"path":"Music/a.mp3","size":3,"last_modified":1700000000000},{"path":"Musical/b.flac","size":4,"last_modified":1700000000000}]' "$out"

# Options may follow ROOT.
out=$("$tool" list "$tmp/lib" --selected-root Music/)
check "list with a selection after ROOT" '[{"path":"Music/a.mp3","size":3,"last_modified":1700000000000}]' "$out"
out=$("$tool" list --selected-root Musical/ --selected-root nothing/ "$tmp/lib")
check "list with two selections" '[{"path":"Musical/b.flac","size":4,"last_modified":1700000000000}]' "$out"

out=$("$tool" list "$tmp/missing")
check "list of a missing root" '[]' "$out"

# A failing listing prints nothing on stdout and the error on stderr.
printf 'x' > "$tmp/lib/old.mp3"
touch -d @-5 "$tmp/lib/old.mp3"
out=$("$tool" list "$tmp/lib" 2>"$tmp/err"); rc=$?
check "failing list exit" 1 "$rc"
check "failing list stdout" "" "$out"
grep -q 1970 "$tmp/err" || { echo "FAIL failing list stderr: $(cat "$tmp/err")"; fail=1; }
rm "$tmp/lib/old.mp3"

out=$("$tool" resolve "$tmp/lib" Music/a.mp3); rc=$?
check "resolve exit" 0 "$rc"
check "resolve output" "$(realpath "$tmp/lib/Music/a.mp3")" "$out"

for case in "notes.txt|path is not syncable" "../x.mp3|path must be a relative child of the shared directory" \
            "|path cannot be empty" ".x/a.mp3|hidden paths are not syncable" "Music|path does not point to a file"; do
    req=${case%%|*}
    want=${case#*|}
    out=$("$tool" resolve --log-level debug "$tmp/lib" "$req" 2>"$tmp/err"); rc=$?
    check "resolve $req exit" 1 "$rc"
    check "resolve $req stdout" "" "$out"
    check "resolve $req last stderr line" "$want" "$(tail -n 1 "$tmp/err")"
done

for sub in list resolve; do
    "$tool" "$sub" --help > "$tmp/help" 2>&1; rc=$?
    check "$sub --help exit" 0 "$rc"
    grep -q -- --allow-top-level-directory-symlinks "$tmp/help" || { echo "FAIL $sub --help lacks the link option"; fail=1; }
done
"$tool" list > /dev/null 2>&1; rc=$?
[ "$rc" -ne 0 ] || { echo "FAIL list without ROOT succeeded"; fail=1; }

exit $fail
