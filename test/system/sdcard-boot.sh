#!/usr/bin/env bash
# shellcheck disable=SC2154 # rig.sh's rig_driver sets workdir and the inputs (bootstrap, zqimage, payloads, check, zqsim, symbols, firmware: printf -v)
# sdcard-boot.sh WORKDIR [options]: the SD card image of `zqimage sdcard`
# boots on an emulated Raspberry Pi with U-Boot's own default environment
# (the card holds no uboot.env): U-Boot's standard boot finds boot.scr and
# the script starts the bootstrapper (U-Boot 2023.01), or it starts
# EFI/BOOT/BOOTAA64.EFI itself (2025.01), and the bootstrapper hands over to
# the kernel, which prints the module list it was handed.
#
#   --bootstrap FILE   the bare image (build/bootstrap.efi)
#   --zqimage FILE     the image builder
#   --payloads DIR     the test payloads (build/payloads, test/payloads/payloads.cmake):
#                      the test kernel, which reports and resets the board,
#                      with the root pager, the root task and a data module
#   --example FILE     instead, the example kernel (make examples) with a
#                      data module, as the README packs it; it prints and
#                      then waits, so the machine is stopped after its last line
#   --board rpi3|rpi4|any  the card's board (default rpi3)
#   --machine raspi3b|raspi4b  the emulated board (default the card's; for
#                      the card of any board, required)
#   --firmware NAME    the card's firmware, u-boot-2023.01 or u-boot-2025.01
#                      (zqimage sdcard --firmware; required)
#   --check FILE       the hand-over comparison (handover_check), for the
#                      test kernel's report
#   --netboot          a card of zqimage sdcard --netboot: QEMU models no
#                      Pi's Ethernet, so its script finds none, as on a Pi
#                      without (the 3 A+, the Zero 2 W), and starts the
#                      card's own image
#
# QEMU cannot run the VideoCore firmware: it starts U-Boot itself, the
# firmware's u-boot.bin, which must be the card's, and hands a U-Boot that
# takes the firmware's tree the card's own tree of the board, so what this
# boot shows begins at U-Boot. The log stays in WORKDIR and is
# printed when the test fails. A piece that is not built fails the test.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=rig.sh
source "$here/rig.sh"
rig_driver "$@"

example=
netboot=false
board=rpi3
machine=
rig_option --example example value
rig_option --netboot netboot flag
rig_option --board board value
rig_option --machine machine value
rig_parse "${rig_args[@]}"
# The emulated Raspberry Pi of the card's board (make run's BOARD=), or any
# of them for the card of any board.
board_machine=$(rig_machine_of_board "$board")
[ "$board" = any ] || machine=${machine:-$board_machine}
if [ -z "$machine" ] || ! jq -e --arg machine "$machine" --arg board "$board" \
     '.machines[$machine].model and ($board == "any" or .machines[$machine].run_board == $board)' \
     "$rig_catalogue" >/dev/null; then
  echo "sdcard-boot.sh: no board '$board' on the emulated '$machine'" >&2
  exit 2
fi
if [ -z "$firmware" ]; then
  echo "sdcard-boot.sh: --firmware is required" >&2
  exit 2
fi

kernel=${example:-$payloads/test-kernel.elf}
rig_require_built "make image payloads examples" "$bootstrap" "$zqimage" "$kernel" \
  "$payloads/data/config.txt" "$check"
rig_firmware_files "$machine"
rig_start "$workdir"

# What the console must show, in this order: no saved environment, the
# firmware's own way to the image, the bootstrapper's banner and hand-over,
# then the kernel's lines.
expects=("sdcard-$firmware.expect")
netboot_args=()
if $netboot; then
  expects=("sdcard-netboot-$firmware.expect" netboot-card-image.expect)
  netboot_args=(--netboot)
fi
if [ -n "$example" ]; then
  modules=(--module "kernel:$example:cmdline=hello-kernel -nokdx"
           --module "module:$payloads/data/config.txt:name=rom/config")
  expects+=(sdcard-example.expect)
  until_args=(--until 'hello-kernel: done')
else
  modules=(--module "kernel:$kernel:cmdline=ombrel -nokdx"
           --module "rootpager:$payloads/root-pager.elf"
           --module "roottask:$payloads/root-task.elf"
           --module "module:$payloads/data/config.txt:name=rom/config")
  expects+=(sdcard-test-kernel.expect)
  until_args=()
fi

"$zqimage" pack -o "$work/image.efi" --bootstrap "$bootstrap" "${modules[@]}"
"$zqimage" sdcard --board "$board" --firmware "$firmware" "${netboot_args[@]}" -o "$work/card.img" \
  "$work/image.efi"

rig_card_file "$work/card.img" u-boot.bin | cmp -s - "$u_boot" ||
  rig_fail "the card's u-boot.bin is not $firmware's $u_boot"
dtb_args=()
if [ -n "$u_boot_dtb" ]; then
  rig_card_file "$work/card.img" "$(basename "$u_boot_dtb")" >"$work/board.dtb"
  dtb_args=(--dtb "$work/board.dtb")
fi

rig_boot_disk "$work/card.img" "${dtb_args[@]}" --timeout 60 "${until_args[@]}"
[ "$status" -eq 0 ] || rig_fail "the boot ended with status $status (124: time limit)"
rig_check_log "${expects[@]}"

# The test kernel's hand-over, its module list above all: the four modules,
# the data module's bytes intact (handover_check).
if [ -z "$example" ]; then
  "$check" --machine "$machine" "$work/image.efi" "$log.log" || rig_fail "the hand-over differs"
fi
rig_finish
