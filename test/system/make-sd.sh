#!/usr/bin/env bash
# make-sd.sh DISK EFI_IMAGE [--preloaded]
#
# Writes a disk image without root rights: an MBR with one bootable
# FAT32 partition (type 0x0c) at LBA 2048 holding EFI/BOOT/BOOTAA64.EFI and a
# uboot.env. The same disk serves both rigs: as the SD card of the emulated
# Raspberry Pi 3 and 4 (U-Boot reads uboot.env and starts the image at once)
# and as the virtio disk under EDK2 (which boots EFI/BOOT/BOOTAA64.EFI as
# removable media and never looks at uboot.env).
#
# The disk is sized to the image: 64 MiB, or the next power of two (QEMU's SD
# card demands one) that holds the image with room for the file system.
#
# --preloaded: the emulator puts the image into RAM itself (boot.sh
# --preload), and U-Boot reads only the image's first 64 KiB from the card,
# over the same bytes, before it starts the image. QEMU's SD card reads about
# 1 to 2 MiB/s (it asks the block layer whether a medium is inserted once a
# byte), so an image of a few hundred MiB would take minutes to load; U-Boot
# needs the read to know the image (bootefi starts only the file loaded
# last) and takes the image's sections from memory, where they all are.
set -euo pipefail

if [ $# -lt 2 ] || [ $# -gt 3 ] || { [ $# -eq 3 ] && [ "$3" != --preloaded ]; }; then
  echo "usage: $0 DISK EFI_IMAGE [--preloaded]" >&2
  exit 2
fi
disk=$1
efi=$2
read_size=
if [ $# -eq 3 ]; then read_size=" 0x10000"; fi

# The image, the environment and the file system's own tables (two FATs of
# 4 bytes a cluster, clusters of at least 512 bytes: under 2 %), plus the
# 1 MiB before the partition.
image_mib=$(( ($(stat -c %s "$efi") + (1 << 20) - 1) >> 20 ))
need_mib=$(( image_mib + image_mib / 32 + 4 ))
disk_mib=64
while [ "$disk_mib" -lt "$need_mib" ]; do disk_mib=$(( disk_mib * 2 )); done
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
# addresses (the default variables are gone). 0x08200000 (boot.sh's preload
# address too) keeps the image clear of the device tree the Pi 3's U-Boot
# keeps near its own load address (about 0xf3830) and of the tree the Pi 4's
# firmware hands over at 0x08000000, and leaves below U-Boot's own memory
# (from about 0x3ab00000) room for the image and the copy bootefi loads from
# it: images up to about 400 MiB.
env_text=$(mktemp)
env_image=$(mktemp)
trap 'rm -f "$env_text" "$env_image"' EXIT
cat >"$env_text" <<EOF
bootdelay=-2
stdin=serial
stdout=serial
stderr=serial
bootcmd=fatload mmc 0:1 0x08200000 EFI/BOOT/BOOTAA64.EFI$read_size && bootefi 0x08200000
EOF
mkenvimage -p 0 -s 0x4000 -o "$env_image" "$env_text"

mmd -i "$fat" ::EFI ::EFI/BOOT
mcopy -i "$fat" "$efi" ::EFI/BOOT/BOOTAA64.EFI
mcopy -i "$fat" "$env_image" ::uboot.env
