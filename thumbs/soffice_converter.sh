#!/bin/sh
# Lets LibreOffice play the document converter for the end-to-end view-only
# test: the converter's arguments, the PDF written into the -o folder.
out= src=
while [ $# -gt 0 ]; do
    case "$1" in
    -o) out=$2; shift 2 ;;
    -f|--enableCache|--maxExcelCellCount) shift 2 ;;
    *) src=$1; shift ;;
    esac
done
home=$(mktemp -d) || exit 1
trap 'rm -rf "$home"' EXIT
HOME=$home soffice "-env:UserInstallation=file://$home/profile" --headless --convert-to pdf \
    --outdir "$out" "$src" > "$home/log" 2>&1
