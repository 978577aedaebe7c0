#!/usr/bin/env bash
# run-image.sh WORKDIR IMAGE [options]: boots a packed image on an emulated
# board under its real UEFI firmware and shows the board's console; what
# `make run` does. With --card, IMAGE is a card that zqimage sdcard wrote,
# booted as it is.
#
#   --card                  IMAGE is a card of zqimage sdcard (for rpi3, rpi4
#                           or any; Secure Boot cards too): a copy of it boots
#                           on the Pi 3 or 4 (--board) under its own u-boot.bin
#                           and its own tree, as the VideoCore firmware would
#                           start them; the firmware is the card's (the
#                           version its u-boot.bin names) unless --firmware
#                           names it
#   --zqimage FILE          the image builder, which writes the disk
#   --board rpi3|rpi4|virt  Raspberry Pi 3 B (default) or 4 B under U-Boot,
#                           or QEMU virt under EDK2
#   --firmware NAME         the board's firmware (boot.sh; default its first)
#   --cpu NAME              processor of the virt board (default cortex-a57)
#   --vars FILE             virt: the EDK2 variable store to start from (a
#                           copy of it), e.g. one with Secure Boot keys enrolled
#   --net 1                 virt: boot through the network as a card of
#                           zqimage sdcard --netboot does, with its script:
#                           U-Boot qemu_arm64 (the firmware it takes) fetches
#                           IMAGE by TFTP from QEMU's user-mode network
#                           (rig.sh's rig_netboot_disk)
#   --until TEXT            stop the board once TEXT has appeared
#   --timeout SECONDS       stop the board after this long (default 60; an
#                           hour under --gdb)
#   --gdb 1|wait|bootstrap  start the board halted under the debugger
#                           (docs/debugging.md): 1 attaches gdb-multiarch with
#                           the symbols of the bootstrapper and of --kernel at
#                           the addresses zqsim predicts for the run, stops on
#                           the kernel's entry and shows the hand-over's
#                           registers; bootstrap attaches the same way and
#                           leaves the board halted for a breakpoint on a boot
#                           step; wait only prints how to attach
#   --kernel FILE           the kernel's ELF file, for its symbols
#   --zqsim FILE            the simulator, which predicts the addresses
#   --symbols FILE          the bootstrapper's symbol file (bootstrap.debug)
#
# The bootstrapper's prompts are answered: a key for "-wait" and one at the
# reset prompt after a failed boot, whose watchdog reset then ends the run.
# Whatever ends the run, the last line says what it was: the board reset
# itself, the --until text appeared, or the time limit hit. The disk, the
# console log and the emulator's messages stay in WORKDIR.
#
# Exit status 0 when the board reset itself or the --until text appeared, 124
# when the time limit hit, otherwise the emulator's.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=rig.sh
source "$here/rig.sh"
rig_name=run
if [ $# -lt 2 ]; then
  echo "usage: $0 WORKDIR IMAGE|CARD [--card] [--zqimage FILE] [--board rpi3|rpi4|virt] [--firmware NAME] [--net 1] [--cpu NAME] [--vars FILE] [--until TEXT] [--timeout SECONDS] [--gdb 1|wait|bootstrap] [--kernel FILE] [--zqsim FILE] [--symbols FILE]" >&2
  exit 2
fi
workdir=$1
image=$2
shift 2

zqimage=
card=false
board=rpi3
firmware=
cpu=
vars=
net=
until_text=
timeout_s=
gdb=
kernel=
zqsim=
symbols=
rig_option --zqimage zqimage value
rig_option --card card flag
rig_option --board board value
rig_option --firmware firmware value
rig_option --cpu cpu value
rig_option --vars vars value
rig_option --net net value
rig_option --until until_text value
rig_option --timeout timeout_s value
rig_option --gdb gdb value
rig_option --kernel kernel value
rig_option --zqsim zqsim value
rig_option --symbols symbols value
rig_parse "$@"
case $gdb in
  '') timeout_s=${timeout_s:-60} ;;
  1|wait|bootstrap) timeout_s=${timeout_s:-3600} ;;
  *) echo "run: GDB is 1, wait or bootstrap, not '$gdb'" >&2; exit 2 ;;
esac

machine=$(rig_machine_of_board "$board")
if [ -z "$machine" ]; then
  echo "run: unknown board '$board' ($(jq -r '[.machines[].run_board] | join(", ")' "$rig_catalogue"))" >&2
  exit 2
fi
if [ ! -f "$image" ]; then
  echo "run: no $([ "$card" = true ] && echo card || echo image) '$image'" >&2
  exit 2
fi
if [ "$card" = true ]; then
  if [ "$board" = virt ]; then
    echo "run: a card boots on rpi3 or rpi4, not on virt" >&2
    exit 2
  fi
  case $gdb in
    1|bootstrap)
      echo "run: GDB=$gdb predicts the boot of an image; for a card, GDB=wait" >&2
      exit 2 ;;
  esac
  if ! rig_card_file "$image" u-boot.bin >/dev/null 2>&1; then
    echo "run: '$image' is no card of zqimage sdcard (no u-boot.bin on its first partition)" >&2
    exit 2
  fi
  if [ -z "$firmware" ]; then
    # The card's U-Boot names its version ("U-Boot 2023.01+dfsg-..."); the
    # firmware's name is that version's.
    # grep reads it all: a reader that stopped early would end mtype's write.
    version=$(rig_card_file "$image" u-boot.bin | grep -a -o 'U-Boot 20[0-9][0-9]\.[0-9][0-9]' || true)
    version=${version%%$'\n'*}
    if [ -z "$version" ]; then
      echo "run: the card's u-boot.bin names no U-Boot version (FIRMWARE=NAME names it)" >&2
      exit 2
    fi
    firmware=u-boot-${version#U-Boot }
  fi
elif [ ! -x "$zqimage" ]; then
  echo "run: no image builder '$zqimage' (make image)" >&2
  exit 2
fi
if [ -n "$vars" ] && [ "$board" != virt ]; then
  echo "run: a variable store (VARS) is for the virt board's EDK2 only" >&2
  exit 2
fi
if [ -n "$vars" ] && [ ! -f "$vars" ]; then
  echo "run: no variable store '$vars'" >&2
  exit 2
fi
case $timeout_s in
  ''|*[!0-9]*) echo "run: the time limit '$timeout_s' is not a number of seconds" >&2; exit 2 ;;
esac
# The network boot needs a network card QEMU models, and U-Boot: virt
# under U-Boot qemu_arm64, which is there for it alone.
case $net in
  ''|1) ;;
  *) echo "run: NET is 1, not '$net'" >&2; exit 2 ;;
esac
if [ -n "$net" ]; then
  net_firmware=$(rig_network_firmware "$machine")
  if [ -z "$net_firmware" ]; then
    echo "run: NET=1 boots on BOARD=virt: QEMU models no Raspberry Pi's Ethernet" >&2
    exit 2
  fi
  firmware=${firmware:-$net_firmware}
  if [ "$firmware" != "$net_firmware" ]; then
    echo "run: NET=1 boots through U-Boot qemu_arm64: FIRMWARE=$net_firmware, not '$firmware'" >&2
    exit 2
  fi
fi
rig_firmware_files "$machine"
if [ "$network_boot" = true ] && [ -z "$net" ]; then
  echo "run: $firmware on $board is the network boot's firmware: add NET=1" >&2
  exit 2
fi
# What the run says it boots on.
name=$machine_title
[ -n "$machine_model" ] || name="$name (${cpu:-cortex-a57})"

# The work folder keeps what an earlier run left there (the demo's image).
work=$workdir
log=$work/console
mkdir -p "$work"

# A user's kernel may rightly be silent for long (waiting, spinning): it is
# never taken for a stalled firmware and booted twice.
boot_args=(--show --no-retry --timeout "$timeout_s"
           --key-on "Zq Bootstrapper is waiting for key input to continue..."
           --key-on "Key press reboots...")
[ -n "$cpu" ] && boot_args+=(--cpu "$cpu")
[ -n "$vars" ] && boot_args+=(--vars "$vars")
[ -n "$until_text" ] && boot_args+=(--until "$until_text")

if [ "$card" = true ]; then
  # The run's own copy: what the board writes (U-Boot's variables) stays
  # off the card as written. QEMU starts U-Boot itself: the card's, with the
  # card's copy of the tree a U-Boot that takes one is handed.
  echo "run: booting the card $image on the emulated $name under its $firmware"
  cp --sparse=always "$image" "$work/card.img"
  rig_card_file "$image" u-boot.bin >"$work/u-boot.bin"
  boot_args+=(--u-boot "$work/u-boot.bin")
  if [ -n "$u_boot_dtb" ]; then
    if ! rig_card_file "$image" "$(basename "$u_boot_dtb")" >"$work/board.dtb" 2>/dev/null; then
      echo "run: the card holds no $(basename "$u_boot_dtb") for $firmware on the $name" >&2
      exit 2
    fi
    boot_args+=(--dtb "$work/board.dtb")
  fi
else
  echo "run: booting $image on the emulated $name under $firmware"
fi
[ "$card" = true ] || ! rig_preloads "$image" ||
  echo "run: the image ($(( $(stat -c %s "$image") >> 20 )) MiB) is put into RAM by the emulator; U-Boot reads only its headers from the card"
if [ -n "$gdb" ]; then
  port=$(rig_free_port)
  boot_args+=(--gdb-port "$port")
fi
case $gdb in
  1|bootstrap)
    for piece in "$zqsim" "$symbols" ${kernel:+"$kernel"}; do
      [ -f "$piece" ] || { echo "run: no '$piece' (make image)" >&2; exit 2; }
    done
    mode=kernel
    [ "$gdb" = bootstrap ] && mode=bootstrap
    rig_gdb_session "$mode" "$image" "$port" "$work/session.gdb"
    # In the background the board ignores Ctrl-C, which the debugger
    # takes to interrupt the board through the stub.
    rig_background=true rig_boot "$image" "${boot_args[@]}" >"$work/board.out" 2>&1
    echo "run: the board is halted, its debugger stub on 127.0.0.1:$port; its console goes to $log.log"
    echo "run: gdb-multiarch -x $work/session.gdb (quitting it ends the run)"
    gdb-multiarch -q -x "$work/session.gdb" || true
    kill "$rig_board_pid" 2>/dev/null || true
    wait "$rig_board_pid" || true
    echo "run: the debugger quit, the board is stopped; console log in $log.log"
    exit 0 ;;
  wait)
    # An earlier run's session names its port and addresses: it goes, and
    # this run's takes its place where zqsim predicts the boot.
    rm -f "$work/session.gdb" "$work/session.gdb.zqsim" "$work/session.gdb.zqsim.log"
    echo "run: the board is halted; attach a debugger to 127.0.0.1:$port, e.g."
    echo "run:   gdb-multiarch -ex 'target remote 127.0.0.1:$port'"
    if [ "$card" = false ] && [ -f "$zqsim" ] && [ -f "$symbols" ] &&
       (rig_gdb_session bootstrap "$image" "$port" "$work/session.gdb") 2>/dev/null; then
      echo "run: or, with the symbols where this boot puts them: gdb-multiarch -x $work/session.gdb"
    fi ;;
esac
echo "------------------------------------------------------------------------"
if [ "$card" = true ]; then
  rig_boot_disk "$work/card.img" "${boot_args[@]}"
elif [ -n "$net" ]; then
  rm -rf "$work/tftp"
  mkdir -p "$work/tftp"
  cp "$image" "$work/tftp/$rig_netboot_name"
  echo "run: U-Boot fetches the image by TFTP as $rig_netboot_name (in $work/tftp); the card holds it too"
  rig_netboot_disk "$image" "$work/disk.img"
  rig_boot_disk "$work/disk.img" --tftp "$work/tftp" "${boot_args[@]}"
else
  rig_boot "$image" "${boot_args[@]}"
fi
echo "------------------------------------------------------------------------"
reason=$(cat "$log.end" 2>/dev/null || true)
case $reason in
  reset)        echo "run: ended: the board reset itself; log in $log.log" ;;
  until)        echo "run: ended: '$until_text' appeared, the board was stopped; log in $log.log" ;;
  "time limit") echo "run: ended: the time limit of $timeout_s s hit, the board was stopped (TIMEOUT=SECONDS sets it); log in $log.log" ;;
  *)            echo "run: ended: the emulator failed with status $status; its messages are in $log.err" ;;
esac
exit "$status"
