#!/usr/bin/env bash
# The payloads that are made rather than compiled (test/payloads/payloads.cmake):
#   make_payload.sh config.txt|small.bin|large.bin OUT
#       data modules: a text file, one smaller than a 1 KiB block, one
#       spanning several pages with a size that is not a multiple of 4 KiB
#   make_payload.sh bad-elf OUT ELF
#       ELF with byte 4 of its identification set to class 1: a 32-bit file
#   make_payload.sh check-root-task ELF READELF
#       fails unless ELF is a static position-independent executable with a
#       dynamic section whose first segment is placed at 0
set -euo pipefail

kind=$1
out=$2
mkdir -p "$(dirname "$out")"
case $kind in
  config.txt) seq 1 400 | sed 's/^/config line /' >"$out.tmp" ;;
  small.bin)  head -c 128 /dev/zero | tr '\0' 'Q' >"$out.tmp" ;;
  large.bin)  { seq 1 20000 | tr '\n' ':' || true; } | head -c 70001 >"$out.tmp" ;;
  bad-elf)
    cp "$3" "$out.tmp"
    printf '\001' | dd of="$out.tmp" bs=1 seek=4 conv=notrunc status=none ;;
  check-root-task)
    "$3" -hlW "$out" | awk '
      /Type:/ { dyn = ($2 == "DYN") }
      $1 == "DYNAMIC" { has_dynamic = 1 }
      $1 == "LOAD" && !seen_load { seen_load = 1; at_zero = ($3 == "0x0000000000000000") }
      END { if (!(dyn && has_dynamic && at_zero)) {
              print "payloads: root-task.elf is not a static PIE linked at 0" > "/dev/stderr"; exit 1 } }'
    exit 0 ;;
  *) echo "make_payload.sh: unknown payload '$kind'" >&2; exit 2 ;;
esac
mv "$out.tmp" "$out"
