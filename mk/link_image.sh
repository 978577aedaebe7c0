#!/usr/bin/env bash
# Links the bare image and copies it out as the flat file the firmware loads.
#   usage: link_image.sh EFI DEBUG SO READELF NM OBJCOPY LD LD-ARGUMENTS...
# LD with its arguments links SO, a shared object at 0. The link fails when
# it holds a dynamic relocation of any kind other than R_AARCH64_RELATIVE
# (mk/check_relocations.sh): the start-up code would skip it silently and
# leave a pointer unrelocated. EFI is SO's allocated sections as one file
# whose offsets are the RVAs, padded up to _edata: the firmware refuses an
# image whose data section runs past the end of the file. DEBUG is a copy of
# SO, the image's symbol file: its addresses are the RVAs too.
set -euo pipefail

efi=$1 debug=$2 so=$3 readelf=$4 nm=$5 objcopy=$6
shift 6

"$@" -o "$so.tmp"
bash "$(dirname "$0")/check_relocations.sh" "$so.tmp" "$readelf" || { rm -f "$so.tmp"; exit 1; }
mv "$so.tmp" "$so"

edata=$("$nm" "$so" | awk '$3 == "_edata" { print $1 }')
mkdir -p "$(dirname "$efi")"
"$objcopy" -O binary -j .text -j .dynamic -j .data -j .rela.dyn --pad-to="0x$edata" "$so" "$efi.tmp"
mv "$efi.tmp" "$efi"
cp "$so" "$debug.tmp"
mv "$debug.tmp" "$debug"
