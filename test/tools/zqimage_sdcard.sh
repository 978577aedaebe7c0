#!/bin/sh
# zqimage sdcard without an emulator: the disk's partition table, what the
# partition holds for each board (the packed image byte for byte), boot files
# of the user's own, a disk that grows with what it holds, and every refused
# input, each leaving no output and no temporary directory.
# Usage: zqimage_sdcard.sh ZQIMAGE MAKE_BARE_IMAGE DATA_DIR WORKDIR
set -eu
zqimage=$1
make_bare=$2
data=$3
work=$4
. "$(dirname "$0")/checks.sh"
begin_checks "$work"
export MTOOLS_SKIP_CHECK=1
# Every run's scratch directory goes here, so a leftover shows.
mkdir scratch
TMPDIR=$work/scratch
export TMPDIR

"$make_bare" bare.efi
printf 'kernel bytes' > kernel.elf
# The kernel is no ELF file (pack warns): the card does not care.
"$zqimage" pack -o boot.efi --bootstrap bare.efi --module kernel:kernel.elf 2> pack.err

# byte DISK OFFSET: one byte of the disk as a decimal number.
byte() { od -An -tu1 -j "$2" -N1 "$1" | tr -d ' '; }
le32() { od -An -tu4 -j "$2" -N4 "$1" | tr -d ' '; }

# check_disk WHAT DISK: an MBR with one bootable FAT32 (LBA) partition from
# 1 MiB to the end of a disk whose size is a power of two.
check_disk() {
  size=$(stat -c %s "$2")
  [ $(( size & (size - 1) )) -eq 0 ] || fail "$1: disk size $size is no power of two"
  [ "$(byte "$2" 510)/$(byte "$2" 511)" = 85/170 ] || fail "$1: no MBR signature"
  [ "$(byte "$2" 446)" = 128 ] || fail "$1: partition 1 is not bootable"
  [ "$(byte "$2" 450)" = 12 ] || fail "$1: partition type $(byte "$2" 450), not 0x0c"
  [ "$(le32 "$2" 454)" = 2048 ] || fail "$1: partition starts at LBA $(le32 "$2" 454)"
  [ "$(le32 "$2" 458)" = $(( size / 512 - 2048 )) ] || fail "$1: partition does not fill the disk"
  [ "$(byte "$2" 466)" = 0 ] || fail "$1: a second partition"
  minfo -i "$2@@1M" :: | grep -q 'disk type="FAT32' || fail "$1: the partition is not FAT32"
}

# files DISK: every file on the partition, one path a line, sorted.
files() { mdir -i "$1@@1M" -/ -b :: | grep -v '/$' | sed 's|^::/||' | sort; }

# extract DISK PATH: a file of the partition to stdout.
extract() { mtype -i "$1@@1M" "::$2"; }

# The boards zqimage brings boot files for: the firmware each board reads
# (the Pi 4 has its first stage in an EEPROM: no bootcode.bin), the trees of
# the family's models (the firmware picks one; the B model's must be there)
# and its U-Boot.
while IFS='|' read -r board firmware family tree u_boot; do
  "$zqimage" sdcard --board "$board" -o "$board.img" boot.efi || fail "$board: exit status"
  check_disk "$board" "$board.img"
  ls "$TMPDIR" | grep -q . && fail "$board: scratch left in TMPDIR: $(ls "$TMPDIR")"

  trees=$(cd "$data/dtbs" && ls "$family"*.dtb)
  case " $(echo $trees) " in *" $tree "*) ;; *) fail "$board: no $tree among $(echo $trees)" ;; esac
  expected=$(printf '%s\n' $firmware $trees u-boot.bin config.txt boot.scr EFI/BOOT/BOOTAA64.EFI | sort)
  [ "$(files "$board.img")" = "$expected" ] ||
    fail "$board: the partition holds $(files "$board.img" | tr '\n' ' '), not $(echo $expected)"
  extract "$board.img" EFI/BOOT/BOOTAA64.EFI > on-card.efi
  cmp -s on-card.efi boot.efi || fail "$board: the image on the card differs from boot.efi"
  extract "$board.img" u-boot.bin > u-boot.bin
  cmp -s u-boot.bin "/usr/lib/u-boot/$u_boot/u-boot.bin" || fail "$board: not U-Boot's $u_boot build"
  for f in $trees; do
    extract "$board.img" "$f" | cmp -s - "$data/dtbs/$f" || fail "$board: $f differs"
  done
  for f in $firmware; do
    extract "$board.img" "$f" | cmp -s - "$data/raspi-firmware/$f" || fail "$board: $f differs"
  done

  extract "$board.img" config.txt > config.txt
  for line in arm_64bit=1 enable_uart=1 kernel=u-boot.bin; do
    grep -qx "$line" config.txt || fail "$board: config.txt lacks $line: $(cat config.txt)"
  done

  # The boot script is a U-Boot script image that starts the image from
  # the partition U-Boot found it on, away from U-Boot's own data.
  extract "$board.img" boot.scr > boot.scr
  mkimage -l boot.scr | grep -q 'Script' || fail "$board: boot.scr is no script image"
  grep -aq 'fatload ${devtype} ${devnum}:${distro_bootpart} 0x04000000 EFI/BOOT/BOOTAA64.EFI && bootefi 0x04000000 ${fdt_addr}' boot.scr ||
    fail "$board: boot.scr: $(tail -c +73 boot.scr)"
done <<'EOF_BOARDS'
rpi3|bootcode.bin start.elf start_cd.elf start_db.elf start_x.elf fixup.dat fixup_cd.dat fixup_db.dat fixup_x.dat|bcm2837-rpi-|bcm2837-rpi-3-b.dtb|rpi_3
rpi4|start4.elf start4cd.elf start4db.elf start4x.elf fixup4.dat fixup4cd.dat fixup4db.dat fixup4x.dat|bcm2711-rpi-|bcm2711-rpi-4-b.dtb|rpi_4
EOF_BOARDS

# The user's own boot files, subdirectories included, as they are and
# nothing of zqimage's beside them.
mkdir -p own/overlays
printf 'armstub=RPI_EFI.fd\n' > own/config.txt
head -c 5000 /dev/zero | tr '\0' 'f' > own/RPI_EFI.fd
printf 'overlay' > own/overlays/some.dtbo
for board in rpi5 rpi4; do
  "$zqimage" sdcard --board "$board" --firmware-dir own -o own.img boot.efi ||
    fail "$board --firmware-dir: exit status"
  check_disk "$board --firmware-dir" own.img
  [ "$(files own.img | tr '\n' ' ')" = "EFI/BOOT/BOOTAA64.EFI RPI_EFI.fd config.txt overlays/some.dtbo " ] ||
    fail "$board --firmware-dir: the partition holds $(files own.img | tr '\n' ' ')"
  extract own.img config.txt | cmp -s - own/config.txt || fail "$board --firmware-dir: config.txt changed"
  extract own.img EFI/BOOT/BOOTAA64.EFI | cmp -s - boot.efi || fail "$board --firmware-dir: image differs"
done

# The disk grows with what it holds: 70 MB of modules need 128 MiB.
head -c 70000000 /dev/urandom > big.bin
"$zqimage" pack -o big.efi --bootstrap bare.efi --module kernel:kernel.elf --module module:big.bin 2> pack.err
"$zqimage" sdcard --board rpi3 -o big.img big.efi || fail "big: exit status"
check_disk big big.img
[ "$(stat -c %s big.img)" -eq $(( 128 << 20 )) ] || fail "big: disk of $(stat -c %s big.img) bytes"
extract big.img EFI/BOOT/BOOTAA64.EFI | cmp -s - big.efi || fail "big: image differs"
rm -f big.bin big.efi big.img

# Refused inputs.
mkdir -p clash/efi/boot empty-data
printf 'x' > clash/efi/boot/bootaa64.efi
expect_error "no image" "cannot read packed image 'none.efi'" out.img \
  sdcard --board rpi3 -o out.img none.efi
expect_error "bare image" "'bare.efi' is no packed image" out.img \
  sdcard --board rpi3 -o out.img bare.efi
expect_error "unknown board" "rpi2 not in {rpi3,rpi4,rpi5}" out.img \
  sdcard --board rpi2 -o out.img boot.efi
expect_error "rpi5 alone" "zqimage brings no boot files for rpi5: give a firmware of your own with --firmware-dir" \
  out.img sdcard --board rpi5 -o out.img boot.efi
expect_error "no firmware dir" "firmware directory 'nothere' is no directory" out.img \
  sdcard --board rpi5 --firmware-dir nothere -o out.img boot.efi
expect_error "image in firmware dir" "firmware directory 'clash' holds EFI/BOOT/BOOTAA64.EFI" out.img \
  sdcard --board rpi5 --firmware-dir clash -o out.img boot.efi
expect_error "no data" "zqimage's boot files for rpi4 are incomplete: no 'empty-data/raspi-firmware'" \
  out.img sdcard --board rpi4 --data-dir empty-data -o out.img boot.efi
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
expect_error "no room" "genimage failed" out.img sdcard --board rpi3 -o out.img boot.efi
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
