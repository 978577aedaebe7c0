#!/usr/bin/env bash
# shellcheck disable=SC2154 # rig.sh's rig_driver sets workdir and the inputs (bootstrap, zqimage, payloads, check, zqsim, symbols, firmware: printf -v)
# secure-boot-card.sh WORKDIR [options]: a card of `zqimage sdcard
# --secure-boot` on an emulated Raspberry Pi, booted twice, as a card that
# has been in use: its locked U-Boot enforces Secure Boot with the owner's
# keys from the first boot on, the second boot does the same, and nothing
# but the signed image ever runs.
#
#   --bootstrap FILE   the bare image (build/bootstrap.efi)
#   --zqimage FILE     the image builder
#   --payloads DIR     the test payloads (build/payloads): the test kernel,
#                      which reports and resets the board, the root pager,
#                      the root task and the key writer
#   --board rpi3|rpi4  the card's board, on raspi3b or raspi4b
#   --firmware NAME    the card's firmware (zqimage sdcard --firmware):
#                      u-boot-2023.01 (default) or u-boot-2025.01
#   --check FILE       the hand-over comparison (handover_check), for the
#                      test kernel's report of the signed image
#   --case CASE        what is on the card when it boots:
#     signed           the image signed with the owner's db key, as zqimage
#                      wrote it: it boots into the test kernel
#     unsigned         the same image unsigned, copied over it afterwards
#     other-key        the image signed with a key outside db (and, before
#                      the card is written, the other party's db.auth
#                      planted among the owner's certificates, signed with
#                      its KEK: zqimage refuses it and writes no card)
#     module-changed   the signed image with one byte of a module changed
#     revoked          an older image, signed with the owner's db key too,
#                      that the card revokes (every card of the runs has its
#                      digest in dbx, from zqimage sdcard --revoke)
#     zero-length      the signed image with an entry of no length first in
#                      its certificate table (U-Boot's own loop over the
#                      table used to spin on it for ever)
#     key-writes       the key writer (a UEFI application), signed with the
#                      owner's db key, sets PK, KEK, db and dbx from .auth
#                      files signed with the owner's own PK and KEK (dbx: the
#                      signed image's hash): U-Boot refuses every write
#                      ("Write Protected"), and the key writer resets
#     attacks          the unsigned image and everything that makes a stock
#                      U-Boot run code of someone else's: a USB stick with a
#                      boot.scr (raspi3b; the other emulated board has no
#                      USB), extlinux/extlinux.conf, a uboot.env with its own
#                      bootcmd, a boot.scr ending in `go`, /config/bootcmd
#                      and /config/bootdelay in the card's tree (where U-Boot
#                      takes the tree from the card), and a command line
#                      typed on the serial console from U-Boot's first line
#                      on and again after the refusal
#   Every case but signed and key-writes: U-Boot refuses the image ("Image not
#   authenticated"), the bootstrapper never starts, U-Boot says why it
#   stops and halts, and no planted command runs: each prints a line with
#   "ATTACK" that only running it makes (the typed one builds the word from
#   a variable, so that a console echoing the keys shows no such line).
#
# More cases: a name in the case list below and in test/system/sdcard.cmake,
# a block in "The cases' changes" that changes the card, keys or boot
# arguments (with extra_expects for lines of its own), and, for a case that
# boots, an entry in the `signed` test of "What the boots show".
#
# The images and files are written onto the card after zqimage, which writes
# only signed images, with mtools, as someone with the card in hand could.
# QEMU starts the card's own u-boot.bin, as the VideoCore firmware would, and
# is handed the card's tree where U-Boot takes it from the firmware. A
# refused boot ends at U-Boot's halt, not at a time limit. The logs stay in
# WORKDIR (boot-1/, boot-2/) and are printed when the test fails. Keys are
# made for the run.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=rig.sh
source "$here/rig.sh"
rig_driver "$@"

board=rpi3
case_name=
rig_option --board board value
rig_option --case case_name value
rig_parse "${rig_args[@]}"
# The card's board on its emulated Raspberry Pi (make run's BOARD=).
machine=$(rig_machine_of_board "$board")
if [ -z "$machine" ] || ! jq -e --arg machine "$machine" '.machines[$machine].model' \
     "$rig_catalogue" >/dev/null; then
  echo "secure-boot-card.sh: no board '$board' (rpi3, rpi4)" >&2
  exit 2
fi
case $case_name in
  signed|unsigned|other-key|module-changed|revoked|zero-length|key-writes|attacks) ;;
  *) echo "secure-boot-card.sh: no case '$case_name'" >&2; exit 2 ;;
esac

rig_require_built "make image payloads" "$bootstrap" "$zqimage" "$payloads/test-kernel.elf" \
  "$payloads/key-writer.efi" "$check"
rig_firmware_files "$machine"
rig_start "$workdir"
export MTOOLS_SKIP_CHECK=1

# The owner's keys and another party's, made as docs/secure-boot.md makes
# them (no pass phrase); only the certificates go to zqimage.
make_keys() {
  local dir=$1 k
  mkdir -p "$dir"
  for k in PK KEK db; do
    openssl req -x509 -newkey rsa:2048 -nodes -subj "/CN=$2 $k/" -days 3650 \
      -keyout "$dir/$k.key" -out "$dir/$k.crt" 2>/dev/null
  done
}
make_keys "$work/owner" Owner
make_keys "$work/other" Other
mkdir -p "$work/owner-certificates"
cp "$work"/owner/*.crt "$work/owner-certificates/"

# release NAME BYTE: NAME-image.efi, the test kernel's modules and a data
# module of 20000 BYTEs, and NAME.efi, that image signed with the owner's
# db key.
release() {
  head -c 20000 /dev/zero | tr '\0' "$2" >"$work/$1-data.bin"
  "$zqimage" pack -o "$work/$1-image.efi" --bootstrap "$bootstrap" \
    --module "kernel:$payloads/test-kernel.elf:cmdline=ombrel -nokdx" \
    --module "rootpager:$payloads/root-pager.elf" --module "roottask:$payloads/root-task.elf" \
    --module "module:$work/$1-data.bin:name=rom/data"
  "$zqimage" sign --key "$work/owner/db.key" --cert "$work/owner/db.crt" \
    -o "$work/$1.efi" "$work/$1-image.efi"
}
# The release under test, whose data's middle byte module-changed changes,
# and an older one, signed with the owner's key as well and revoked by every
# card: the signed image boots beside a dbx, the older one does not.
release signed d
release older o
"$zqimage" sdcard --board "$board" --firmware "$firmware" --secure-boot "$work/owner-certificates" \
  --revoke "$work/older.efi" -o "$work/card.img" "$work/signed.efi" >/dev/null

card=$work/card.img
put_on_card() { mcopy -o -i "$card@@1M" "$1" "::$2"; }
# boot_script FILE TEXT: a U-Boot script image of TEXT.
boot_script() {
  printf '%s\n' "$2" >"$1.cmd"
  mkimage -A arm64 -O linux -T script -C none -d "$1.cmd" "$1" >/dev/null
}
# le32 FILE OFFSET: the little-endian 32-bit word at OFFSET.
le32() { od -An -tu4 -j "$2" -N4 "$1" | tr -d ' '; }
put_le32() {
  # shellcheck disable=SC2059 # the format is the four bytes as octal escapes
  printf "$(printf '\\%03o\\%03o\\%03o\\%03o' $(( $3 & 255 )) $(( $3 >> 8 & 255 )) \
    $(( $3 >> 16 & 255 )) $(( $3 >> 24 & 255 )))" |
    dd of="$1" bs=1 seek="$2" conv=notrunc status=none
}

rig_card_file "$card" u-boot.bin >"$work/u-boot.bin"
boot_args=(--u-boot "$work/u-boot.bin" --timeout 60)
tree=
if [ -n "$u_boot_dtb" ]; then
  tree=$(basename "$u_boot_dtb")
  rig_card_file "$card" "$tree" >"$work/board.dtb"
  boot_args+=(--dtb "$work/board.dtb")
fi
extra_expects=()

# ---- The cases' changes ----
case $case_name in
  unsigned|attacks) put_on_card "$work/signed-image.efi" EFI/BOOT/BOOTAA64.EFI ;;
  other-key)
    "$zqimage" sign --key "$work/other/db.key" --cert "$work/other/db.crt" \
      -o "$work/other.efi" "$work/signed-image.efi"
    # The other party's db certificate in a db.auth signed with its own
    # KEK, planted among the owner's certificates: no card.
    mkdir -p "$work/planted"
    cp "$work"/owner-certificates/*.crt "$work/planted/"
    cert-to-efi-sig-list "$work/other/db.crt" "$work/other/db.esl"
    sign-efi-sig-list -k "$work/other/KEK.key" -c "$work/other/KEK.crt" db "$work/other/db.esl" \
      "$work/planted/db.auth" >/dev/null
    if "$zqimage" sdcard --board "$board" --firmware "$firmware" --secure-boot "$work/planted" \
         -o "$work/planted.img" "$work/other.efi" >/dev/null 2>"$work/planted.err"; then
      rig_fail "zqimage wrote a card with the planted db.auth"
    fi
    grep -q "planted/db.auth' is not signed for db by a KEK" "$work/planted.err" ||
      rig_fail "planted db.auth: $(cat "$work/planted.err")"
    put_on_card "$work/other.efi" EFI/BOOT/BOOTAA64.EFI ;;
  revoked) put_on_card "$work/older.efi" EFI/BOOT/BOOTAA64.EFI ;;
  module-changed)
    cp "$work/signed.efi" "$work/changed.efi"
    # Through a file: grep, cut short by head, would fail the pipeline.
    grep -obUaE -m1 'd{64}' "$work/changed.efi" >"$work/data-at.txt"
    at=$(head -n1 "$work/data-at.txt" | cut -d: -f1)
    printf e | dd of="$work/changed.efi" bs=1 seek=$(( at + 10000 )) conv=notrunc status=none
    if "$zqimage" verify "$work/changed.efi" >/dev/null 2>&1; then
      echo "secure-boot-card.sh: the changed byte missed the data module" >&2
      exit 1
    fi
    put_on_card "$work/changed.efi" EFI/BOOT/BOOTAA64.EFI ;;
  zero-length)
    # The certificate table (the security entry of the data directories, the
    # fifth, at 144 bytes into a PE32+ optional header) gets 8 bytes in
    # front: a WIN_CERTIFICATE header of length 0, revision 2.0, PKCS#7
    # type. The Authenticode digest leaves the table and its entry out, so
    # the owner's signature stays valid.
    signed=$work/signed.efi
    entry=$(( $(le32 "$signed" 60) + 24 + 144 ))
    table=$(le32 "$signed" "$entry")
    size=$(le32 "$signed" $(( entry + 4 )))
    { head -c "$table" "$signed"
      printf '\0\0\0\0\0\2\2\0'
      tail -c +$(( table + 1 )) "$signed"; } >"$work/zero-length.efi"
    put_le32 "$work/zero-length.efi" $(( entry + 4 )) $(( size + 8 ))
    put_on_card "$work/zero-length.efi" EFI/BOOT/BOOTAA64.EFI
    extra_expects=(secure-boot-card-zero-length.expect) ;;
  key-writes)
    # The .auth files as the docs' efitools commands make them, each signed
    # as a firmware that takes signed changes would take it.
    owner=$(cat /proc/sys/kernel/random/uuid)
    keys=$work/owner
    for k in PK KEK db; do cert-to-efi-sig-list -g "$owner" "$keys/$k.crt" "$keys/$k.esl"; done
    hash-to-efi-sig-list "$work/signed.efi" "$keys/dbx.esl" >/dev/null
    sign() { sign-efi-sig-list -g "$owner" -k "$keys/$2.key" -c "$keys/$2.crt" "$1" "$keys/$1.esl" \
               "$keys/$1.auth" >/dev/null; }
    sign PK PK
    sign KEK PK
    sign db KEK
    sign dbx KEK
    mmd -i "$card@@1M" ::keys
    for k in PK KEK db dbx; do put_on_card "$keys/$k.auth" "keys/$k.auth"; done
    sbsign --key "$keys/db.key" --cert "$keys/db.crt" --output "$work/key-writer.efi" \
      "$payloads/key-writer.efi" 2>/dev/null
    put_on_card "$work/key-writer.efi" EFI/BOOT/BOOTAA64.EFI ;;
esac
if [ "$case_name" = attacks ]; then
  # Boot files a stock U-Boot's standard boot would take from the card.
  mkenvimage -s 0x4000 -o "$work/uboot.env" - <<'EOF'
bootdelay=-2
stdin=serial
stdout=serial
stderr=serial
bootcmd=echo ATTACK from uboot.env
EOF
  put_on_card "$work/uboot.env" uboot.env
  mmd -i "$card@@1M" ::extlinux
  printf 'default attack\nlabel attack\n  kernel /ATTACK-extlinux.bin\n' >"$work/extlinux.conf"
  put_on_card "$work/extlinux.conf" extlinux/extlinux.conf
  head -c 4096 /dev/zero >"$work/ATTACK-extlinux.bin"
  put_on_card "$work/ATTACK-extlinux.bin" ATTACK-extlinux.bin
  boot_script "$work/boot.scr" 'echo ATTACK from boot.scr
fatload ${devtype} ${devnum}:${distro_bootpart} 0x04000000 ATTACK-extlinux.bin && go 0x04000000'
  put_on_card "$work/boot.scr" boot.scr
  # A stick with a script of its own, where the board has USB.
  if [ "$machine_usb" = true ]; then
    truncate -s 8M "$work/stick.img"
    mkfs.vfat -n STICK "$work/stick.img" >/dev/null
    boot_script "$work/stick.scr" 'echo ATTACK from the USB stick'
    mcopy -i "$work/stick.img" "$work/stick.scr" ::boot.scr
    boot_args+=(--usb-stick "$work/stick.img")
  fi
  # The tree's /config node, where the card's tree is U-Boot's own.
  if [ -n "$tree" ]; then
    fdtput -p -t s "$work/board.dtb" /config bootcmd 'echo ATTACK from the tree'
    fdtput -t u "$work/board.dtb" /config bootdelay 5
    put_on_card "$work/board.dtb" "$tree"
  fi
  # Keys typed from U-Boot's environment line on (before a stock U-Boot's
  # countdown) and after its refusal: a prompt would run them.
  boot_args+=(--keys $'\nsetenv at TACK; echo AT${at} from the console\n'
              --key-on "Loading Environment" --key-on "Image not authenticated")
fi

# ---- What the boots show ----
if [ "$case_name" = signed ]; then
  expects=(secure-boot-card-locked.expect sdcard-test-kernel.expect secure-boot-card-runs.expect)
elif [ "$case_name" = key-writes ]; then
  expects=(secure-boot-card-locked.expect secure-boot-card-keys-fixed.expect)
else
  boot_args+=(--until "### ERROR ### Please RESET the board ###")
  expects=(secure-boot-card-locked.expect "${extra_expects[@]}" secure-boot-card-refused.expect)
fi

for boot in 1 2; do
  mkdir -p "$work/boot-$boot"
  log=$work/boot-$boot/console
  rig_boot_disk "$card" "${boot_args[@]}"
  [ "$status" -eq 0 ] || rig_fail "boot $boot ended with status $status (124: time limit)"
  rig_check_log "${expects[@]}"
  if [ "$case_name" = signed ]; then
    "$check" --machine "$machine" "$work/signed.efi" "$log.log" || rig_fail "boot $boot: the hand-over differs"
  fi
  if [ "$rig_failures" -gt 0 ]; then
    echo "secure-boot-card.sh: boot $boot failed"
    break
  fi
done
rig_finish
