#!/bin/sh
# Stands in for the document converter in the view-only tests. Called as
#   converter -f pdf --enableCache t --maxExcelCellCount 250000 -o DIR SRC
# it writes DIR/<SRC's name without its extension>.pdf. Its folder holds:
#   mode     optional, sourced: SLEEP (seconds), OUTPUT (pdf, empty, none,
#            link: a link to LINK, fifo), CODE (exit status),
#            CHILD (1: leave a sleeping child, pid in child.pid)
#   argv/    one file per run, the arguments NUL-terminated
#   ids/     one file per run: id -u, id -G, HOME, the working folder and
#            its mode and owner, one a line
#   running, most   the runs in progress and the most seen at once
here=$(cd "$(dirname "$0")" && pwd)
SLEEP=0 OUTPUT=pdf CODE=0 CHILD=0 LINK=/etc/shadow
[ -f "$here/mode" ] && . "$here/mode"
mkdir -p "$here/argv" "$here/ids"
printf '%s\0' "$@" > "$here/argv/$$"

count() {
    (
        flock 9
        n=$(cat "$here/running" 2>/dev/null || echo 0)
        n=$((n + $1))
        echo "$n" > "$here/running"
        most=$(cat "$here/most" 2>/dev/null || echo 0)
        [ "$n" -gt "$most" ] && echo "$n" > "$here/most"
    ) 9>"$here/lock"
}

count 1
if [ "$CHILD" = 1 ]; then
    sleep 300 &
    echo $! > "$here/child.pid"
fi
{ id -u; id -G; echo "$HOME"; pwd; stat -c '%a %u' .; } > "$here/ids/$$"
[ "$SLEEP" != 0 ] && sleep "$SLEEP"

out= src=
while [ $# -gt 0 ]; do
    case "$1" in
    -o) out=$2; shift 2 ;;
    -f|--enableCache|--maxExcelCellCount) shift 2 ;;
    *) src=$1; shift ;;
    esac
done
name=$(basename -- "$src")
stem=${name%.*}
case "$OUTPUT" in
pdf) { printf '%%PDF-1.4\n'; cat -- "$src"; } > "$out/$stem.pdf" ;;
empty) : > "$out/$stem.pdf" ;;
link) ln -s "$LINK" "$out/$stem.pdf" ;;
fifo) mkfifo "$out/$stem.pdf" ;;
esac
count -1
exit "$CODE"
