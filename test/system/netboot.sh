#!/usr/bin/env bash
# shellcheck disable=SC2154 # rig.sh's rig_driver sets workdir and the inputs (bootstrap, zqimage, payloads, check, zqsim, symbols, firmware: printf -v)
# netboot.sh WORKDIR [options]: the network boot of a card of zqimage sdcard
# --netboot, with the script every such card carries, on the emulated virt
# board under U-Boot qemu_arm64 (rig.sh's rig_netboot_disk): U-Boot's
# standard boot runs the card's boot.scr, which takes an address from QEMU's
# DHCP, fetches the image by TFTP and starts it, or starts the card's own
# image when the network has none. The bootstrapper then stops on virt's
# unknown processor: what this shows is the fetch and the start.
#
#   --bootstrap FILE   the bare image (build/bootstrap.efi)
#   --zqimage FILE     the image builder
#   --payloads DIR     the test payloads (the test kernel)
#   --firmware NAME    virt's firmware for the network boot (the board
#                      catalogue's; by default the one it has)
#   --serve WHAT       what QEMU's TFTP folder holds: "board", the image
#                      under the name the script asks for first (the
#                      board's own), "shared" under the name every board
#                      shares, "none" nothing
#   --server ADDRESS   the card's --netboot SERVER (default: none, so the
#                      server the DHCP answer names)
#   --expect FILE      an expectation file of expect/ for the console
#                      (repeatable)
#
# The log stays in WORKDIR and is printed when the test fails. A piece that
# is not built fails the test.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=rig.sh
source "$here/rig.sh"
rig_driver "$@"

serve=board
server=
expects=()
rig_option --serve serve value
rig_option --server server value
rig_option --expect expects list
rig_parse "${rig_args[@]}"
machine=virt
[ -n "$firmware" ] || firmware=$(rig_network_firmware "$machine")

rig_require_built "make image payloads" "$bootstrap" "$zqimage" "$payloads/test-kernel.elf"
rig_firmware_files "$machine"
if [ "$network_boot" != true ]; then
  echo "netboot.sh: $firmware on $machine is not the network boot's firmware" >&2
  exit 2
fi
rig_start "$workdir"

"$zqimage" pack -o "$work/image.efi" --bootstrap "$bootstrap" \
  --module "kernel:$payloads/test-kernel.elf:cmdline=ombrel -nokdx"
mkdir "$work/tftp"
case $serve in
  board) cp "$work/image.efi" "$work/tftp/$rig_netboot_name" ;;
  shared) cp "$work/image.efi" "$work/tftp/zq.efi" ;;
  none) ;;
  *) echo "netboot.sh: --serve is board, shared or none, not '$serve'" >&2; exit 2 ;;
esac
rig_netboot_disk "$work/image.efi" "$work/card.img" "$server"

rig_boot_disk "$work/card.img" --tftp "$work/tftp" --timeout 60 \
  --key-after "Key press reboots..." --until "Rebooting."
[ "$status" -eq 0 ] || rig_fail "the boot ended with status $status (124: time limit)"
rig_check_log "${expects[@]}"
rig_finish
