#!/bin/sh
# zqimage sdcard --netboot without an emulator: what a card that boots over
# the network holds (the network boot's boot.scr, with the server given or
# none, and for U-Boot 2025.01 the saved environment that runs it first),
# and every refused input, each leaving no card. The script itself runs in
# the system tests (test/system/netboot.sh).
# Usage: zqimage_sdcard_netboot.sh ZQIMAGE MAKE_BARE_IMAGE MAKE_SIM_PAYLOADS WORKDIR
set -eu
zqimage=$1
make_bare=$2
make_payloads=$3
work=$4
. "$(dirname "$0")/checks.sh"
begin_checks "$work"
card_inputs

# Each card beside the same card without --netboot: the same files, plus
# boot.scr and, where the standard boot would start the card's image
# itself (U-Boot 2025.01), uboot.env. The script fetches from the server
# given, else from the DHCP answer's, and falls back to the card's image.
while IFS='|' read -r name board firmware server added; do
  firmware_args=
  [ -z "$firmware" ] || firmware_args="--firmware $firmware"
  # shellcheck disable=SC2086
  "$zqimage" sdcard --board "$board" $firmware_args -o plain.img boot.efi
  # shellcheck disable=SC2086
  "$zqimage" sdcard --board "$board" $firmware_args --netboot $server -o "$name.img" boot.efi ||
    fail "$name: exit status"
  # shellcheck disable=SC2086 # a list of names, one a line
  expected=$( (card_files plain.img; [ -z "$added" ] || printf '%s\n' $added) | sort -u)
  # shellcheck disable=SC2086,SC2116 # the names on one line
  [ "$(card_files "$name.img")" = "$expected" ] ||
    fail "$name: the partition holds $(card_files "$name.img" | tr '\n' ' '), not $(echo $expected)"
  extract "$name.img" EFI/BOOT/BOOTAA64.EFI | cmp -s - boot.efi || fail "$name: the card's image differs"
  # The commands after the script image's header and length table.
  extract "$name.img" boot.scr > boot.scr
  mkimage -l boot.scr | grep -q Script || fail "$name: boot.scr is no script image"
  tail -c +73 boot.scr > "$name.cmd"
  for line in 'if dhcp; then' \
              '  if tftpboot ${zq_load} ${zq_board}; then setenv zq_name ${zq_board}; elif tftpboot ${zq_load} zq.efi; then setenv zq_name zq.efi; fi' \
              '  echo "netboot: starting ${zq_name} from ${serverip}: from the network, unverified"' \
              'fatload ${devtype} ${devnum}:${distro_bootpart} ${zq_load} EFI/BOOT/BOOTAA64.EFI && bootefi ${zq_load} ${fdt_addr}'; do
    grep -qxF -- "$line" "$name.cmd" || fail "$name: boot.scr lacks '$line': $(cat "$name.cmd")"
  done
  servers=$(grep 'serverip [0-9]' "$name.cmd" || true)
  [ "$servers" = "${server:+  setenv serverip $server}" ] ||
    fail "$name: boot.scr sets '$servers' for the server '$server'"
  case $added in *uboot.env*) ;; *) continue ;; esac
  # U-Boot's saved environment: 16 KiB, the CRC32 of the rest first, then
  # NAME=VALUE strings; its boot command runs the script, then the
  # standard boot should the script not run.
  extract "$name.img" uboot.env > uboot.env
  [ "$(stat -c %s uboot.env)" = 16384 ] || fail "$name: uboot.env holds $(stat -c %s uboot.env) bytes"
  python3 -c 'import sys, zlib; d = open(sys.argv[1], "rb").read()
sys.exit(int.from_bytes(d[:4], "little") != zlib.crc32(d[4:]))' uboot.env ||
    fail "$name: uboot.env's CRC32 does not match: U-Boot would take its default environment"
  tail -c +5 uboot.env | tr '\0' '\n' | grep -qxF 'bootcmd=fatload mmc 0:1 ${scriptaddr} boot.scr && source ${scriptaddr}; bootflow scan' ||
    fail "$name: uboot.env's boot command: $(tail -c +5 uboot.env | tr '\0' '\n' | grep bootcmd)"
done <<'EOF_CARDS'
rpi3|rpi3|||
rpi4-server|rpi4||192.168.1.10|
rpi3-new|rpi3|u-boot-2025.01||boot.scr uboot.env
any-server|any||10.0.2.2|boot.scr uboot.env
EOF_CARDS

# Refused: a board whose U-Boot drives no Ethernet, a card that must verify
# what it starts, a firmware of one's own, and a SERVER that is no IPv4
# address a server can have (U-Boot resolves no host names; nothing of it
# reaches the script but the address).
mkdir -p keys own
for k in PK KEK db; do
  openssl req -x509 -newkey rsa:2048 -nodes -subj "/CN=Test $k/" -days 3650 \
    -keyout "$k.key" -out "keys/$k.crt" 2> /dev/null
done
printf 'x' > own/start4.elf
printf 'x' > own/fixup4.dat
expect_error "Pi 5" "--netboot: U-Boot drives no Ethernet of the Raspberry Pi 5 yet" out.img \
  sdcard --board rpi5 --netboot -o out.img boot.efi
expect_error "Secure Boot" "--netboot starts an image from the network unverified, which a card with Secure Boot refuses" \
  out.img sdcard --board rpi3 --secure-boot keys --netboot -o out.img boot.efi
expect_error "own firmware" "--netboot puts zqimage's boot script on the card, which a firmware of your own" \
  out.img sdcard --board rpi4 --firmware-dir own --netboot -o out.img boot.efi
while read -r server; do
  expect_error "server '$server'" "--netboot '$server' is no IPv4 address (such as 192.168.1.10): U-Boot resolves no host names" \
    out.img sdcard --board rpi3 --netboot "$server" -o out.img boot.efi
done <<'EOF_NAMES'
tftp.example.org
192.168.1
192.168.1.256
192.168.01.10
192.168.1.10;reset
0x7f000001
::1
EOF_NAMES
while read -r server; do
  expect_error "server $server" "--netboot '$server' cannot be a TFTP server's address on the boards' network" \
    out.img sdcard --board any --netboot "$server" -o out.img boot.efi
done <<'EOF_ADDRESSES'
0.0.0.0
127.0.0.1
224.0.0.1
255.255.255.255
EOF_ADDRESSES

end_checks zqimage_sdcard_netboot
