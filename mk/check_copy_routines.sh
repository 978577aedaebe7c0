#!/usr/bin/env bash
# Fails unless the copy routines taken from the C library stand alone in the
# image: no thread-local storage, no symbol from outside the set (errno, the
# library's helpers) and no floating-point or SIMD register, which the image
# does not use. Names each fault.
#   usage: check_copy_routines.sh READELF NM OBJDUMP OBJECT...
set -euo pipefail

readelf=$1
nm=$2
objdump=$3
shift 3

status=0
tls=$("$readelf" -rW "$@" | awk '$3 ~ /^R_AARCH64_TLS/')
if [ -n "$tls" ]; then
  echo "copy routines: thread-local storage relocations:" >&2
  echo "$tls" >&2
  status=1
fi

defined=$("$nm" --defined-only "$@" | awk 'NF == 3 { print $3 }' | sort -u)
outside=$("$nm" -u "$@" | awk 'NF == 2 { print $2 }' | sort -u | comm -23 - <(echo "$defined"))
if [ -n "$outside" ]; then
  # shellcheck disable=SC2086 # the names on one line
  echo "copy routines: symbols from outside the set:" $outside >&2
  status=1
fi

# The operands of each instruction (third tab-separated field), without
# branch targets ("b0 <memcpy+0xb0>").
simd=$("$objdump" -d --no-show-raw-insn "$@" |
  awk -F'\t' 'NF >= 3 { operands = $3; gsub(/[0-9a-f]+ <[^>]*>/, "", operands)
                         if (operands ~ /(^|[^[:alnum:]_])[vqdsbh][0-9]+([^[:alnum:]_]|$)/) print }')
if [ -n "$simd" ]; then
  echo "copy routines: floating-point or SIMD registers:" >&2
  echo "$simd" >&2
  status=1
fi
exit $status
