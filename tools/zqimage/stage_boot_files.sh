#!/usr/bin/env bash
# stage_boot_files.sh DEPS DATA: gathers the boot files zqimage puts on SD card images
# (hostlib/sdcard.h) into its data directory DATA, from where the
# Debian packages put them (installed, or unpacked by scripts/setup.sh into
# DEPS). `make install` copies DATA as it stands.
#
#   DATA/raspi-firmware/  the Raspberry Pi firmware and its licence, from
#                         Debian 13's raspi-firmware (unpacked by scripts/setup.sh)
#   DATA/u-boot/rpi_N/    U-Boot 2023.01 for the Pi 3 and 4, from u-boot-rpi
#   DATA/u-boot-2025.01/rpi_arm64/
#                         U-Boot 2025.01 for the Pi 3, 4 and 5, built from
#                         Debian 13's source with 8 memory banks (by
#                         scripts/setup.sh)
#   DATA/u-boot-secure-2023.01/rpi_N/
#   DATA/u-boot-secure-2025.01/rpi_arm64/
#                         U-Boot 2023.01 for the Pi 3 and 4 and 2025.01 for
#                         the Pi 3, 4 and 5, locked with UEFI Secure Boot and
#                         a key slot, built from Debian's source (by
#                         scripts/setup.sh)
#   DATA/dtbs/            the trees of the Pi 3 and Pi 4 family models, from
#                         Debian's kernel package (extracted by scripts/setup.sh)
#   DATA/dtbs-d0/         the tree of the Raspberry Pi 5's D0 stepping, from
#                         Debian 13's backported kernel (the same)
#   DATA/dtbs-6.12/       the trees of the Pi 3, 4 and 5 family models, from
#                         Debian 13's kernel package (the same)
set -euo pipefail
deps=$1
data=$2

firmware=$deps/raspi-firmware-1.20240424
mkdir -p "$data/raspi-firmware" "$data/u-boot/rpi_3" "$data/u-boot/rpi_4" "$data/dtbs"
cp -u "$firmware"/bootcode.bin "$firmware"/start*.elf "$firmware"/fixup*.dat \
      "$firmware"/copyright "$data/raspi-firmware/"
for board in rpi_3 rpi_4; do
  cp -u /usr/lib/u-boot/$board/u-boot.bin "$data/u-boot/$board/"
done
cp -u /usr/share/doc/u-boot-rpi/copyright "$data/u-boot/copyright"
cp -u "$deps"/board-dtbs/bcm2837-rpi-*.dtb "$deps"/board-dtbs/bcm2711-rpi-*.dtb \
      "$data/dtbs/"
mkdir -p "$data/u-boot-2025.01/rpi_arm64" "$data/dtbs-6.12"
cp -u "$deps"/u-boot-2025.01/rpi_arm64/u-boot.bin "$data/u-boot-2025.01/rpi_arm64/"
cp -u "$deps"/u-boot-2025.01/copyright "$data/u-boot-2025.01/copyright"
cp -u "$deps"/board-dtbs-6.12/bcm2837-rpi-*.dtb "$deps"/board-dtbs-6.12/bcm2711-rpi-*.dtb \
      "$deps"/board-dtbs-6.12/bcm2712-rpi-*.dtb "$data/dtbs-6.12/"
mkdir -p "$data/dtbs-d0"
cp -u "$deps"/board-dtbs-d0/bcm2712-d-rpi-5-b.dtb "$data/dtbs-d0/"
mkdir -p "$data/u-boot-secure-2023.01/rpi_3" "$data/u-boot-secure-2023.01/rpi_4"
for board in rpi_3 rpi_4; do
  cp -u "$deps"/u-boot-secure-2023.01/$board/u-boot.bin "$data/u-boot-secure-2023.01/$board/"
done
cp -u "$deps"/u-boot-secure-2023.01/copyright "$data/u-boot-secure-2023.01/copyright"
mkdir -p "$data/u-boot-secure-2025.01/rpi_arm64"
cp -u "$deps"/u-boot-secure-2025.01/rpi_arm64/u-boot.bin "$data/u-boot-secure-2025.01/rpi_arm64/"
cp -u "$deps"/u-boot-secure-2025.01/copyright "$data/u-boot-secure-2025.01/copyright"
