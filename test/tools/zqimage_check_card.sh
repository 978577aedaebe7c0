#!/bin/sh
# zqimage check-card: every card zqimage sdcard writes, read for every model
# of the board catalogue; cards broken by hand (a file the firmware loads
# first missing, a wrong config.txt filter, no tree, the Pi 3's core clock
# not pinned, another U-Boot build, no image), each named at the step that
# fails; cards with Secure Boot, locked, and refusing an image their db
# does not take; files that are no card image; sdcard refusing a card that
# boots none of its board's models.
# Usage: zqimage_check_card.sh ZQIMAGE MAKE_BARE_IMAGE MAKE_SIM_PAYLOADS DATA_DIR WORKDIR
set -eu
zqimage=$1
make_bare=$2
make_payloads=$3
data=$4
work=$5
. "$(dirname "$0")/checks.sh"
begin_checks "$work"
card_inputs
models=$(jq -r '.models[].name' "$data/boards.json")

# booting CARD: the models check-card boots to the image, one a line.
booting() { grep ': boots to the image' "$1" | cut -d: -f1; }

# Trees of the user's own: the CM5's, made here.
dtc -I dts -O dtb -o bcm2712-rpi-cm5-cm5io.dtb - 2> /dev/null <<'EOF_DTS'
/dts-v1/;
/ { compatible = "raspberrypi,5-compute-module", "brcm,bcm2712"; };
EOF_DTS

# Every card: one line per model in the catalogue's order, and the models
# it boots. QEMU's boards start U-Boot themselves and read none of the
# firmware's files, so a card boots them wherever its U-Boot build runs.
pi3="3-b 3-b-plus 3-a-plus zero-2-w"
pi4="4-b 400 cm4"
while IFS='|' read -r name board args boots; do
  # shellcheck disable=SC2086
  "$zqimage" sdcard --board "$board" $args -o "$name.img" boot.efi 2> "$name.notes" ||
    fail "$name: sdcard: $(cat "$name.notes")"
  status=0
  "$zqimage" check-card "$name.img" > "$name.txt" 2> err.txt || status=$?
  [ "$status" = 0 ] || fail "$name: check-card exit status $status: $(cat err.txt)"
  [ "$(cut -d: -f1 "$name.txt")" = "$models" ] || fail "$name: not one line per model: $(cat "$name.txt")"
  [ "$(booting "$name.txt" | tr '\n' ' ')" = "$boots " ] ||
    fail "$name: boots $(booting "$name.txt" | tr '\n' ' '), not $boots: $(cat "$name.txt")"
  grep -qx 'cm3: not served: its primary UART is the PL011.*' "$name.txt" || fail "$name: cm3: $(grep ^cm3 "$name.txt")"
  # sdcard names each model of its board the card does not boot.
  for model in $(jq -r --arg b "$board" \
                   '.models[] | select(($b == "any" or .family == $b) and (.emulated | not)) | .name' \
                   "$data/boards.json"); do
    grep -q "^$model: boots to the image" "$name.txt" ||
      grep -qF "zqimage: note: '$name.img': $model: " "$name.notes" ||
      fail "$name: sdcard does not name $model: $(cat "$name.notes")"
  done
done <<EOF_CARDS
rpi3|rpi3||$pi3 qemu-raspi3b
rpi4|rpi4||$pi4 qemu-raspi4b
rpi3-new|rpi3|--firmware u-boot-2025.01|$pi3 qemu-raspi3b qemu-raspi4b
rpi4-new|rpi4|--firmware u-boot-2025.01|$pi4 qemu-raspi3b qemu-raspi4b
rpi5|rpi5||5-b qemu-raspi3b qemu-raspi4b
rpi5-cm5|rpi5|--add-dtb bcm2712-rpi-cm5-cm5io.dtb|5-b cm5 qemu-raspi3b qemu-raspi4b
any|any||$pi3 $pi4 5-b qemu-raspi3b qemu-raspi4b
EOF_CARDS
grep -qx '500: no bcm2712-rpi-500.dtb, Debian ships no tree for it: sdcard --add-dtb .*' any.txt ||
  fail "any: 500: $(grep ^500 any.txt)"
grep -qx '4-b: boots to the image (unproven: .*)' any.txt || fail "any: 4-b unproven: $(grep ^4-b any.txt)"
grep -qx '3-b: no bootcode.bin, which its firmware loads first' rpi4.txt || fail "rpi4: 3-b: $(grep ^3-b rpi4.txt)"
grep -qx "qemu-raspi4b: u-boot-2023.01's rpi_3 does not run on it (it takes rpi_4)" rpi3.txt ||
  fail "rpi3: qemu-raspi4b: $(grep ^qemu-raspi4b rpi3.txt)"
# The Pi 5 B on each stepping: its D0 tree under the name the firmware loads
# there, whose need rests on documentation alone; without it, C0 boards only.
grep -q "^5-b: boots to the image (unproven: .*the tree name the firmware loads on a D0 board" rpi5.txt ||
  fail "rpi5: 5-b: $(grep ^5-b rpi5.txt)"
cp rpi5.img broken.img
mdel -i broken.img@@1M ::bcm2712d0-rpi-5-b.dtb
"$zqimage" check-card --model 5-b broken.img > one.txt || fail "no D0 tree: exit status"
grep -qF "5-b: boots to the image; not on D0 boards: no bcm2712d0-rpi-5-b.dtb, the tree its firmware loads by name and u-boot-2025.01 takes from it" one.txt ||
  fail "no D0 tree: $(cat one.txt)"

# --model: that model alone, and the exit status its verdict.
"$zqimage" check-card --model zero-2-w any.img > one.txt || fail "--model zero-2-w: exit status"
[ "$(cut -d: -f1 one.txt)" = zero-2-w ] || fail "--model zero-2-w: $(cat one.txt)"
"$zqimage" check-card --model 4-b rpi3.img > one.txt && fail "--model 4-b on rpi3: exit status 0"
grep -qx '4-b: no start4.elf, which its firmware loads first' one.txt || fail "--model 4-b on rpi3: $(cat one.txt)"

# Broken by hand: a card sdcard wrote, changed with mtools. Each row: the
# card, the change, the model and its line. EDIT is a sed script for
# config.txt; rm FILE deletes FILE; put SOURCE FILE writes SOURCE as FILE.
printf 'A text, named as a tree.\n' > text.dtb
printf 'not U-Boot' > other-kernel.bin
while IFS='|' read -r card change model line; do
  cp "$card.img" broken.img
  case $change in
    rm\ *) mdel -i broken.img@@1M "::${change#rm }" ;;
    put\ *)
      # shellcheck disable=SC2086 # the change's words are its arguments
      set -- $change
      mcopy -o -i broken.img@@1M "$2" "::$3" ;;
    *)
      mtype -i broken.img@@1M ::config.txt | sed "$change" > config.txt
      mcopy -o -i broken.img@@1M config.txt ::config.txt ;;
  esac
  "$zqimage" check-card --model "$model" broken.img > one.txt 2> err.txt || true
  grep -qxF "$line" one.txt || fail "$card, $change: $(cat one.txt err.txt), not: $line"
done <<EOF_BROKEN
rpi4|rm start4.elf|4-b|4-b: no start4.elf, which its firmware loads first
rpi3|rm bootcode.bin|zero-2-w|zero-2-w: no bootcode.bin, which its firmware loads first
rpi5|rm config.txt|5-b|5-b: no config.txt, which its firmware loads first
any|s/^\[pi3\]\$/[pi4]/|3-b|3-b: config.txt does not set enable_uart=1 for it, so the mini UART, its console, stays off
any|s/^\[pi3\]\$/[pi4]/|zero-2-w|zero-2-w: boots to the image (unproven: the ARM memory its mailbox reports (the default gpu_mem of 64 MiB))
rpi4|s/^enable_uart=1/enable_uart=0/|400|400: config.txt does not set enable_uart=1 for it, so the mini UART, its console, stays off
rpi3|/^core_freq/d|3-b|3-b: config.txt does not pin its core clock (core_freq=250, core_freq_min=250): the mini UART runs too fast and every line after U-Boot's is garbage
any|s/^core_freq_min=250/core_freq_min=200/|3-a-plus|3-a-plus: config.txt does not pin its core clock (core_freq=250, core_freq_min=250): the mini UART runs too fast and every line after U-Boot's is garbage
rpi3-new|rm bcm2837-rpi-3-b.dtb|3-b|3-b: no bcm2837-rpi-3-b.dtb, the tree its firmware loads by name and u-boot-2025.01 takes from it
rpi3|rm bcm2837-rpi-3-b.dtb|3-b|3-b: boots to the image (unproven: the ARM memory its mailbox reports (the default gpu_mem of 64 MiB))
rpi4-new|put text.dtb bcm2711-rpi-cm4-io.dtb|cm4|cm4: bcm2711-rpi-cm4-io.dtb is no device tree
rpi4-new|\$a device_tree=bcm2711-rpi-cm4-io.dtb|400|400: boots to the image (unproven: the ARM memory its mailbox reports (the default gpu_mem of 76 MiB))
rpi4-new|\$a device_tree=mine.dtb|4-b|4-b: no mine.dtb, the tree its firmware loads by name and u-boot-2025.01 takes from it
rpi4-new|\$a device_tree=|4-b|4-b: config.txt sets device_tree= to no file, so its firmware hands over no tree, which u-boot-2025.01 takes from it
rpi4|\$a device_tree=|400|400: boots to the image (unproven: the ARM memory its mailbox reports (the default gpu_mem of 76 MiB))
rpi3|/^kernel=/d|3-b|3-b: config.txt names no kernel= for it, so its firmware looks for a Linux kernel
any|s/^kernel=/[none]\\nkernel=/|4-b|4-b: config.txt names no kernel= for it, so its firmware looks for a Linux kernel
rpi3|s/^kernel=.*/kernel=uboot.bin/|3-b|3-b: no uboot.bin, which config.txt names as its kernel=
rpi3|put $data/u-boot/rpi_4/u-boot.bin u-boot.bin|3-b|3-b: u-boot-2023.01's rpi_4 does not run on it (it takes rpi_3)
rpi4|put $data/u-boot/rpi_4/u-boot.bin u-boot.bin|5-b|5-b: u-boot-2023.01's rpi_4 does not run on it (no build of that U-Boot does)
rpi3|rm boot.scr|3-b|3-b: no boot.scr, which u-boot-2023.01's rpi_3 runs to start the image
rpi4|rm EFI/BOOT/BOOTAA64.EFI|4-b|4-b: no EFI/BOOT/BOOTAA64.EFI, the image U-Boot starts
rpi4|rm EFI/BOOT/BOOTAA64.EFI|qemu-raspi4b|qemu-raspi4b: no EFI/BOOT/BOOTAA64.EFI, the image U-Boot starts
EOF_BROKEN

# What is not read further is said so: another kernel, a setting under a
# filter this reading does not evaluate.
cp rpi4.img broken.img
mcopy -o -i broken.img@@1M other-kernel.bin ::u-boot.bin
"$zqimage" check-card --model 4-b broken.img > one.txt || fail "another kernel: exit status"
grep -qF "4-b: boots to the image (unproven: kernel=u-boot.bin is no U-Boot build of zqimage's: a firmware of its own, not read further;" one.txt ||
  fail "another kernel: $(cat one.txt)"
cp rpi4.img broken.img
printf '[gpio4=1]\ngpu_mem=128\n' > extra.txt
{ mtype -i broken.img@@1M ::config.txt; cat extra.txt; } > config.txt
mcopy -o -i broken.img@@1M config.txt ::config.txt
"$zqimage" check-card --model cm4 broken.img > one.txt || fail "unknown filter: exit status"
grep -qF "cm4: boots to the image (unproven: config.txt sets gpu_mem under [gpio4=1], which this reading does not evaluate;" one.txt ||
  fail "unknown filter: $(cat one.txt)"
cp rpi4.img broken.img
mcopy -o -i broken.img@@1M bare.efi ::EFI/BOOT/BOOTAA64.EFI
"$zqimage" check-card --model 4-b broken.img > one.txt && fail "no packed image: exit status 0"
grep -q "^4-b: EFI/BOOT/BOOTAA64.EFI is no packed image: " one.txt || fail "no packed image: $(cat one.txt)"

# Cards with Secure Boot: U-Boot known with the owner's keys in its slot,
# the image held against its db; signed otherwise or not at all, refused.
mkdir keys
for k in PK KEK db other; do
  openssl req -x509 -newkey rsa:2048 -nodes -subj "/CN=Test $k/" -days 3650 \
    -keyout "$k.key" -out "$k.crt" 2> /dev/null
done
cp PK.crt KEK.crt db.crt keys/
"$zqimage" sign --key db.key --cert db.crt -o signed.efi boot.efi
"$zqimage" sign --key other.key --cert other.crt -o other.efi boot.efi
for board in rpi4 any; do
  "$zqimage" sdcard --board "$board" --secure-boot keys -o secure.img signed.efi 2> err.txt ||
    fail "$board --secure-boot: sdcard: $(cat err.txt)"
  "$zqimage" check-card secure.img > secure.txt || fail "$board --secure-boot: exit status"
  booting secure.txt > secure-booting.txt
  booting "$board.txt" | cmp -s - secure-booting.txt ||
    fail "$board --secure-boot: boots $(tr '\n' ' ' < secure-booting.txt)"
  [ "$(grep -c ': boots to the image; Secure Boot: locked with the owner.s keys, the image signed for its db' secure.txt)" = \
    "$(wc -l < secure-booting.txt)" ] || fail "$board --secure-boot: not locked: $(cat secure.txt)"
done
while IFS='|' read -r image reason; do
  cp secure.img broken.img
  mcopy -o -i broken.img@@1M "$image" ::EFI/BOOT/BOOTAA64.EFI
  "$zqimage" check-card --model 5-b broken.img > one.txt && fail "secure, $image: exit status 0"
  grep -qF "5-b: its U-Boot with Secure Boot refuses the image: $reason" one.txt ||
    fail "secure, $image: $(cat one.txt)"
done <<'EOF_SIGNED'
boot.efi|it holds no Authenticode signature
other.efi|signature 1 is made with 'CN = Test other', not with a certificate of the card's db
EOF_SIGNED
# An older image the card's dbx revokes, signed for its db all the same.
"$zqimage" pack -o older.efi --bootstrap bare.efi --cmdline "-wait" --module kernel:kernel.elf \
  2> /dev/null
"$zqimage" sign --key db.key --cert db.crt older.efi
"$zqimage" sdcard --board any --secure-boot keys --revoke older.efi -o revoking.img signed.efi \
  > /dev/null 2> err.txt || fail "--revoke: sdcard: $(cat err.txt)"
"$zqimage" check-card --model 5-b revoking.img > one.txt || fail "--revoke: $(cat one.txt)"
mcopy -o -i revoking.img@@1M older.efi ::EFI/BOOT/BOOTAA64.EFI
"$zqimage" check-card --model 5-b revoking.img > one.txt && fail "secure, revoked: exit status 0"
grep -qF "5-b: its U-Boot with Secure Boot refuses the image: the image's digest is in dbx: it is revoked" \
  one.txt || fail "secure, revoked: $(cat one.txt)"

# Files that are no card image, and a model the catalogue has not.
printf 'not a disk' > text.img
head -c 2000000 any.img > cut.img
cp any.img gpt.img
printf '\356' | dd of=gpt.img bs=1 seek=450 conv=notrunc 2> /dev/null
cp any.img empty-entry.img
printf '\000' | dd of=empty-entry.img bs=1 seek=450 conv=notrunc 2> /dev/null
cp any.img no-fat.img
dd if=/dev/zero of=no-fat.img bs=512 seek=2048 count=64 conv=notrunc 2> /dev/null
while IFS='|' read -r what card pattern; do
  status=0
  "$zqimage" check-card "$card" > one.txt 2> err.txt || status=$?
  [ "$status" = 1 ] || fail "$what: exit status $status"
  [ -s one.txt ] && fail "$what: verdicts printed: $(cat one.txt)"
  grep -qF -- "$pattern" err.txt || fail "$what: $(cat err.txt), not: $pattern"
done <<'EOF_NO_CARD'
text|text.img|zqimage: error: 'text.img' is no card image: no MBR partition table (its first sector does not end in 55 AA)
cut|cut.img|zqimage: error: 'cut.img' is no card image: its first partition runs past the end of the file
GPT|gpt.img|zqimage: error: 'gpt.img' is no card image: a GPT disk; the Raspberry Pi 3's boot ROM, and this reading, take MBR partition tables
empty entry|empty-entry.img|zqimage: error: 'empty-entry.img' is no card image: its partition table's first entry is empty
no FAT|no-fat.img|zqimage: error: 'no-fat.img' is no card image: its first partition (type 12) holds no FAT file system that mtools reads
missing|none.img|zqimage: error: cannot read card image 'none.img'
EOF_NO_CARD
status=0
"$zqimage" check-card --model rpi4 any.img > one.txt 2> err.txt || status=$?
[ "$status" = 1 ] || fail "unknown model: exit status $status"
grep -qF "unknown model 'rpi4' (3-b, " err.txt || fail "unknown model: $(cat err.txt)"

# sdcard refuses a card that boots none of its board's models, and writes it
# under --force with the reasons as warnings.
mkdir -p no-kernel
printf 'arm_64bit=1\n' > no-kernel/config.txt
expect_error "boots no model" "zqimage: error: 'out.img': 5-b: config.txt names no kernel= for it" out.img \
  sdcard --board rpi5 --firmware-dir no-kernel -o out.img boot.efi
grep -qF "'out.img' not written: the card would not boot (--force writes it)" stderr.txt ||
  fail "boots no model: $(cat stderr.txt)"
"$zqimage" sdcard --board rpi5 --firmware-dir no-kernel --force -o forced.img boot.efi 2> err.txt ||
  fail "--force: exit status"
grep -qF "zqimage: warning: 'forced.img': cm5: config.txt names no kernel= for it" err.txt ||
  fail "--force: $(cat err.txt)"
[ -s forced.img ] || fail "--force: no card written"

end_checks zqimage_check_card
