#!/usr/bin/env bash
# shellcheck disable=SC2154 # rig.sh's rig_driver sets workdir and the inputs (bootstrap, zqimage, payloads, check, zqsim, symbols, firmware: printf -v)
# handover.sh WORKDIR [options]: one emulated boot into the test kernel, and a
# check of everything the kernel reports against the inputs.
#
# Packs the bootstrapper with the test payloads (test kernel, root pager,
# root task, three data modules), boots it on an emulated Raspberry Pi 3 B or
# 4 B under U-Boot and checks the console: its fixed lines through
# expectation files (the bootstrapper's, and the test kernel's report of
# test/payloads/kernel.cc), and the hand-over the kernel reports against the
# simulated boot of the same image and the packed modules (handover_check).
# Options:
#
#   --machine NAME     raspi3b (default) or raspi4b, passed to boot.sh
#   --firmware NAME    the machine's firmware (boot.sh)
#   --bootstrap FILE   the bare image (build/bootstrap.efi)
#   --zqimage FILE     the image builder
#   --payloads DIR     the test payloads (build/payloads, test/payloads/payloads.cmake)
#   --check FILE       the hand-over comparison (handover_check)
#   --zqsim FILE       the simulator, whose prediction the log is held against
#   --cmdline TEXT     the bootstrapper's command line (default empty)
#   --kernel NAME      the kernel payload (default test-kernel.elf)
#   --task NAME        the root task payload (default root-task.elf)
#   --no-pager         pack no root pager
#   --expect NAME      an expectation file expect/NAME for the console,
#                      checked on its own (its lines in order); repeatable
#   --stops            the boot must stop before the kernel, show the reset
#                      prompt and reset the board (the --expect files say
#                      where it stops)
#   --timeout SECONDS  boot.sh's limit for the boot (default 60)
#   --big-module MIB   pack a further data module of MIB MiB, whose every
#                      byte the kernel's checksum then proves; the emulator
#                      puts the image into RAM (rig.sh's rig_preloads)
#   --layout NAME      lay the packed image out anew as another image builder
#                      may (test/support/foreign_image.h), with the program
#                      given by --foreign-image; the root pager and
#                      rom/config then carry "nodes" attributes
#
# With "-passfdt" in the command line the module list must end with the
# firmware's tree (".fdt", the "dtb" region of the final dump: handover_check
# gives the simulated firmware a tree of its size); with "-reservefw" U-Boot's
# area at the top of the first bank must be reserved for the kernel
# ("firmware" regions, descriptors of type 15: expect/reservefw.expect).
#
# The log stays in WORKDIR and is printed when the test fails. A missing
# bootstrapper, image builder, payload or comparison fails the test: nothing
# skips.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=rig.sh
source "$here/rig.sh"
rig_driver "$@"

cmdline=
kernel_name=test-kernel.elf
task_name=root-task.elf
no_pager=false
expects=()
stops=false
machine=raspi3b
big_mib=
timeout_s=60
layout=
foreign_image=
rig_option --cmdline cmdline value
rig_option --kernel kernel_name value
rig_option --task task_name value
rig_option --no-pager no_pager flag
rig_option --expect expects list
rig_option --stops stops flag
rig_option --machine machine value
rig_option --big-module big_mib value
rig_option --timeout timeout_s value
rig_option --layout layout value
rig_option --foreign-image foreign_image value
rig_parse "${rig_args[@]}"

rig_require_built "make image payloads" "$bootstrap" "$zqimage" "$payloads/$kernel_name" "$check" "$zqsim"
rig_firmware_files "$machine"
# What the board is: its processor and its serial port, the mini UART, whose
# description the options record must carry (expect/kernel-MACHINE.expect).
# The test kernel reports on the port it finds there, so a report at all
# proves base and shift. The hand-over is held against the simulated boot
# of the machine's model, so a machine without one is none of these runs'.
if [ -z "$machine_model" ]; then
  echo "handover.sh: unknown machine '$machine'" >&2
  exit 2
fi
rig_start "$workdir"

# The kernel's command line: flags, values and a feature placeholder value;
# expect/kernel-MACHINE.expect holds what the options record must then hold.
kernel_cmdline="ombrel -nokdx -kmemsize=64 -tbuf_entries 0x100 -kdx_cmd=go,now -utest_opts=abc"

# Modules in image order, which is also the order of the module list: the
# kernel, root pager and root task come first there anyway.
specs=()
add_module() {   # ZQIMAGE-KIND FILE CMDLINE [NAME [ATTRIBUTES]]
  specs+=(--module "$1:$2:cmdline=$3${4:+:name=$4}${5:+:$5}")
}
attrs=
[ -n "$layout" ] && attrs=y
add_module kernel "$payloads/$kernel_name" "$kernel_cmdline"
$no_pager || add_module rootpager "$payloads/root-pager.elf" "anchor" "" "${attrs:+nodes=0-3}"
add_module roottask "$payloads/$task_name" "roottask rom/config"
add_module module "$payloads/data/config.txt" "rom/config" rom/config "${attrs:+nodes=0}"
add_module module "$payloads/data/small.bin" "rom/small -x"
add_module module "$payloads/data/large.bin" "rom/large"
if [ -n "$big_mib" ]; then
  rig_big_module "$work/big.bin" "$big_mib"
  add_module module "$work/big.bin" "rom/big"
fi

"$zqimage" pack -o "$work/image.efi" --bootstrap "$bootstrap" --cmdline "$cmdline" "${specs[@]}"
if [ -n "$layout" ]; then
  "$foreign_image" "$bootstrap" "$work/image.efi" "$layout" "$work/foreign.efi"
  mv "$work/foreign.efi" "$work/image.efi"
fi
rig_boot "$work/image.efi" --timeout "$timeout_s" --key-after "Key press reboots..."

[ "$status" -eq 0 ] || rig_fail "the boot ended with status $status, not with a board reset"

# rig_compare_log: the board's log held against zqsim's prediction for its
# catalogue model, as a user holds a real board's (zqsim --compare). zqsim
# follows U-Boot 2023.01's loading on the Pis; under 2025.01 the rig starts
# the image elsewhere than the boot manager would, and virt is no model.
# Its Pi 3/4 firmware hands over no tree where U-Boot hands over its own,
# so the boots whose lines show the tree (-passfdt, -reservefw, -presetmem)
# are not held against it.
rig_compare_log() {
  [[ $firmware == u-boot-2023.01 ]] || return 0
  [[ $cmdline == *-passfdt* || $cmdline == *-reservefw* || $cmdline == *-presetmem* ]] && return 0
  "$zqsim" --compare "$log.log" --model "$machine_model" --firmware "$firmware" \
    "$work/image.efi" >"$work/compare.txt" 2>&1 ||
    rig_fail "zqsim --compare: $(cat "$work/compare.txt")"
}

if $stops; then
  rig_check_log "${expects[@]}" stop.expect reset.expect kernel-not-entered.expect
  rig_compare_log
  rig_finish
fi

for extra in "${expects[@]}"; do rig_check_log "$extra"; done
strings='kernel-strings.expect'
[[ $kernel_name == *hyp* ]] && strings='kernel-strings-hyp.expect'
rig_check_log root-task-moved.expect kernel-report.expect "$strings" "kernel-$machine.expect" \
  kernel-end.expect
"$check" --machine "$machine" "$work/image.efi" "$log.log" || rig_fail "the hand-over differs"
rig_compare_log
rig_finish
