#!/usr/bin/env bash
# Fails when a linked object holds a dynamic relocation of any kind other
# than R_AARCH64_RELATIVE, listing those entries. The image's start-up code
# applies only that kind and skips the others silently, which would leave a
# stored pointer unrelocated.
#   usage: check_relocations.sh OBJECT READELF
set -euo pipefail

object=$1
readelf=$2

bad=$("$readelf" -rW "$object" | awk '$3 ~ /^R_/ && $3 != "R_AARCH64_RELATIVE"')
if [ -n "$bad" ]; then
  echo "$object: dynamic relocations the start-up code would not apply:" >&2
  echo "$bad" >&2
  exit 1
fi
