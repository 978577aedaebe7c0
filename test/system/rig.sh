# shellcheck shell=bash
# shellcheck disable=SC2034,SC2154 # the scripts that source this read what it sets and set what it reads (rig_input_options, printf -v)
# What the emulated boots share, sourced by boot.sh, by make run's
# run-image.sh and by every driver (run-test.sh, handover.sh, sdcard-boot.sh,
# secure-boot-card.sh, netboot.sh, gdb-test.sh, make-run-test.sh,
# stall-test.sh). The emulated machines and their firmware are the board
# catalogue's rows (hostlib/boards.json, machines):
#
#   rig_driver WORKDIR ARGS...      a driver's start: its work folder, the
#                                   inputs' options, the rest in rig_args
#   rig_input_options               the options of the inputs every test takes
#   rig_option NAME VARIABLE KIND   an option of the script's command line
#   rig_parse ARGS...               reads the command line by those options
#   rig_require_built HINT FILE...  stops when an input has not been built
#   rig_jq ARGS... FILTER           jq over the board catalogue
#   rig_machine_of_board BOARD      the machine of make run's BOARD=
#   rig_network_firmware MACHINE    a machine's firmware for the network boot
#   rig_firmware_files MACHINE      the machine's and its firmware's facts
#   rig_start WORKDIR               an empty work folder for one run
#   rig_disk IMAGE DISK             the disk the rig boots a packed image from
#   rig_card_file CARD PATH         a file of a card's partition to stdout
#   rig_boot IMAGE BOOT-ARGS...     that disk booted by boot.sh
#   rig_fail, rig_finish            the verdict, with the log when it failed
#   rig_free_port                   a free local port for the debugger stub
#   rig_gdb_session MODE IMAGE PORT SCRIPT
#                                   the debugger's commands for a halted run
#
# A driver begins with rig_driver and names its options with rig_option
# before rig_parse; the options every driver takes alike set the same
# variables everywhere: --machine (machine), --firmware (firmware),
# --bootstrap, --zqimage, --payloads, --check, --zqsim, --symbols. The
# functions below use these and work and log, which rig_start sets.

export LC_ALL=C
rig_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# How the script's messages begin; a driver may say it shorter.
rig_name=$(basename "$0")

# ---- options ------------------------------------------------------------------

declare -A rig_option_variable=() rig_option_kind=()

# rig_option NAME VARIABLE KIND: NAME sets VARIABLE. KIND is "value" (the
# next argument), "flag" (true), "list" (the next argument added to the
# array) or "pass" (NAME and the next argument added to the array, for a
# script this one calls).
rig_option() {
  rig_option_variable[$1]=$2
  rig_option_kind[$1]=$3
}

rig_parse() {
  local name variable kind
  while [ $# -gt 0 ]; do
    name=$1
    kind=${rig_option_kind[$name]-}
    variable=${rig_option_variable[$name]-}
    if [ -z "$kind" ]; then
      echo "$rig_name: unknown argument '$name'" >&2
      exit 2
    fi
    if [ "$kind" = flag ]; then
      printf -v "$variable" true
      shift
      continue
    fi
    if [ $# -lt 2 ]; then
      echo "$rig_name: $name needs a value" >&2
      exit 2
    fi
    case $kind in
      value) printf -v "$variable" %s "$2" ;;
      list) eval "$variable+=(\"\$2\")" ;;
      pass) eval "$variable+=(\"\$1\" \"\$2\")" ;;
    esac
    shift 2
  done
}

# rig_input_options: --bootstrap FILE (the bare image), --zqimage FILE (the
# image builder), --payloads DIR (the test payloads), --check FILE (the
# hand-over comparison, handover_check), --zqsim FILE (the simulator),
# --symbols FILE (the bootstrapper's symbol file) and --firmware NAME, in
# the variables of their names; empty until given.
rig_input_options() {
  local name
  for name in bootstrap zqimage payloads check zqsim symbols firmware; do
    printf -v "$name" %s ""
    rig_option "--$name" "$name" value
  done
}

# rig_driver WORKDIR ARGS...: how every driver begins: its work folder in
# workdir, the options every driver takes alike (rig_input_options), and the
# rest of its command line in rig_args, which it reads with rig_parse
# "${rig_args[@]}" once it has named its own options.
rig_driver() {
  if [ $# -lt 1 ]; then
    echo "usage: $rig_name WORKDIR [options]" >&2
    exit 2
  fi
  workdir=$1
  shift
  rig_args=("$@")
  rig_input_options
}

# ---- inputs ---------------------------------------------------------------------

# The board catalogue (hostlib/boards.json), read with jq: its machines
# are the rig's emulated boards, each with its model and its firmwares.
rig_catalogue=$rig_dir/../../hostlib/boards.json

# rig_jq ARGS... FILTER: the filter over the catalogue, with the machine and
# the firmware of the run as $machine and $firmware; fails (jq -e) on null.
rig_jq() {
  jq -er --arg machine "${machine-}" --arg firmware "${firmware-}" "$@" "$rig_catalogue"
}

# rig_model MACHINE: the catalogue's facts of the model whose card MACHINE
# boots (its own, or for virt the card_model's), read with jq:
#   model_family      rpi3 or rpi4: the board of its cards
#   model_boot_files  what a card for it holds for the boot ROM
rig_model() {
  local model
  model=$(machine=$1 rig_jq '.machines[$machine] | .model // .card_model')
  model_family=$(rig_jq --arg model "$model" '.models[] | select(.name == $model) | .family')
  model_boot_files=$(rig_jq --arg family "$model_family" '.families[$family].boot_files | join(" ")')
}

# rig_require_built HINT FILE...: every FILE must have been built (HINT says
# how, e.g. "make image payloads"); one that is not fails the test, so that
# no run passes without booting anything.
rig_require_built() {
  local hint=$1 piece
  shift
  for piece in "$@"; do
    if [ -z "$piece" ] || [ ! -f "$piece" ]; then
      echo "$rig_name: '$piece' is not built ($hint)" >&2
      exit 1
    fi
  done
}

# The firmware a machine starts, by name (as `make run FIRMWARE=`, `zqsim
# --firmware` and `zqimage sdcard --firmware` name them): the catalogue's
# machines[MACHINE].firmwares, each a row with the files QEMU starts; the
# machine's default_firmware is its default. The files of Debian 13 are
# unpacked by scripts/setup.sh into the folder ZQ_DEPS_DIR names (the build
# sets it; by hand, the tree's build/deps): a row's file not beginning with
# / lies there. rig_firmware_files MACHINE sets firmware to that default
# when it is empty, and the firmware's files (empty where the row has none):
#   u_boot            the U-Boot build QEMU starts on a Raspberry Pi (on
#                     virt: as its firmware, -bios)
#   u_boot_dtb        the tree it is handed (-dtb) as the VideoCore firmware
#                     of a card for it would, for a build that takes the
#                     board's tree from the firmware: the tree of the same
#                     Debian release's kernel
#   edk2_code, edk2_vars
#                     EDK2's code and blank variable store on virt
#   edk2_secure_code  EDK2's code that can enforce Secure Boot (Debian 13
#                     builds it apart)
#   edk2_test_vars, edk2_test_key, edk2_test_cert
#                     a variable store that enrols Debian's test key and
#                     enforces Secure Boot, the key (pass phrase in
#                     test/signing-key.sh) and its certificate
#   network_boot      true for the network boot's firmware (virt's U-Boot
#                     qemu_arm64, rig_netboot_disk), else false
#   machine_model     the machine's model in the catalogue (qemu-raspi3b),
#                     which zqsim and handover_check boot for it; empty for
#                     virt, which no simulated board follows
#   machine_title     what the machine is called ("Raspberry Pi 3 B")
#   machine_usb       true when QEMU gives it USB (a stick), else false
# rig_row_file ROW KEY DEPS: the file KEY (a jq path: .u_boot, .edk2.code)
# of the firmware's ROW, a path under DEPS unless it begins with /; empty
# when the row has none.
rig_row_file() {
  local f
  f=$(jq -r "$2 // empty" <<<"$1")
  case $f in
    '' | /*) echo "$f" ;;
    *) echo "$3/$f" ;;
  esac
}

# rig_network_firmware MACHINE: the machine's firmware for the network boot
# (the row with network_boot), by name; empty for none.
rig_network_firmware() {
  jq -r --arg machine "$1" \
    '.machines[$machine].firmwares | to_entries[] | select(.value.network_boot) | .key' "$rig_catalogue"
}

# rig_machine_of_board BOARD: the machine make run's BOARD= names (the
# catalogue's run_board: rpi3, rpi4, virt); empty for none.
rig_machine_of_board() {
  jq -r --arg board "$1" '.machines | to_entries[] | select(.value.run_board == $board) | .key' \
    "$rig_catalogue"
}

rig_firmware_files() {
  local machine=$1 deps row
  deps=${ZQ_DEPS_DIR:-$(cd "$rig_dir/../.." && pwd)/build/deps}
  if ! rig_jq '.machines[$machine]' >/dev/null; then
    echo "$rig_name: unknown machine '$machine' ($(rig_jq '.machines | keys | join(", ")'))" >&2
    exit 2
  fi
  [ -n "${firmware-}" ] || firmware=$(rig_jq '.machines[$machine].default_firmware')
  if ! row=$(rig_jq -c '.machines[$machine].firmwares[$firmware]'); then
    echo "$rig_name: no firmware '$firmware' for the machine '$machine'" \
         "($(rig_jq '[.machines | to_entries[] | "\(.key): \(.value.firmwares | keys | join(", "))"] | join("; ")'))" >&2
    exit 2
  fi
  u_boot=$(rig_row_file "$row" .u_boot "$deps")
  u_boot_dtb=$(rig_row_file "$row" .tree "$deps")
  edk2_code=$(rig_row_file "$row" .edk2.code "$deps")
  edk2_secure_code=$(rig_row_file "$row" .edk2.secure_code "$deps")
  edk2_vars=$(rig_row_file "$row" .edk2.vars "$deps")
  edk2_test_vars=$(rig_row_file "$row" .edk2.test_vars "$deps")
  edk2_test_key=$(rig_row_file "$row" .edk2.test_key "$deps")
  edk2_test_cert=$(rig_row_file "$row" .edk2.test_cert "$deps")
  network_boot=$(jq -r '.network_boot // false' <<<"$row")
  machine_model=$(rig_jq '.machines[$machine].model // empty' || true)
  machine_title=$(rig_jq '.machines[$machine].title')
  machine_usb=$(jq -r --arg machine "$machine" '.machines[$machine].usb // false' "$rig_catalogue")
  local f
  for f in "$u_boot" "$u_boot_dtb" "$edk2_code" "$edk2_secure_code" "$edk2_vars"; do
    if [ -n "$f" ] && [ ! -f "$f" ]; then
      echo "$rig_name: firmware $firmware: no '$f' (make setup puts it there)" >&2
      exit 2
    fi
  done
}

# rig_big_module FILE MIB: a data module of MIB MiB (a number, no period),
# every byte of it telling where it lies.
rig_big_module() {
  { seq 1 $(( $2 << 18 )) || true; } | head -c "$2M" >"$1"
}

# ---- the run ------------------------------------------------------------------

# rig_start WORKDIR: the run's folder, emptied; log is the base of the
# console logs in it (boot.sh --log).
rig_start() {
  work=$1
  log=$work/console
  rm -rf "$work"
  mkdir -p "$work"
}

# Whether IMAGE is large: 16 MiB or more.
rig_large() { [ "$(stat -c %s "$1")" -ge $(( 16 << 20 )) ]; }

# Whether the emulator puts IMAGE into the machine's RAM itself: QEMU's SD
# card reads only 1 to 2 MiB/s (it asks the block layer whether a medium is
# inserted once a byte), so on the Raspberry Pis a large image would take
# long to load; U-Boot then reads only its first 64 KiB.
rig_preloads() { [ "$machine" != virt ] && rig_large "$1"; }

# rig_disk IMAGE DISK: the disk the rig boots IMAGE from, written by zqimage
# sdcard: an MBR with one bootable FAT32 partition holding the image as
# EFI/BOOT/BOOTAA64.EFI and, as the card's own boot files, a uboot.env. The
# same disk serves both firmwares: as the SD card of the emulated Raspberry
# Pis, whose U-Boot (started by QEMU itself) reads uboot.env and starts the
# image at once, and as the virtio disk under EDK2, which boots
# EFI/BOOT/BOOTAA64.EFI as removable media and never looks at uboot.env.
#
# The saved environment replaces U-Boot's whole default one: no countdown,
# no device scan, the console on the serial port, and a boot command with
# literal addresses (the default variables are gone). 0x08200000 (boot.sh's
# preload address too) keeps the image clear of the device tree the Pi 3's
# U-Boot keeps near its own load address (about 0xf3830) and of the tree the
# Pi 4's firmware hands over at 0x08000000, and leaves below U-Boot's own
# memory (from about 0x3ab00000) room for the image and the copy bootefi
# loads from it: images up to about 400 MiB. For an image the emulator
# preloads U-Boot reads only the first 64 KiB, over the same bytes: it needs
# the read to know the image (bootefi starts only the file loaded last) and
# takes the image's sections from memory, where they all are.
rig_disk() {
  local image=$1 disk=$2 boot_files read_size='' board=rpi3 rom_files data f
  rig_preloads "$image" && read_size=" 0x10000"
  # The card's board names the boot files zqimage would bring itself; the
  # rig brings its own: the files the board's boot ROM reads, which zqimage
  # wants on every card (from its data directory; the emulators start U-Boot
  # themselves and never read them), and the environment. EDK2's virt boots
  # the Raspberry Pi 3's card.
  rig_model "$machine"
  board=$model_family
  rom_files=$model_boot_files
  boot_files=$work/boot-files
  rm -rf "$boot_files"
  mkdir -p "$boot_files"
  data=$(dirname "$(dirname "$(readlink -f "$zqimage")")")/share/zqimage
  for f in $rom_files; do
    cp "$data/raspi-firmware/$f" "$boot_files/"
  done
  mkenvimage -p 0 -s 0x4000 -o "$boot_files/uboot.env" - <<EOF
bootdelay=-2
stdin=serial
stdout=serial
stderr=serial
bootcmd=fatload mmc 0:1 0x08200000 EFI/BOOT/BOOTAA64.EFI$read_size && bootefi 0x08200000
EOF
  # Images that stop on purpose are booted too: the card's own boot check
  # would refuse them.
  "$zqimage" sdcard --force --board "$board" --firmware-dir "$boot_files" -o "$disk" "$image"
}

# rig_card_file CARD PATH: the file PATH of the FAT partition at 1 MiB of
# CARD (as zqimage sdcard lays it out) to stdout, mtools quiet about the
# partition's geometry.
rig_card_file() { MTOOLS_SKIP_CHECK=1 mtype -i "$1@@1M" "::$2"; }

# The network boot on virt under U-Boot qemu_arm64: the disk is a card of
# zqimage sdcard --netboot, whose boot.scr (every such card's script) U-Boot's
# standard boot finds on the virtio disk, and QEMU's user-mode network
# (boot.sh --tftp) answers its DHCP and serves a folder by TFTP. The
# emulated network card has the MAC address below and U-Boot reads no serial
# number on virt, so the script asks for zq-52-54-00-12-34-56.efi first,
# then for zq.efi.
rig_netboot_mac=52:54:00:12:34:56
rig_netboot_name=zq-${rig_netboot_mac//:/-}.efi

# rig_netboot_disk IMAGE DISK [SERVER]: that card (the Pi 3's, whose boot
# files virt never reads), with IMAGE as the card's own image; SERVER is
# --netboot's. Images that stop on purpose are booted too: the card's own
# boot check would refuse them.
rig_netboot_disk() {
  "$zqimage" sdcard --force --board rpi3 --netboot ${3:+"$3"} -o "$2" "$1"
}

# rig_boot IMAGE BOOT-ARGS...: IMAGE on a disk of its own (rig_disk), booted
# on the machine under the run's firmware by boot.sh with BOOT-ARGS; status
# is boot.sh's exit status.
rig_boot() {
  local image=$1
  shift
  local large_args=()
  if rig_large "$image"; then
    # EDK2 reads a large image, and the test kernel checksums it, for
    # seconds without a word.
    large_args=(--stall-after 40)
  fi
  rig_preloads "$image" && large_args+=(--preload "$image")
  rig_disk "$image" "$work/disk.img"
  rig_boot_disk "$work/disk.img" "${large_args[@]}" "$@"
}

# rig_boot_disk DISK BOOT-ARGS...: a disk made otherwise, booted the same way.
# With rig_background=true the board runs in the background instead, its
# boot.sh's process id in rig_board_pid.
rig_boot_disk() {
  local disk=$1
  shift
  local boot=(bash "$rig_dir/boot.sh" --machine "$machine" --disk "$disk" --log "$log")
  [ -z "${firmware-}" ] || boot+=(--firmware "$firmware")
  status=0
  if [ "${rig_background-}" = true ]; then
    "${boot[@]}" "$@" &
    rig_board_pid=$!
  else
    "${boot[@]}" "$@" || status=$?
  fi
}

# ---- the debugger ---------------------------------------------------------------

# rig_free_port: a TCP port of 127.0.0.1 that is free at this moment, for the
# emulator's debugger stub (boot.sh --gdb-port).
rig_free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# rig_gdb_session MODE IMAGE PORT SCRIPT: writes SCRIPT, the gdb commands that
# attach to the board halted on PORT with the symbols where the boot of
# IMAGE puts them. zqsim predicts the addresses for the run's machine (its
# catalogue model, rig_firmware_files) and firmware (zqsim --gdb-script, kept as SCRIPT.zqsim): the bootstrapper's
# symbol file (the variable symbols) goes to the firmware's load address and
# the kernel's ELF file (kernel, optional) is moved by its relocation offset.
# MODE "kernel" then breaks on the kernel's entry with a hardware breakpoint
# (the board has not loaded anything yet), continues and shows the
# registers of the hand-over (handover.gdb's zq-handover); MODE "bootstrap"
# leaves the board halted at its first instruction for a breakpoint on a
# boot step ("hbreak startup"). Exits 2 when zqsim cannot predict the boot.
rig_gdb_session() {
  local mode=$1 image=$2 port=$3 script=$4 model=(--model "$machine_model")
  if [ -z "$machine_model" ]; then
    echo "$rig_name: zqsim predicts the boots of the Raspberry Pis only: on virt, attach by hand" >&2
    exit 2
  fi
  # zqsim follows U-Boot 2025.01's boot manager, which starts the image from
  # a card of its own; the rig's disk starts it with bootefi, which puts it
  # elsewhere.
  if [ "$firmware" != u-boot-2023.01 ]; then
    echo "$rig_name: zqsim predicts where $firmware's boot manager puts the image, not where the rig's bootefi does: debug under u-boot-2023.01" >&2
    exit 2
  fi
  rm -f "$script.zqsim"
  if ! "$zqsim" "${model[@]}" --firmware "$firmware" --gdb-script "$script.zqsim" "$image" \
       >"$script.zqsim.log" 2>&1 && [ "$mode" = kernel ]; then
    echo "$rig_name: zqsim's boot of $image does not reach the kernel:" >&2
    tail -n 5 "$script.zqsim.log" >&2
    exit 2
  fi
  [ -f "$script.zqsim" ] || { cat "$script.zqsim.log" >&2; exit 2; }
  local path
  for path in "$symbols" "${kernel-}" "$script.zqsim" "$rig_dir"; do
    case $path in
      *'"'* | *$'\n'*)
        echo "$rig_name: '$path': a debugger script cannot name a path with a quote or a line end" >&2
        exit 2 ;;
    esac
  done
  {
    echo "set pagination off"
    echo "set confirm off"
    echo "set width 0"
    echo "source $script.zqsim"
    echo "source $rig_dir/handover.gdb"
    echo "target remote 127.0.0.1:$port"
    echo "add-symbol-file \"$symbols\" -o \$zq_bootstrap_load"
    [ -z "${kernel-}" ] || echo "add-symbol-file \"$kernel\" -o \$zq_kernel_offset"
    if [ "$mode" = kernel ]; then
      echo "hbreak *\$zq_kernel_entry"
      echo "continue"
      echo "zq-handover"
    fi
  } >"$script"
}

# ---- the verdict --------------------------------------------------------------

rig_failures=0

# rig_fail TEXT: one check failed; the run goes on to find the others.
rig_fail() {
  echo "$rig_name: $*"
  rig_failures=$(( rig_failures + 1 ))
}

rig_show_log() {
  echo "---- console log ($log.log) ----"
  cat "$log.log" 2>/dev/null || true
  echo "---- emulator messages ($log.err) ----"
  cat "$log.err" 2>/dev/null || true
  echo "----"
}

# rig_check_log EXPECT...: the console against the expectation files
# expect/EXPECT (check-log.sh); a failure counts as one.
rig_check_log() {
  local files=() name
  for name in "$@"; do files+=("$rig_dir/expect/$name"); done
  bash "$rig_dir/check-log.sh" "$log.log" "${files[@]}" || rig_failures=$(( rig_failures + 1 ))
}

# rig_finish: exits 1 with the log when a check failed, keeping the work
# folder as the run left it, and saying where; else 0, leaving the work
# folder without its large files (over 1 MiB: the disk or card, the
# image, big modules), so that a passing make test keeps only logs.
rig_finish() {
  if [ "$rig_failures" -gt 0 ]; then
    rig_show_log
    echo "$rig_name: failed; its disk, image and logs stay in $work"
    exit 1
  fi
  find "$work" -type f -size +1M -delete
  echo "$rig_name: passed ($log.log)"
  exit 0
}
