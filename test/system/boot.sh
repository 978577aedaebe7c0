#!/usr/bin/env bash
# boot.sh [options]: boots a disk made by make-sd.sh on an emulated machine
# under real UEFI firmware and records its console.
#
#   --machine raspi3b|virt  Raspberry Pi 3 B under U-Boot (default), or QEMU
#                           virt under EDK2
#   --cpu NAME              processor of the virt machine (default cortex-a57)
#   --vars FILE             the variable store EDK2 on virt starts from (a
#                           copy of it; default its blank one). Debian's
#                           AAVMF_VARS.snakeoil.fd enrols its test key and
#                           enforces Secure Boot
#   --disk FILE             the disk image (required)
#   --log BASE              BASE.raw receives the console as it came, BASE.log
#                           the same without escape sequences and carriage
#                           returns (required)
#   --timeout SECONDS       hard limit for the whole run, whole seconds
#                           (default 30)
#   --key-after TEXT        once TEXT has appeared, send one key ("k"); repeatable:
#                           each text is looked for after the previous one
#   --until TEXT            once every key is sent and TEXT has appeared, stop
#                           the machine (for runs that end by spinning)
#   --show                  copy the cleaned console to stdout while it runs
#   --no-retry              do not boot once more after a firmware stall (see
#                           the end of this script; set by the retry itself)
#
# Exit status: the emulator's own (0 when the board reset itself, because of
# -no-reboot), 0 when stopped by --until, 124 when the time limit hit.
set -euo pipefail
export LC_ALL=C

machine=raspi3b
cpu=cortex-a57
vars=/usr/share/AAVMF/AAVMF_VARS.fd
disk=
log=
timeout_s=30
keys_after=()
until_text=
show=false
retry=true
args=("$@")

while [ $# -gt 0 ]; do
  case $1 in
    --machine)   machine=$2; shift 2 ;;
    --cpu)       cpu=$2; shift 2 ;;
    --vars)      vars=$2; shift 2 ;;
    --disk)      disk=$2; shift 2 ;;
    --log)       log=$2; shift 2 ;;
    --timeout)   timeout_s=$2; shift 2 ;;
    --key-after) keys_after+=("$2"); shift 2 ;;
    --until)     until_text=$2; shift 2 ;;
    --show)      show=true; shift ;;
    --no-retry)  retry=false; shift ;;
    *) echo "boot.sh: unknown argument '$1'" >&2; exit 2 ;;
  esac
done
if [ -z "$disk" ] || [ -z "$log" ]; then
  echo "boot.sh: --disk and --log are required" >&2
  exit 2
fi

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=strip.sh
source "$here/strip.sh"

raw=$log.raw
clean=$log.log
work=$(mktemp -d)
qemu_pid=
cleanup() {
  if [ -n "$qemu_pid" ]; then kill "$qemu_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

case $machine in
  raspi3b)
    # Serial 1 is the mini UART: U-Boot's console (so the UEFI console) and
    # the board's own port at once.
    qemu=(qemu-system-aarch64 -M raspi3b -kernel /usr/lib/u-boot/rpi_3/u-boot.bin
          -drive "if=sd,format=raw,file=$disk"
          -serial null -serial stdio) ;;
  virt)
    cp "$vars" "$work/vars.fd"
    qemu=(qemu-system-aarch64 -M virt -cpu "$cpu" -m 1024 -nodefaults
          -drive if=pflash,format=raw,readonly=on,file=/usr/share/AAVMF/AAVMF_CODE.fd
          -drive "if=pflash,format=raw,file=$work/vars.fd"
          -drive "if=none,id=disk,format=raw,file=$disk" -device virtio-blk-pci,drive=disk
          -serial stdio) ;;
  *) echo "boot.sh: unknown machine '$machine'" >&2; exit 2 ;;
esac
qemu+=(-display none -monitor none -no-reboot)

# The console's input is a FIFO held open here for writing, so the emulator
# never sees the end of its input and keys can be sent at any moment.
mkfifo "$work/keys"
exec 3<>"$work/keys"
: >"$raw"
"${qemu[@]}" <"$work/keys" >"$raw" 2>"$log.err" &
qemu_pid=$!

# found TEXT: true when TEXT occurs in the cleaned log after the part already
# matched; moves the matched part past it.
matched=0
found() {
  local hit
  hit=$(tail -c +$(( matched + 1 )) "$clean" | grep -aboF -m1 -- "$1" | head -n1) || return 1
  matched=$(( matched + ${hit%%:*} + ${#1} ))
}

shown=0
# Lines are shown once complete, so a half-received escape sequence is never
# printed; "all" shows the rest at the end.
show_new_lines() {
  $show || return 0
  local complete
  complete=$(stat -c %s "$clean")
  if [ "${1-}" != all ] && [ "$complete" -gt 0 ] && [ -n "$(tail -c1 "$clean")" ]; then
    complete=$(( complete - $(tail -n1 "$clean" | wc -c) ))
  fi
  if [ "$complete" -gt "$shown" ]; then
    tail -c +$(( shown + 1 )) "$clean" | head -c $(( complete - shown ))
    shown=$complete
  fi
}

now_us() { echo $(( ${EPOCHREALTIME/./} )); }
deadline=$(( $(now_us) + timeout_s * 1000000 ))
next_key=0
status=
while kill -0 "$qemu_pid" 2>/dev/null; do
  strip_console <"$raw" >"$clean"
  show_new_lines
  while [ "$next_key" -lt ${#keys_after[@]} ] && found "${keys_after[$next_key]}"; do
    printf k >&3
    next_key=$(( next_key + 1 ))
  done
  if [ -n "$until_text" ] && [ "$next_key" -eq ${#keys_after[@]} ] && found "$until_text"; then
    kill "$qemu_pid"
    wait "$qemu_pid" || true
    status=0
    break
  fi
  if [ "$(now_us)" -ge "$deadline" ]; then
    echo "boot.sh: no end after $timeout_s s, stopping the machine" >>"$log.err"
    kill "$qemu_pid"
    wait "$qemu_pid" || true
    status=124
    break
  fi
  sleep 0.05
done
if [ -z "$status" ]; then
  status=0
  wait "$qemu_pid" || status=$?
fi
qemu_pid=
strip_console <"$raw" >"$clean"
show_new_lines all

# EDK2 on the emulated virt machine has been seen, rarely and only with many
# emulators starting at once, to stall right after its banner, before it
# loads any image. That is the emulated firmware, not the image: such a run
# boots once more, and says so.
if $retry && [ "$machine" = virt ] && [ "$status" -eq 124 ] && [ "$(grep -c . "$clean")" -le 1 ]; then
  echo "boot.sh: the firmware stalled before loading the image; booting once more" >&2
  cleanup
  trap - EXIT
  exec bash "$0" "${args[@]}" --no-retry
fi
exit "$status"
