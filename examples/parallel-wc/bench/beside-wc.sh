#!/bin/sh
# Times parallel-wc beside wc on one large file, in the C locale and in
# C.UTF-8, and prints a Markdown table of the elapsed times (best of RUNS).
# Usage: beside-wc.sh PARALLEL_WC [FILE [RUNS]]
# Without FILE, makes a text of 400 MB in the build folder of the program:
# English words and, on every third line, accented and CJK words.
set -eu
program=$1
file=${2:-$(dirname "$program")/beside-wc-400M.txt}
runs=${3:-3}
if [ ! -f "$file" ]; then
    text=$(printf '%b\n%b\n%b' 'the quick brown fox jumps over the lazy dog' \
        'a caf\303\251 na\303\257ve r\303\251sum\303\251 \303\274ber stra\303\237e' \
        'and \346\227\245\346\234\254\350\252\236 \346\274\242\345\255\227 \346\235\261\344\272\254')
    yes "$text" | head -c 400000000 >"$file"
fi
cat "$file" >/dev/null # into the page cache

# The best elapsed time of a command in a locale, in seconds.
best() {
    locale=$1
    shift
    best=
    i=0
    while [ $i -lt "$runs" ]; do
        start=$(date +%s.%N)
        env LC_ALL="$locale" "$@" >/dev/null
        end=$(date +%s.%N)
        best=$(awk -v s="$start" -v e="$end" -v b="$best" 'BEGIN { t = e - s; print (b == "" || t < b) ? t : b }')
        i=$((i + 1))
    done
    awk -v b="$best" 'BEGIN { printf "%.2f s", b }'
}

echo "| command | \`LC_ALL=C\` | \`LC_ALL=C.UTF-8\` |"
echo "|---|---|---|"
row() {
    label=$1
    shift
    printf '| %s | %s | %s |\n' "$label" "$(best C "$@")" "$(best C.UTF-8 "$@")"
}
row '`wc`' wc "$file"
row '`parallel-wc -j 1`' "$program" -j 1 "$file"
row '`parallel-wc -j 4`' "$program" -j 4 "$file"
row '`parallel-wc` (one worker per core)' "$program" "$file"
row '`wc -m -L`' wc -m -L "$file"
row '`parallel-wc -m -L -j 1`' "$program" -m -L -j 1 "$file"
row '`parallel-wc -m -L -j 4`' "$program" -m -L -j 4 "$file"
row '`parallel-wc -m -L`' "$program" -m -L "$file"
