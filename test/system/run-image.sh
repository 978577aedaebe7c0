#!/usr/bin/env bash
# run-image.sh WORKDIR IMAGE [options]: boots a packed image on an emulated
# board under its real UEFI firmware and shows the board's console; what
# `make run` does.
#
#   --board rpi3|rpi4|virt  Raspberry Pi 3 B (default) or 4 B under U-Boot,
#                           or QEMU virt under EDK2
#   --cpu NAME              processor of the virt board (default cortex-a57)
#   --until TEXT            stop the board once TEXT has appeared
#   --timeout SECONDS       stop the board after this long (default 60)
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
if [ $# -lt 2 ]; then
  echo "usage: $0 WORKDIR IMAGE [--board rpi3|rpi4|virt] [--cpu NAME] [--until TEXT] [--timeout SECONDS]" >&2
  exit 2
fi
work=$1
image=$2
shift 2

board=rpi3
cpu=
until_text=
timeout_s=60
while [ $# -gt 0 ]; do
  case $1 in
    --board)   board=$2; shift 2 ;;
    --cpu)     cpu=$2; shift 2 ;;
    --until)   until_text=$2; shift 2 ;;
    --timeout) timeout_s=$2; shift 2 ;;
    *) echo "run: unknown argument '$1'" >&2; exit 2 ;;
  esac
done

case $board in
  rpi3) machine=raspi3b name="Raspberry Pi 3 B under U-Boot" ;;
  rpi4) machine=raspi4b name="Raspberry Pi 4 B under U-Boot" ;;
  virt) machine=virt name="QEMU virt (${cpu:-cortex-a57}) under EDK2" ;;
  *) echo "run: unknown board '$board' (rpi3, rpi4 or virt)" >&2; exit 2 ;;
esac
if [ ! -f "$image" ]; then
  echo "run: no image '$image'" >&2
  exit 2
fi
case $timeout_s in
  ''|*[!0-9]*) echo "run: the time limit '$timeout_s' is not a number of seconds" >&2; exit 2 ;;
esac

mkdir -p "$work"
log=$work/console

# QEMU's SD card is slow (see make-sd.sh): the emulator itself puts a large
# image into the Raspberry Pi's RAM, and U-Boot reads only its headers.
boot_args=(--machine "$machine")
[ -n "$cpu" ] && boot_args+=(--cpu "$cpu")
until_args=()
[ -n "$until_text" ] && until_args=(--until "$until_text")
sd_args=()
size_mib=$(( $(stat -c %s "$image") >> 20 ))
if [ "$machine" != virt ] && [ "$size_mib" -ge 16 ]; then
  sd_args=(--preloaded)
  boot_args+=(--preload "$image")
fi
bash "$here/make-sd.sh" "$work/disk.img" "$image" "${sd_args[@]}"

echo "run: booting $image on the emulated $name"
[ ${#sd_args[@]} -eq 0 ] ||
  echo "run: the image ($size_mib MiB) is put into RAM by the emulator; U-Boot reads only its headers from the card"
echo "------------------------------------------------------------------------"
status=0
bash "$here/boot.sh" "${boot_args[@]}" --disk "$work/disk.img" --log "$log" --show \
  --timeout "$timeout_s" \
  --key-on "Zq Bootstrapper is waiting for key input to continue..." \
  --key-on "Key press reboots..." "${until_args[@]}" || status=$?
echo "------------------------------------------------------------------------"
reason=$(cat "$log.end" 2>/dev/null || true)
case $reason in
  reset)        echo "run: ended: the board reset itself; log in $log.log" ;;
  until)        echo "run: ended: '$until_text' appeared, the board was stopped; log in $log.log" ;;
  "time limit") echo "run: ended: the time limit of $timeout_s s hit, the board was stopped (TIMEOUT=SECONDS sets it); log in $log.log" ;;
  *)            echo "run: ended: the emulator failed with status $status; its messages are in $log.err" ;;
esac
exit "$status"
