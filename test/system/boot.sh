#!/usr/bin/env bash
# boot.sh [options]: boots a disk (rig.sh's rig_disk, or a card of zqimage
# sdcard) on an emulated machine under real UEFI firmware and records its
# console.
#
#   --machine raspi3b|raspi4b|virt
#                           an emulated machine of the board catalogue:
#                           Raspberry Pi 3 B under U-Boot (default), Raspberry
#                           Pi 4 B under U-Boot, or QEMU virt under EDK2
#   --firmware NAME         the firmware the machine starts (rig.sh's
#                           rig_firmware_files; default the machine's own)
#   --cpu NAME              processor of the virt machine (default cortex-a57)
#   --vars FILE             the variable store EDK2 on virt starts from (a
#                           copy of it; default the firmware's blank one).
#                           Debian's AAVMF_VARS.snakeoil.fd enrols its test
#                           key and enforces Secure Boot
#   --secure-boot           EDK2's build that can enforce Secure Boot (the
#                           same as the plain one in Debian 12)
#   --u-boot FILE           raspi3b and raspi4b: the U-Boot build QEMU starts
#                           instead of the firmware's, as a card's own
#                           u-boot.bin (zqimage sdcard --secure-boot builds
#                           the owner's keys into it)
#   --dtb FILE              the board's device tree, for a U-Boot that takes
#                           the tree the firmware hands it (default the
#                           firmware's, rig_firmware_files)
#   --disk FILE             the disk image (required); on raspi3b and
#                           raspi4b padded to a power of two in place
#   --usb-stick FILE        raspi3b: a USB stick holding the disk image FILE
#   --tftp DIR              virt under U-Boot: a network card on QEMU's
#                           user-mode network, whose DHCP answers the board
#                           and whose TFTP serves DIR; restricted, so the
#                           board reaches nothing beyond them
#   --preload FILE          raspi3b and raspi4b: put FILE (the packed image)
#                           into RAM at 0x08200000 before the board starts,
#                           for a disk whose U-Boot reads only the image's
#                           headers (see rig_disk: QEMU's SD card is slow)
#   --gdb-port PORT         start the machine halted, with the emulator's
#                           debugger stub listening on 127.0.0.1:PORT (only
#                           the local machine can attach)
#   --log BASE              BASE.raw receives the console as it came, BASE.log
#                           the same without escape sequences and carriage
#                           returns, BASE.err the emulator's messages and this
#                           script's, BASE.end why the run ended, and
#                           BASE.stalled the console of a run that stalled
#                           and was booted once more (required)
#   --timeout SECONDS       hard limit for the whole run, whole seconds
#                           (default 30)
#   --key-after TEXT        once TEXT has appeared, send one key ("k"); repeatable:
#                           each text is looked for after the previous one
#   --key-on TEXT           send one key ("k") each time TEXT appears anew,
#                           in any order with the other texts; repeatable (for
#                           prompts a run may or may not show)
#   --keys TEXT             what --key-after and --key-on send instead of "k"
#                           (a command line typed on the console)
#   --until TEXT            once every --key-after key is sent and TEXT has
#                           appeared, stop the machine (for runs that end by
#                           spinning)
#   --show                  copy the cleaned console to stdout while it runs
#   --stall-after SECONDS   a machine that has shown something and then
#                           nothing for this long has stalled (default 10;
#                           see the end of this script)
#   --no-retry              do not boot once more after a stall (set by the
#                           retry itself, and by runs that may rightly be
#                           silent that long)
#
# Exit status: the emulator's own (0 when the board reset itself, because of
# -no-reboot), 0 when stopped by --until, 124 when the time limit hit. BASE.end
# holds one line saying which: "reset", "until", "time limit" or
# "emulator status N".
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=rig.sh
source "$here/rig.sh"
# shellcheck source=strip.sh
source "$here/strip.sh"

machine=raspi3b
firmware=
cpu=cortex-a57
vars=
secure_boot=false
u_boot_file=
dtb=
disk=
usb_stick=
tftp=
preload=
gdb_port=
log=
timeout_s=30
keys_after=()
keys_on=()
keys_text=k
until_text=
show=false
stall_s=10
no_retry=false
args=("$@")

rig_option --machine machine value
rig_option --firmware firmware value
rig_option --cpu cpu value
rig_option --vars vars value
rig_option --secure-boot secure_boot flag
rig_option --u-boot u_boot_file value
rig_option --dtb dtb value
rig_option --disk disk value
rig_option --usb-stick usb_stick value
rig_option --tftp tftp value
rig_option --preload preload value
rig_option --gdb-port gdb_port value
rig_option --log log value
rig_option --timeout timeout_s value
rig_option --key-after keys_after list
rig_option --key-on keys_on list
rig_option --keys keys_text value
rig_option --until until_text value
rig_option --show show flag
rig_option --stall-after stall_s value
rig_option --no-retry no_retry flag
rig_parse "$@"
if [ -z "$disk" ] || [ -z "$log" ]; then
  echo "boot.sh: --disk and --log are required" >&2
  exit 2
fi
rig_firmware_files "$machine"

raw=$log.raw
clean=$log.log
end=$log.end
work=$(mktemp -d)
qemu_pid=
cleanup() {
  if [ -n "$qemu_pid" ]; then kill "$qemu_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

if [ -n "$tftp" ] && [ "$network_boot" != true ]; then
  echo "boot.sh: --tftp is for virt under U-Boot (QEMU models no Raspberry Pi's Ethernet)" >&2
  exit 2
fi
# A machine with a model of the catalogue is a Raspberry Pi; virt starts
# U-Boot or EDK2 as its firmware.
case ${machine_model:+pi}/${u_boot:+u-boot} in
  pi/*)
    # Serial 1 is the mini UART: U-Boot's console (so the UEFI console) and
    # the board's own port at once. A U-Boot build without a tree of its own
    # takes the one the (here: emulated) firmware hands it.
    qemu=(qemu-system-aarch64 -M "$machine" -kernel "${u_boot_file:-$u_boot}")
    dtb=${dtb:-$u_boot_dtb}
    if [ -n "$dtb" ]; then
      if [ ! -f "$dtb" ]; then
        echo "boot.sh: no device tree '$dtb'" >&2
        exit 2
      fi
      qemu+=(-dtb "$dtb")
    fi
    # QEMU's SD card must be a power of two in size, which zqimage's disks
    # are not (they are as large as their files need): the disk is padded
    # in place, sparsely, its partition left as it is.
    disk_size=$(stat -c %s "$disk")
    sd_size=1
    while [ "$sd_size" -lt "$disk_size" ]; do sd_size=$(( sd_size * 2 )); done
    truncate -s "$sd_size" "$disk"
    qemu+=(-drive "if=sd,format=raw,file=$disk" -serial null -serial stdio)
    if [ -n "$usb_stick" ]; then
      if [ "$machine_usb" != true ]; then
        echo "boot.sh: --usb-stick is for raspi3b (QEMU's raspi4b has no USB)" >&2
        exit 2
      fi
      # shellcheck disable=SC2054 # the commas are within QEMU's option values
      qemu+=(-drive "if=none,id=stick,format=raw,file=$usb_stick" -device usb-storage,drive=stick)
    fi ;;
  /u-boot)
    # U-Boot qemu_arm64 as the board's firmware; its standard boot scans the
    # virtio disk for a boot script.
    # shellcheck disable=SC2054 # the commas are within QEMU's option values
    qemu=(qemu-system-aarch64 -M virt -cpu "$cpu" -m 2048 -nodefaults -bios "$u_boot"
          -drive "if=none,id=disk,format=raw,file=$disk" -device virtio-blk-pci,drive=disk
          -serial stdio)
    if [ -n "$tftp" ]; then
      # A comma in an option's value is written twice.
      qemu+=(-netdev "user,id=net,restrict=on,tftp=${tftp//,/,,}"
             -device "virtio-net-device,netdev=net,mac=$rig_netboot_mac")
    fi ;;
  *)
    # "-boot menu=on,splash-time=0" sets EDK2's boot timeout to 0: without
    # it EDK2 sits idle for 5 s before it connects its console and boots.
    code=$edk2_code
    $secure_boot && code=$edk2_secure_code
    cp --sparse=always "${vars:-$edk2_vars}" "$work/vars.fd"
    # shellcheck disable=SC2054 # the commas are within QEMU's option values
    qemu=(qemu-system-aarch64 -M virt -cpu "$cpu" -m 2048 -nodefaults
          -drive "if=pflash,format=raw,readonly=on,file=$code"
          -drive "if=pflash,format=raw,file=$work/vars.fd"
          -drive "if=none,id=disk,format=raw,file=$disk" -device virtio-blk-pci,drive=disk
          -boot menu=on,splash-time=0
          -serial stdio) ;;
esac
if [ -n "$preload" ]; then
  if [ -z "$machine_model" ]; then
    echo "boot.sh: --preload is for the Raspberry Pi machines (EDK2 reads its disk fast)" >&2
    exit 2
  fi
  # rig_disk's load address.
  qemu+=(-device "loader,file=$preload,addr=0x08200000,force-raw=on")
fi
if [ -n "$gdb_port" ]; then
  case $gdb_port in
    ''|*[!0-9]*) echo "boot.sh: the debugger port '$gdb_port' is not a number" >&2; exit 2 ;;
  esac
  qemu+=(-gdb "tcp:127.0.0.1:$gdb_port" -S)
fi
qemu+=(-display none -monitor none -no-reboot)

# The console's input is a FIFO held open here for writing, so the emulator
# never sees the end of its input and keys can be sent at any moment.
mkfifo "$work/keys"
exec 3<>"$work/keys"
: >"$raw"
: >"$end"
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

# The --key-on texts: how many times each has been answered.
answered=()
for i in "${!keys_on[@]}"; do answered[i]=0; done
answer_prompts() {
  local i n
  for i in "${!keys_on[@]}"; do
    n=$( { grep -aoF -- "${keys_on[$i]}" "$clean" || true; } | wc -l)
    while [ "${answered[$i]}" -lt "$n" ]; do
      printf %s "$keys_text" >&3
      answered[i]=$(( answered[i] + 1 ))
    done
  done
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

# A stall: the machine has shown something, and nothing more has come for
# stall_s seconds, whatever it showed.
now_us() { echo $(( ${EPOCHREALTIME/./} )); }
started=$(now_us)
deadline=$(( started + timeout_s * 1000000 ))
raw_size=0
last_output=$started
stalled() {
  local size
  size=$(stat -c %s "$raw")
  if [ "$size" -ne "$raw_size" ]; then
    raw_size=$size
    last_output=$(now_us)
    return 1
  fi
  [ "$raw_size" -gt 0 ] && [ $(( $(now_us) - last_output )) -ge $(( stall_s * 1000000 )) ]
}

stop_machine() {
  kill "$qemu_pid"
  wait "$qemu_pid" || true
}

next_key=0
status=
reason=
while kill -0 "$qemu_pid" 2>/dev/null; do
  strip_console <"$raw" >"$clean"
  show_new_lines
  while [ "$next_key" -lt ${#keys_after[@]} ] && found "${keys_after[$next_key]}"; do
    printf %s "$keys_text" >&3
    next_key=$(( next_key + 1 ))
  done
  [ ${#keys_on[@]} -eq 0 ] || answer_prompts
  if [ -n "$until_text" ] && [ "$next_key" -eq ${#keys_after[@]} ] && found "$until_text"; then
    stop_machine
    status=0 reason=until
    break
  fi
  if ! $no_retry && stalled; then
    stop_machine
    status=124 reason=stall
    break
  fi
  if [ "$(now_us)" -ge "$deadline" ]; then
    echo "boot.sh: no end after $timeout_s s, stopping the machine" >>"$log.err"
    stop_machine
    status=124 reason="time limit"
    break
  fi
  sleep 0.05
done
if [ -z "$status" ]; then
  status=0
  wait "$qemu_pid" || status=$?
  if [ "$status" -eq 0 ]; then reason=reset; else reason="emulator status $status"; fi
fi
qemu_pid=
strip_console <"$raw" >"$clean"
show_new_lines all

# EDK2 on the emulated virt machine has been seen, rarely and only with many
# emulators starting at once, to stall right after its banner, before it
# loads any image. That is the emulated firmware, not the image: such a run
# boots once more at once, and says so (on stderr, which is the test's
# output, and in BASE.stalled, with what the stalled run showed). The
# decision goes by the time since the last output alone, not by what the
# console holds, which differs from firmware to firmware; a run whose kernel
# may rightly be silent longer gives a longer --stall-after, or --no-retry.
if [ "$reason" = stall ]; then
  took=$(( ($(now_us) - started) / 1000000 ))
  message="boot.sh: the firmware stalled: its banner, then no output for $stall_s s ($took s after the start); booting once more"
  echo "$message" >&2
  { echo "$message"; echo "---- the stalled run's console ----"; cat "$clean"; } >"$log.stalled"
  cleanup
  trap - EXIT
  exec bash "$0" "${args[@]}" --no-retry
fi
echo "$reason" >"$end"
exit "$status"
