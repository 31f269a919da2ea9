#!/bin/sh
# pe-date.sh EXE: the time stamp of a Windows executable's COFF header set
# to SOURCE_DATE_EPOCH, for linkers that write the time of the link and
# cannot be told otherwise (zig 0.11's).
set -eu
: "${SOURCE_DATE_EPOCH:?}"
header=$(od -An -tu4 -j60 -N4 "$1" | tr -d ' ')
[ "$(od -An -c -j"$header" -N4 "$1" | tr -d ' ')" = 'PE\0\0' ] || { echo "$1: no PE header" >&2; exit 1; }
time=$SOURCE_DATE_EPOCH
# shellcheck disable=SC2059
printf "$(printf '\\%03o' $((time & 255)) $((time >> 8 & 255)) $((time >> 16 & 255)) $((time >> 24 & 255)))" |
  dd of="$1" bs=1 seek=$((header + 8)) conv=notrunc status=none
