#!/usr/bin/env bash
# secure-boot-card.sh WORKDIR [options]: a card of `zqimage sdcard
# --secure-boot` on an emulated Raspberry Pi, booted twice, as a card that
# has been in use: U-Boot enforces Secure Boot with the owner's keys from
# the first boot on, and the second boot does the same.
#
#   --bootstrap FILE   the bare image (build/bootstrap.efi)
#   --zqimage FILE     the image builder
#   --payloads DIR     the test payloads (build/payloads): the test kernel,
#                      which reports and resets the board, the root pager
#                      and the root task
#   --board rpi3|rpi4  the card's board, on raspi3b or raspi4b
#   --check FILE       the hand-over comparison (handover_check), for the
#                      test kernel's report of the signed image
#   --case CASE        what is on the card when it boots:
#     signed           the image signed with the owner's db key, as zqimage
#                      wrote it: it boots into the test kernel
#     unsigned         the same image unsigned, copied over it afterwards
#     other-key        the image signed with a key outside db
#     module-changed   the signed image with one byte of a module changed
#     other-keys       the image signed with another key, and a boot script
#                      that first sets that key's PK, KEK and db from
#                      .auth files signed for it (as the docs' efitools
#                      commands make them)
#                      Every case but signed: U-Boot refuses the image
#                      ("Image not authenticated") and the bootstrapper
#                      never starts; for other-keys U-Boot also refuses to
#                      set each key variable.
#
# The images are written onto the card after zqimage, which writes only
# signed images, with mtools, as someone with the card in hand could. QEMU
# starts the card's own u-boot.bin, as the VideoCore firmware would, and is
# handed the card's tree on the Pi 4. The logs stay in WORKDIR (boot-1/,
# boot-2/) and are printed when the test fails. Keys are made for the run.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=rig.sh
source "$here/rig.sh"
workdir=$1
shift

bootstrap=
zqimage=
payloads=
board=rpi3
case_name=
check=
rig_option --bootstrap bootstrap value
rig_option --zqimage zqimage value
rig_option --payloads payloads value
rig_option --board board value
rig_option --case case_name value
rig_option --check check value
rig_parse "$@"
case $board in
  rpi3) machine=raspi3b ;;
  rpi4) machine=raspi4b ;;
  *) echo "secure-boot-card.sh: no board '$board' (rpi3, rpi4)" >&2; exit 2 ;;
esac
case $case_name in
  signed|unsigned|other-key|module-changed|other-keys) ;;
  *) echo "secure-boot-card.sh: no case '$case_name'" >&2; exit 2 ;;
esac

rig_require_built "make image payloads" "$bootstrap" "$zqimage" "$payloads/test-kernel.elf" "$check"
firmware=u-boot-2023.01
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

# The test kernel's modules and a data module of "d"s, whose middle byte
# module-changed changes.
head -c 20000 /dev/zero | tr '\0' 'd' >"$work/data.bin"
"$zqimage" pack -o "$work/image.efi" --bootstrap "$bootstrap" \
  --module "kernel:$payloads/test-kernel.elf:cmdline=ombrel -nokdx" \
  --module "rootpager:$payloads/root-pager.elf" --module "roottask:$payloads/root-task.elf" \
  --module "module:$work/data.bin:name=rom/data"
"$zqimage" sign --key "$work/owner/db.key" --cert "$work/owner/db.crt" \
  -o "$work/signed.efi" "$work/image.efi"
"$zqimage" sdcard --board "$board" --secure-boot "$work/owner-certificates" \
  -o "$work/card.img" "$work/signed.efi"

put_on_card() { mcopy -o -i "$work/card.img@@1M" "$1" "::$2"; }
case $case_name in
  unsigned) put_on_card "$work/image.efi" EFI/BOOT/BOOTAA64.EFI ;;
  other-key|other-keys)
    "$zqimage" sign --key "$work/other/db.key" --cert "$work/other/db.crt" \
      -o "$work/other.efi" "$work/image.efi"
    put_on_card "$work/other.efi" EFI/BOOT/BOOTAA64.EFI ;;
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
esac
if [ "$case_name" = other-keys ]; then
  owner=$(cat /proc/sys/kernel/random/uuid)
  keys=$work/other
  for k in PK KEK db; do cert-to-efi-sig-list -g "$owner" "$keys/$k.crt" "$keys/$k.esl"; done
  sign-efi-sig-list -g "$owner" -k "$keys/PK.key" -c "$keys/PK.crt" PK "$keys/PK.esl" "$keys/PK.auth"
  sign-efi-sig-list -g "$owner" -k "$keys/PK.key" -c "$keys/PK.crt" KEK "$keys/KEK.esl" "$keys/KEK.auth"
  sign-efi-sig-list -g "$owner" -k "$keys/KEK.key" -c "$keys/KEK.crt" db "$keys/db.esl" "$keys/db.auth"
  mmd -i "$work/card.img@@1M" ::keys
  for k in db KEK PK; do put_on_card "$keys/$k.auth" "keys/$k.auth"; done
  cat >"$work/boot.cmd" <<'EOF'
echo "boot.scr: setting other keys"
for key in db KEK PK; do
  fatload ${devtype} ${devnum}:${distro_bootpart} 0x03000000 keys/${key}.auth && setenv -e -nv -bs -rt -at -i 0x03000000:${filesize} ${key}
done
echo "boot.scr: starting EFI/BOOT/BOOTAA64.EFI"
fatload ${devtype} ${devnum}:${distro_bootpart} 0x04000000 EFI/BOOT/BOOTAA64.EFI && bootefi 0x04000000 ${fdt_addr}
EOF
  mkimage -A arm64 -O linux -T script -C none -d "$work/boot.cmd" "$work/boot.scr" >/dev/null
  put_on_card "$work/boot.scr" boot.scr
fi

mtype -i "$work/card.img@@1M" ::u-boot.bin >"$work/u-boot.bin"
boot_args=(--u-boot "$work/u-boot.bin" --timeout 60)
if [ -n "$u_boot_dtb" ]; then
  mtype -i "$work/card.img@@1M" "::$(basename "$u_boot_dtb")" >"$work/board.dtb"
  boot_args+=(--dtb "$work/board.dtb")
fi
if [ "$case_name" = signed ]; then
  expects=(sdcard-u-boot-2023.01.expect sdcard-test-kernel.expect secure-boot-card-runs.expect)
else
  # After the boot script U-Boot's standard boot tries the card's image once
  # more, as removable media, and is refused again.
  boot_args+=(--until "EFI LOAD FAILED: continuing...")
  expects=(secure-boot-card-refused.expect)
  [ "$case_name" != other-keys ] || expects=(secure-boot-card-other-keys.expect "${expects[@]}")
fi

for boot in 1 2; do
  mkdir -p "$work/boot-$boot"
  log=$work/boot-$boot/console
  rig_boot_disk "$work/card.img" "${boot_args[@]}"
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
