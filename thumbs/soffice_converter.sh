#!/bin/sh
# The document converter over LibreOffice: takes the converter's command line
#   -f pdf [--enableCache t] [--maxExcelCellCount n] -o <folder> <source>
# and writes <folder>/<source's name without its extension>.pdf. Exits 0 on
# success, 2 on a command line it does not take; LibreOffice's own status
# otherwise (the agent also checks that the result is there and not empty).
# Each run has a private LibreOffice profile, so conversions run side by side.
out= src= format=
while [ $# -gt 0 ]; do
    case "$1" in
    -o) [ $# -ge 2 ] || exit 2; out=$2; shift 2 ;;
    -f) [ $# -ge 2 ] || exit 2; format=$2; shift 2 ;;
    --enableCache|--maxExcelCellCount) [ $# -ge 2 ] || exit 2; shift 2 ;;
    -*) exit 2 ;;
    *) [ -z "$src" ] || exit 2; src=$1; shift ;;
    esac
done
[ "$format" = pdf ] && [ -n "$out" ] && [ -n "$src" ] || exit 2
command -v soffice >/dev/null 2>&1 || exit 3
home=$(mktemp -d) || exit 1
trap 'rm -rf "$home"' EXIT
HOME=$home soffice "-env:UserInstallation=file://$home/profile" --headless --convert-to pdf \
    --outdir "$out" "$src" > "$home/log" 2>&1
