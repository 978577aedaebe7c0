#!/usr/bin/env bash
# make-sd.sh DISK EFI_IMAGE
#
# Writes a 64 MiB disk image without root rights: an MBR with one bootable
# FAT32 partition (type 0x0c) at LBA 2048 holding EFI/BOOT/BOOTAA64.EFI and a
# uboot.env. The same disk serves both rigs: as the SD card of the emulated
# Raspberry Pi 3 (U-Boot reads uboot.env and starts the image at once) and as
# the virtio disk under EDK2 (which boots EFI/BOOT/BOOTAA64.EFI as removable
# media and never looks at uboot.env).
set -euo pipefail

if [ $# -ne 2 ]; then
  echo "usage: $0 DISK EFI_IMAGE" >&2
  exit 2
fi
disk=$1
efi=$2

disk_mib=64
part_lba=2048
part_sectors=$(( disk_mib * 2048 - part_lba ))
fat="$disk@@$(( part_lba * 512 ))"
export MTOOLS_SKIP_CHECK=1
# mkfs.vfat lives in /usr/sbin, which an ordinary user's PATH may lack.
export PATH=$PATH:/usr/sbin:/sbin

rm -f "$disk"
truncate -s "${disk_mib}M" "$disk"

# One 16-byte partition entry at offset 446: bootable, CHS fields at their
# "use LBA" values, type 0x0c (FAT32 with LBA), start and length in sectors.
le32() { printf '\\x%02x\\x%02x\\x%02x\\x%02x' $(( $1 & 255 )) $(( $1 >> 8 & 255 )) \
                                              $(( $1 >> 16 & 255 )) $(( $1 >> 24 & 255 )); }
entry="\\x80\\xfe\\xff\\xff\\x0c\\xfe\\xff\\xff$(le32 $part_lba)$(le32 $part_sectors)"
printf %b "$entry" | dd of="$disk" bs=1 seek=446 conv=notrunc status=none
printf '\x55\xaa' | dd of="$disk" bs=1 seek=510 conv=notrunc status=none

mkfs.vfat -F 32 --offset "$part_lba" "$disk" $(( part_sectors / 2 )) >/dev/null

# U-Boot's saved environment replaces its whole default one: no countdown, no
# device scan, the console on the serial port, and a boot command with literal
# addresses (the default variables are gone). 0x04000000 keeps large images
# clear of the device tree U-Boot keeps near its own load address.
env_text=$(mktemp)
env_image=$(mktemp)
trap 'rm -f "$env_text" "$env_image"' EXIT
cat >"$env_text" <<'EOF'
bootdelay=-2
stdin=serial
stdout=serial
stderr=serial
bootcmd=fatload mmc 0:1 0x04000000 EFI/BOOT/BOOTAA64.EFI && bootefi 0x04000000
EOF
mkenvimage -p 0 -s 0x4000 -o "$env_image" "$env_text"

mmd -i "$fat" ::EFI ::EFI/BOOT
mcopy -i "$fat" "$efi" ::EFI/BOOT/BOOTAA64.EFI
mcopy -i "$fat" "$env_image" ::uboot.env
