#!/bin/sh
# zqimage sdcard without an emulator: the disk's partition table, what the
# partition holds for each board (the packed image byte for byte), boot files
# of the user's own, a card with Secure Boot (the owner's keys in its
# U-Boot), a disk that grows with what it holds (sparse, and no larger
# than it needs or is asked to be), and every refused input,
# each leaving no output and no temporary directory.
# Before a card is written the image boots on the card's board in the
# simulator: a card that would not boot is refused, or written with --force.
# Usage: zqimage_sdcard.sh ZQIMAGE MAKE_BARE_IMAGE MAKE_SIM_PAYLOADS DATA_DIR WORKDIR
set -eu
zqimage=$1
make_bare=$2
make_payloads=$3
data=$4
work=$5
. "$(dirname "$0")/checks.sh"
begin_checks "$work"
scratch_tmpdir
card_inputs

# byte DISK OFFSET: one byte of the disk as a decimal number.
byte() { od -An -tu1 -j "$2" -N1 "$1" | tr -d ' '; }

# check_disk WHAT DISK: an MBR with one bootable FAT32 (LBA) partition from
# 1 MiB to the end of a disk whose size is a whole number of MiB.
check_disk() {
  size=$(stat -c %s "$2")
  [ $(( size % (1 << 20) )) -eq 0 ] || fail "$1: disk size $size is no whole number of MiB"
  [ "$(byte "$2" 510)/$(byte "$2" 511)" = 85/170 ] || fail "$1: no MBR signature"
  [ "$(byte "$2" 446)" = 128 ] || fail "$1: partition 1 is not bootable"
  [ "$(byte "$2" 450)" = 12 ] || fail "$1: partition type $(byte "$2" 450), not 0x0c"
  [ "$(le32 "$2" 454)" = 2048 ] || fail "$1: partition starts at LBA $(le32 "$2" 454)"
  [ "$(le32 "$2" 458)" = $(( size / 512 - 2048 )) ] || fail "$1: partition does not fill the disk"
  [ "$(byte "$2" 466)" = 0 ] || fail "$1: a second partition"
  minfo -i "$2@@1M" :: | grep -q 'disk type="FAT32' || fail "$1: the partition is not FAT32"
}


# The boards zqimage brings boot files for, under each firmware a card can
# carry (no --firmware: the board's default): the VideoCore firmware each
# board reads (the Pi 4 has its first stage in an EEPROM: no bootcode.bin;
# the Pi 5 all of it), the trees of the families' models (the firmware
# picks one; the B model's must be there) from the trees that go with the
# firmware, its U-Boot, and for U-Boot 2023.01 the boot script that starts
# the image (2025.01 finds it itself). A card for several families sets the
# serial line of each under its models' filter, the Pi 3's with the core
# clock pinned that its mini UART's baud rate is set for.
pi3_files="bootcode.bin start.elf start_cd.elf start_db.elf start_x.elf fixup.dat fixup_cd.dat fixup_db.dat fixup_x.dat"
pi4_files="start4.elf start4cd.elf start4db.elf start4x.elf fixup4.dat fixup4cd.dat fixup4db.dat fixup4x.dat"
old_u_boot=u-boot-2023.01
new_u_boot=u-boot-2025.01
while IFS='|' read -r name board firmware videocore trees_dir families needed_trees u_boot config; do
  firmware_args=
  [ -z "$firmware" ] || firmware_args="--firmware $firmware"
  # shellcheck disable=SC2086
  "$zqimage" sdcard --board "$board" $firmware_args -o "$name.img" boot.efi || fail "$name: exit status"
  check_disk "$name" "$name.img"
  ls "$TMPDIR" | grep -q . && fail "$name: scratch left in TMPDIR: $(ls "$TMPDIR")"

  trees=$(cd "$data/$trees_dir" && for family in $families; do ls "$family"*.dtb; done)
  for tree in $needed_trees; do
    # shellcheck disable=SC2086,SC2116 # the names of $trees joined by single blanks
    case " $(echo $trees) " in *" $tree "*) ;; *) fail "$name: no $tree among $(echo $trees)" ;; esac
  done
  # The Pi 5's D0 tree, which Debian names bcm2712-d-rpi-5-b.dtb, under the
  # name its firmware loads on D0 boards.
  d0=
  case " $families " in *" bcm2712-rpi- "*) d0=bcm2712d0-rpi-5-b.dtb ;; esac
  script=
  [ "$u_boot" = u-boot-2025.01/rpi_arm64 ] || script=boot.scr
  # shellcheck disable=SC2086 # lists of names, one a line
  expected=$(printf '%s\n' $videocore $trees $d0 u-boot.bin config.txt $script EFI/BOOT/BOOTAA64.EFI | sort)
  # shellcheck disable=SC2086,SC2116 # the names on one line
  [ "$(card_files "$name.img")" = "$expected" ] ||
    fail "$name: the partition holds $(card_files "$name.img" | tr '\n' ' '), not $(echo $expected)"
  extract "$name.img" EFI/BOOT/BOOTAA64.EFI > on-card.efi
  cmp -s on-card.efi boot.efi || fail "$name: the image on the card differs from boot.efi"
  extract "$name.img" u-boot.bin | cmp -s - "$data/$u_boot/u-boot.bin" ||
    fail "$name: not U-Boot's $u_boot build"
  for f in $trees; do
    extract "$name.img" "$f" | cmp -s - "$data/$trees_dir/$f" || fail "$name: $f differs"
  done
  [ -z "$d0" ] || extract "$name.img" "$d0" | cmp -s - "$data/dtbs-d0/bcm2712-d-rpi-5-b.dtb" ||
    fail "$name: $d0 is not Debian's bcm2712-d-rpi-5-b.dtb"
  for f in $videocore; do
    extract "$name.img" "$f" | cmp -s - "$data/raspi-firmware/$f" || fail "$name: $f differs"
  done

  # config.txt: the lines every card has, then the board's in order.
  extract "$name.img" config.txt > config.txt
  for line in arm_64bit=1 upstream_kernel=1 kernel=u-boot.bin; do
    grep -qx "$line" config.txt || fail "$name: config.txt lacks $line: $(cat config.txt)"
  done
  [ "$(grep -v '^#' config.txt | grep -vx 'arm_64bit=1\|upstream_kernel=1\|kernel=u-boot.bin' |
       tr '\n' ' ')" = "$config " ] ||
    fail "$name: config.txt holds $(grep -v '^#' config.txt | tr '\n' ' '), not $config"

  # The boot script is a U-Boot script image that starts the image from
  # the partition U-Boot found it on, away from U-Boot's own data.
  [ -n "$script" ] || continue
  extract "$name.img" boot.scr > boot.scr
  mkimage -l boot.scr | grep -q 'Script' || fail "$name: boot.scr is no script image"
  grep -aq 'fatload ${devtype} ${devnum}:${distro_bootpart} 0x04000000 EFI/BOOT/BOOTAA64.EFI && bootefi 0x04000000 ${fdt_addr}' boot.scr ||
    fail "$name: boot.scr: $(tail -c +73 boot.scr)"
done <<EOF_BOARDS
rpi3|rpi3||$pi3_files|dtbs|bcm2837-rpi-|bcm2837-rpi-3-b.dtb|u-boot/rpi_3|enable_uart=1 core_freq=250 core_freq_min=250
rpi4|rpi4||$pi4_files|dtbs|bcm2711-rpi-|bcm2711-rpi-4-b.dtb|u-boot/rpi_4|enable_uart=1
rpi3-old|rpi3|$old_u_boot|$pi3_files|dtbs|bcm2837-rpi-|bcm2837-rpi-3-b.dtb|u-boot/rpi_3|enable_uart=1 core_freq=250 core_freq_min=250
rpi3-new|rpi3|$new_u_boot|$pi3_files|dtbs-6.12|bcm2837-rpi-|bcm2837-rpi-3-b.dtb|u-boot-2025.01/rpi_arm64|enable_uart=1 core_freq=250 core_freq_min=250
rpi4-new|rpi4|$new_u_boot|$pi4_files|dtbs-6.12|bcm2711-rpi-|bcm2711-rpi-4-b.dtb|u-boot-2025.01/rpi_arm64|enable_uart=1
rpi5|rpi5|||dtbs-6.12|bcm2712-rpi-|bcm2712-rpi-5-b.dtb|u-boot-2025.01/rpi_arm64|uart_2ndstage=1
rpi5-new|rpi5|$new_u_boot||dtbs-6.12|bcm2712-rpi-|bcm2712-rpi-5-b.dtb|u-boot-2025.01/rpi_arm64|uart_2ndstage=1
any|any||$pi3_files $pi4_files|dtbs-6.12|bcm2837-rpi- bcm2711-rpi- bcm2712-rpi-|bcm2837-rpi-3-b.dtb bcm2711-rpi-4-b.dtb bcm2712-rpi-5-b.dtb|u-boot-2025.01/rpi_arm64|[pi3] enable_uart=1 core_freq=250 core_freq_min=250 [pi02] enable_uart=1 core_freq=250 core_freq_min=250 [pi4] enable_uart=1 [pi5] uart_2ndstage=1 [all]
EOF_BOARDS

# The user's own boot files, subdirectories included, as they are and
# nothing of zqimage's beside them (the Pi 4's boot ROM reads start4.elf and
# fixup4.dat, the Pi 5's EEPROM config.txt and the file it names).
mkdir -p own/overlays
printf 'armstub=RPI_EFI.fd\n' > own/config.txt
head -c 5000 /dev/zero | tr '\0' 'f' > own/RPI_EFI.fd
printf 'overlay' > own/overlays/some.dtbo
printf 'start' > own/start4.elf
printf 'fixup' > own/fixup4.dat
for board in rpi5 rpi4; do
  "$zqimage" sdcard --board "$board" --firmware-dir own -o own.img boot.efi ||
    fail "$board --firmware-dir: exit status"
  check_disk "$board --firmware-dir" own.img
  [ "$(card_files own.img | tr '\n' ' ')" = "EFI/BOOT/BOOTAA64.EFI RPI_EFI.fd config.txt fixup4.dat overlays/some.dtbo start4.elf " ] ||
    fail "$board --firmware-dir: the partition holds $(card_files own.img | tr '\n' ' ')"
  extract own.img config.txt | cmp -s - own/config.txt || fail "$board --firmware-dir: config.txt changed"
  extract own.img EFI/BOOT/BOOTAA64.EFI | cmp -s - boot.efi || fail "$board --firmware-dir: image differs"
done

# Trees of the user's own go onto either card under their names, byte for
# byte, one of zqimage's name in the place of zqimage's.
dtc -I dts -O dtb -o bcm2712-rpi-500.dtb - 2> /dev/null <<'EOF_DTS'
/dts-v1/;
/ { compatible = "raspberrypi,500", "brcm,bcm2712"; };
EOF_DTS
cp bcm2712-rpi-500.dtb bcm2712-rpi-5-b.dtb
for dir in "" own; do
  dir_args=
  [ -z "$dir" ] || dir_args="--firmware-dir $dir"
  # shellcheck disable=SC2086
  "$zqimage" sdcard --board rpi5 $dir_args --add-dtb bcm2712-rpi-500.dtb --add-dtb bcm2712-rpi-5-b.dtb \
    -o added.img boot.efi || fail "--add-dtb ${dir_args}: exit status"
  for f in bcm2712-rpi-500.dtb bcm2712-rpi-5-b.dtb; do
    extract added.img "$f" | cmp -s - "$f" || fail "--add-dtb ${dir_args}: $f is not the one added"
  done
done
[ "$(card_files added.img | tr '\n' ' ')" = "EFI/BOOT/BOOTAA64.EFI RPI_EFI.fd bcm2712-rpi-5-b.dtb bcm2712-rpi-500.dtb config.txt fixup4.dat overlays/some.dtbo start4.elf " ] ||
  fail "--add-dtb --firmware-dir: the partition holds $(card_files added.img | tr '\n' ' ')"
rm added.img
cp bcm2712-rpi-500.dtb BCM2712-RPI-500.DTB
head -c $(( $(stat -c %s bcm2712-rpi-500.dtb) - 8 )) bcm2712-rpi-500.dtb > cut.dtb
while IFS='|' read -r what file pattern; do
  expect_error "--add-dtb $what" "$pattern" out.img sdcard --board rpi5 --add-dtb bcm2712-rpi-500.dtb \
    --add-dtb "$file" -o out.img boot.efi
done <<'EOF_ADDED'
no tree|own/config.txt|--add-dtb 'own/config.txt': the firmware loads only trees named NAME.dtb
damaged tree|cut.dtb|--add-dtb 'cut.dtb' is no device tree (FDT_ERR_TRUNCATED)
same name|BCM2712-RPI-500.DTB|--add-dtb 'BCM2712-RPI-500.DTB': a second tree named BCM2712-RPI-500.DTB
missing|none.dtb|cannot read device tree 'none.dtb'
EOF_ADDED
printf 'A text file, named as a tree but no tree: refused by its first bytes.\n' > text.dtb
expect_error "--add-dtb text" "--add-dtb 'text.dtb' is no device tree (FDT_ERR_BADMAGIC)" out.img \
  sdcard --board rpi5 --add-dtb text.dtb -o out.img boot.efi

# The disk grows with what it holds, and no more: 70 MB of modules on a disk
# of at most 96 MiB (beside the Pi 3's 12 MB of firmware), or of the size
# asked for, written sparsely (what no file fills is a hole); a size too
# small for the files is refused.
head -c 70000000 /dev/urandom > big.bin
"$zqimage" pack -o big.efi --bootstrap bare.efi --module kernel:kernel.elf --module module:big.bin 2> pack.err
"$zqimage" sdcard --board rpi3 -o big.img big.efi || fail "big: exit status"
check_disk big big.img
size=$(stat -c %s big.img)
[ "$size" -gt 70000000 ] && [ "$size" -le $(( 96 << 20 )) ] || fail "big: disk of $size bytes"
extract big.img EFI/BOOT/BOOTAA64.EFI | cmp -s - big.efi || fail "big: image differs"
"$zqimage" sdcard --board rpi3 --size 1G -o big.img big.efi || fail "big --size 1G: exit status"
check_disk "big --size 1G" big.img
[ "$(stat -c %s big.img)" -eq $(( 1 << 30 )) ] || fail "big --size 1G: disk of $(stat -c %s big.img) bytes"
[ "$(du -k big.img | cut -f1)" -lt $(( 100 << 10 )) ] ||
  fail "big --size 1G: $(du -k big.img | cut -f1) KiB allocated, not sparse"
extract big.img EFI/BOOT/BOOTAA64.EFI | cmp -s - big.efi || fail "big --size 1G: image differs"
expect_error "size too small" "a card of 67108864 bytes cannot hold its files: they need" out.img \
  sdcard --board rpi3 --size 64M -o out.img big.efi
rm -f big.bin big.efi big.img

# An image the board would not boot: refused with the boot's own words and
# nothing written; --force writes it, the findings as warnings.
printf 'kernel bytes' > notelf.elf
"$zqimage" pack -o noboot.efi --bootstrap bare.efi --module kernel:notelf.elf 2> pack.err
for board in rpi3 any; do
  status=0
  "$zqimage" sdcard --board $board -o noboot.img noboot.efi > out.txt 2> err.txt || status=$?
  [ "$status" = 1 ] || fail "unbootable on $board: exit status $status"
  [ -e noboot.img ] && fail "unbootable on $board: the card was written"
  grep -qF "zqimage: error: 'noboot.efi': on the rpi3: the boot stops with \"Could not gather load section infos" err.txt ||
    fail "unbootable on $board: no prediction: $(cat err.txt)"
  grep -qF "'noboot.img' not written: the card would not boot (--force writes it)" err.txt ||
    fail "unbootable on $board: $(cat err.txt)"
done
grep -qF "on the rpi5: the boot stops with" err.txt || fail "unbootable on any: the Pi 5 not checked: $(cat err.txt)"
"$zqimage" sdcard --board rpi3 --force -o noboot.img noboot.efi 2> err.txt || fail "--force: exit status"
grep -qF "zqimage: warning: 'noboot.efi': on the rpi3: the boot stops with" err.txt ||
  fail "--force: no warning: $(cat err.txt)"
check_disk "--force" noboot.img
rm -f noboot.img

# Refused inputs.
mkdir -p clash/efi/boot empty-data
printf 'x' > clash/efi/boot/bootaa64.efi
expect_error "no image" "cannot read packed image 'none.efi'" out.img \
  sdcard --board rpi3 -o out.img none.efi
expect_error "bare image" "'bare.efi' is no packed image" out.img \
  sdcard --board rpi3 -o out.img bare.efi
expect_error "unknown board" "rpi2 not in {rpi3,rpi4,rpi5,any}" out.img \
  sdcard --board rpi2 -o out.img boot.efi
expect_error "unknown firmware" "u-boot-2024.01 not in {u-boot-2023.01,u-boot-2025.01}" out.img \
  sdcard --board rpi3 --firmware u-boot-2024.01 -o out.img boot.efi
expect_error "old U-Boot on the Pi 5" "u-boot-2023.01 has no build for the Raspberry Pi 5 (rpi5 takes u-boot-2025.01)" \
  out.img sdcard --board rpi5 --firmware u-boot-2023.01 -o out.img boot.efi
expect_error "old U-Boot for any board" "u-boot-2023.01 has no build for the Raspberry Pi 3, 4 and 5 at once" \
  out.img sdcard --board any --firmware u-boot-2023.01 -o out.img boot.efi
expect_error "two firmwares" "--firmware excludes --firmware-dir" \
  out.img sdcard --board rpi4 --firmware u-boot-2025.01 --firmware-dir own -o out.img boot.efi
expect_error "no firmware dir" "firmware directory 'nothere' is no directory" out.img \
  sdcard --board rpi5 --firmware-dir nothere -o out.img boot.efi
expect_error "image in firmware dir" "firmware directory 'clash' holds EFI/BOOT/BOOTAA64.EFI" out.img \
  sdcard --board rpi5 --firmware-dir clash -o out.img boot.efi
expect_error "no data" "zqimage's boot files for rpi4 are incomplete: no 'empty-data/raspi-firmware/start4.elf'" \
  out.img sdcard --board rpi4 --data-dir empty-data -o out.img boot.efi
# A data directory without Debian 13's U-Boot: the Pi 5's card names it.
mkdir -p old-data
cp -r "$data/raspi-firmware" "$data/dtbs" "$data/dtbs-6.12" "$data/dtbs-d0" "$data/u-boot" old-data/
expect_error "no new U-Boot" "zqimage's boot files for rpi5 are incomplete: no 'old-data/u-boot-2025.01/rpi_arm64/u-boot.bin'" \
  out.img sdcard --board rpi5 --data-dir old-data -o out.img boot.efi
cp -r "$data" no-pi5-data
rm no-pi5-data/dtbs-6.12/bcm2712-*
expect_error "no Pi 5 tree" "zqimage's boot files for any are incomplete: no 'no-pi5-data/dtbs-6.12/bcm2712-rpi-5-b.dtb'" \
  out.img sdcard --board any --data-dir no-pi5-data -o out.img boot.efi
# An image that is no regular file is refused at once, unread.
expect_error "device as image" "cannot read packed image '/dev/zero': not a regular file" out.img \
  sdcard --board rpi3 -o out.img /dev/zero
# Every file a board needs to boot must be there, or no card is written and
# the message names the one missing: zqimage's own files...
while read -r board file; do
  rm -rf partial
  cp -al "$data" partial 2> /dev/null || cp -r "$data" partial
  rm "partial/$file"
  expect_error "$board without $file" \
    "zqimage's boot files for $board are incomplete: no 'partial/$file'" out.img \
    sdcard --board "$board" --data-dir partial -o out.img boot.efi
done <<'EOF_NEEDED'
rpi3 raspi-firmware/bootcode.bin
rpi3 raspi-firmware/start.elf
rpi3 raspi-firmware/fixup.dat
rpi3 dtbs/bcm2837-rpi-3-b.dtb
rpi4 raspi-firmware/start4.elf
rpi4 raspi-firmware/fixup4.dat
rpi4 dtbs/bcm2711-rpi-4-b.dtb
rpi5 dtbs-6.12/bcm2712-rpi-5-b.dtb
rpi5 dtbs-d0/bcm2712-d-rpi-5-b.dtb
EOF_NEEDED
rm -rf partial
# ... and the user's own: what the board's boot ROM reads, and what
# config.txt names for every model (a section for one model names nothing
# the others need).
mkdir -p empty-fw pi4-fw named-fw
printf 'x' > pi4-fw/start4.elf
printf 'kernel=u-boot.bin\n[pi4]\narmstub=other.bin\n' > named-fw/config.txt
printf 'x' > named-fw/u-boot.bin
"$zqimage" sdcard --board rpi5 --firmware-dir named-fw -o named.img boot.efi ||
  fail "rpi5 --firmware-dir named-fw: exit status"
rm named-fw/u-boot.bin named.img
while IFS='|' read -r board dir pattern; do
  expect_error "$board --firmware-dir $dir" "$pattern" out.img \
    sdcard --board "$board" --firmware-dir "$dir" -o out.img boot.efi
done <<'EOF_OWN'
rpi5|empty-fw|firmware directory 'empty-fw' has no config.txt, which the Raspberry Pi 5 needs to boot
rpi3|empty-fw|firmware directory 'empty-fw' has no bootcode.bin, which the Raspberry Pi 3 needs to boot
rpi4|pi4-fw|firmware directory 'pi4-fw' has no fixup4.dat, which the Raspberry Pi 4 needs to boot
rpi5|named-fw|firmware directory 'named-fw' has no u-boot.bin, which its config.txt names
EOF_OWN

# Secure Boot: the owner's certificates (their private keys stay away from
# zqimage) built into the U-Boot built locked with Secure Boot, on every
# board and under both firmwares. The card holds the files of a card without
# it but boot.scr, which the locked U-Boot never runs; its U-Boot is the data
# directory's secure build with one 12 KiB stretch changed, the key slot.
mkdir keys other-keys
for k in PK KEK db; do
  openssl req -x509 -newkey rsa:2048 -nodes -subj "/CN=Test $k/" -days 3650 \
    -keyout "$k.key" -out "keys/$k.crt" 2> /dev/null
done
openssl req -x509 -newkey rsa:2048 -nodes -subj "/CN=Other db/" -days 3650 \
  -keyout other.key -out other.crt 2> /dev/null
"$zqimage" sign --key db.key --cert keys/db.crt -o signed.efi boot.efi
"$zqimage" sign --key other.key --cert other.crt -o other.efi boot.efi
while read -r board firmware build; do
  "$zqimage" sdcard --board "$board" --firmware "$firmware" --secure-boot keys -o secure.img signed.efi > stdout.txt ||
    fail "$board --secure-boot: exit status"
  [ "$(cat stdout.txt)" = "Secure Boot keys: PK from 'keys/PK.crt', KEK from 'keys/KEK.crt', db from 'keys/db.crt', no dbx" ] ||
    fail "$board --secure-boot: printed $(cat stdout.txt)"
  "$zqimage" sdcard --board "$board" --firmware "$firmware" -o plain.img signed.efi
  check_disk "$board --secure-boot" secure.img
  [ "$(card_files secure.img)" = "$(card_files plain.img | grep -vx boot.scr)" ] ||
    fail "$board --secure-boot: the partition holds $(card_files secure.img | tr '\n' ' ')"
  extract secure.img config.txt | grep -qx '# starts EFI/BOOT/BOOTAA64.EFI.' ||
    fail "$board --secure-boot: config.txt does not name the locked U-Boot"
  extract secure.img EFI/BOOT/BOOTAA64.EFI | cmp -s - signed.efi || fail "$board --secure-boot: image differs"
  extract secure.img u-boot.bin > u-boot.bin
  secure_build=$data/u-boot-secure-$build/u-boot.bin
  [ "$(stat -c %s u-boot.bin)" = "$(stat -c %s "$secure_build")" ] ||
    fail "$board --secure-boot: U-Boot's size differs from $secure_build"
  cmp -l u-boot.bin "$secure_build" | awk 'NR == 1 { first = $1 } { last = $1 }
    END { exit !(NR > 0 && last - first < 12288) }' ||
    fail "$board --secure-boot: U-Boot differs from $secure_build elsewhere than in one key slot"
done <<'EOF_SECURE'
rpi3 u-boot-2023.01 2023.01/rpi_3
rpi4 u-boot-2023.01 2023.01/rpi_4
rpi4 u-boot-2025.01 2025.01/rpi_arm64
rpi5 u-boot-2025.01 2025.01/rpi_arm64
any u-boot-2025.01 2025.01/rpi_arm64
EOF_SECURE
expect_error "secure, unsigned" "'boot.efi' is not signed: a card with Secure Boot starts only an image signed" \
  out.img sdcard --board rpi3 --secure-boot keys -o out.img boot.efi
expect_error "secure, other key" "'other.efi' would be refused by the card: signature 1 is made with 'CN = Other db', not with a certificate of the db in 'keys'" \
  out.img sdcard --board rpi4 --secure-boot keys -o out.img other.efi
expect_error "secure, old U-Boot on the Pi 5" "u-boot-2023.01 has no build for the Raspberry Pi 5" \
  out.img sdcard --board rpi5 --firmware u-boot-2023.01 --secure-boot keys -o out.img signed.efi
expect_error "secure, own firmware" "--firmware-dir excludes --secure-boot" \
  out.img sdcard --board rpi4 --firmware-dir own --secure-boot keys -o out.img signed.efi
expect_error "secure, no key dir" "key directory 'nokeys' is no directory" \
  out.img sdcard --board rpi3 --secure-boot nokeys -o out.img signed.efi
cp keys/PK.crt keys/db.crt other-keys/
expect_error "secure, no KEK" "no KEK in 'other-keys' (KEK.auth, KEK.esl or KEK.crt)" \
  out.img sdcard --board rpi3 --secure-boot other-keys -o out.img signed.efi
# A db.auth planted beside the owner's certificates, signed with a
# stranger's KEK, would add the stranger's db certificate: refused.
mkdir planted
cp keys/*.crt planted/
openssl req -x509 -newkey rsa:2048 -nodes -subj "/CN=Stranger KEK/" -days 3650 \
  -keyout stranger.key -out stranger.crt 2> /dev/null
cert-to-efi-sig-list other.crt other.esl
sign-efi-sig-list -k stranger.key -c stranger.crt db other.esl planted/db.auth > /dev/null
expect_error "secure, planted db.auth" \
  "'planted/db.auth' is not signed for db by a KEK of 'planted/KEK.crt' or the PK" \
  out.img sdcard --board rpi3 --secure-boot planted -o out.img other.efi
# Revocation: --revoke puts an image's Authenticode digest into the card's
# dbx, as one more variable of its key slot (the slot still differs from the
# build's in 12 KiB at most); a dbx.crt of KEYDIR revokes its signers. A card
# whose U-Boot would refuse its own image is not written (--force writes it,
# with a warning).
"$zqimage" pack -o older.efi --bootstrap bare.efi --cmdline "-wait" --module kernel:kernel.elf \
  2> pack.err
"$zqimage" sign --key db.key --cert keys/db.crt older.efi
"$zqimage" pack -o oldest.efi --bootstrap bare.efi --cmdline "-noserial" --module kernel:kernel.elf \
  2> pack.err
"$zqimage" sdcard --board rpi4 --secure-boot keys --revoke older.efi --revoke oldest.efi \
  -o revoking.img signed.efi > stdout.txt || fail "--revoke: exit status"
grep -q -x "Secure Boot keys: PK from 'keys/PK.crt', KEK from 'keys/KEK.crt', db from 'keys/db.crt', dbx of 2 revoked images" \
  stdout.txt || fail "--revoke: printed $(cat stdout.txt)"
extract revoking.img u-boot.bin > u-boot.bin
grep -c -a "d.b.x" u-boot.bin > /dev/null || fail "--revoke: no dbx in the card's key slot"
cmp -l u-boot.bin "$data/u-boot-secure-2023.01/rpi_4/u-boot.bin" | awk 'NR == 1 { first = $1 } { last = $1 }
  END { exit !(NR > 0 && last - first < 12288) }' || fail "--revoke: U-Boot differs outside its key slot"
expect_error "secure, revoked image" "'older.efi' would be refused by the card: the image's digest is in dbx" \
  out.img sdcard --board rpi3 --secure-boot keys --revoke older.efi -o out.img older.efi
expect_error "revoke without secure boot" "--revoke requires --secure-boot" \
  out.img sdcard --board rpi3 --revoke older.efi -o out.img boot.efi
mkdir revoking-keys
cp keys/*.crt revoking-keys/
cp keys/db.crt revoking-keys/dbx.crt
expect_error "secure, revoked signer" "'signed.efi' would be refused by the card: signature 1 ('CN = Test db') is by a signer dbx revokes" \
  out.img sdcard --board rpi3 --secure-boot revoking-keys -o out.img signed.efi
"$zqimage" sdcard --force --board rpi3 --secure-boot keys --revoke older.efi -o forced.img older.efi \
  > /dev/null 2> stderr.txt || fail "--force with a revoked image: $(cat stderr.txt)"
grep -q "WARNING: writing the card all the same (--force): it will not start this image" stderr.txt \
  || fail "--force with a revoked image: no warning in $(cat stderr.txt)"
expect_error "revoked image missing" "cannot read revoked image 'missing.efi'" \
  out.img sdcard --board rpi3 --secure-boot keys --revoke missing.efi -o out.img signed.efi
# No room: a file size limit stands in for a full disk (the signal it
# raises is ignored, so writes fail as on a full disk).
cat > limited-zqimage <<EOF_LIMITED
#!/bin/sh
trap '' XFSZ
ulimit -f 20000
exec "$zqimage" "\$@"
EOF_LIMITED
chmod +x limited-zqimage
unlimited=$zqimage
zqimage=./limited-zqimage
expect_error "no room" "cannot write 'out.img': File too large" out.img sdcard --board rpi3 -o out.img boot.efi
# A tool that is not there is named.
cat > toolless-zqimage <<EOF_TOOLLESS
#!/bin/sh
PATH=/nonexistent exec "$unlimited" "\$@"
EOF_TOOLLESS
chmod +x toolless-zqimage
zqimage=./toolless-zqimage
expect_error "no mkimage" "cannot run mkimage: No such file or directory" out.img \
  sdcard --board rpi3 -o out.img boot.efi
zqimage=$unlimited
ls "$TMPDIR" | grep -q . && fail "refused inputs left scratch in TMPDIR: $(ls "$TMPDIR")"

end_checks zqimage_sdcard
