#!/bin/sh
# shellcheck disable=SC2086 # $key is an option list split into words on purpose (sh has no arrays)
# Output files where users write them: a card's FAT partition mounted through
# FUSE (fusefat: no file modes, no unnamed files), the answers of such file
# systems and a full or refused one given by a fault shim in front of the C
# library, outputs that are symbolic links, extract that overwrites nothing
# unless told to, and what a killed run leaves, which the next run removes.
# Usage: zqimage_outputs.sh ZQIMAGE MAKE_BARE_IMAGE FAULT_SHIM WORKDIR
set -eu
zqimage=$1
make_bare=$2
shim=$3
work=$4
here=$(cd "$(dirname "$0")" && pwd)
. "$here/checks.sh"
. "$here/../signing-key.sh"
begin_checks "$work"
scratch_tmpdir
# Two packs of the same files are the same bytes.
SOURCE_DATE_EPOCH=86400
export SOURCE_DATE_EPOCH
key="--key $test_signing_key --cert $test_signing_cert"
real_zqimage=$zqimage

"$make_bare" bare.efi
printf 'kernel bytes' > kernel.elf
printf 'first module' > a.bin
printf 'second module, longer' > b.bin

# pack_to OUT MODULE: the kernel and MODULE packed into OUT.
pack_to() {
  "$zqimage" pack -o "$1" --bootstrap bare.efi --module kernel:kernel.elf --module "module:$2" 2> pack.err
}
pack_to a.efi a.bin
pack_to b.efi b.bin

# temporaries DIR: the temporaries of outputs left in DIR.
temporaries() { ls -A "$1" | grep '^\.zqimage-' || true; }

# signed WHAT FILE: FILE verifies against the test key.
signed() {
  sbverify --cert "$test_signing_cert" "$2" > /dev/null 2>&1 || fail "$1: $2 does not verify"
}

# written_replaced_signed WHAT DIR: pack into DIR/out.efi, pack over it, sign
# it in place; each gives what it gives elsewhere and leaves no temporary.
written_replaced_signed() {
  out=$2/out.efi
  rm -f "$out"
  pack_to "$out" a.bin || fail "$1: pack: $(cat pack.err)"
  cmp -s "$out" a.efi || fail "$1: the packed image differs"
  pack_to "$out" b.bin || fail "$1: pack over it: $(cat pack.err)"
  cmp -s "$out" b.efi || fail "$1: the replaced image differs"
  with_test_passphrase "$zqimage" sign $key "$out" 2> sign.err || fail "$1: sign: $(cat sign.err)"
  signed "$1" "$out"
  [ -z "$(temporaries "$2")" ] || fail "$1: temporaries left: $(temporaries "$2")"
}

# The shim's faults, one run each (see fault_shim.c): a mode the file system
# cannot keep is no error, with or without unnamed files; what keeps the
# file from being made or written is, and leaves nothing behind.
cat > faulty-zqimage <<EOF_FAULTY
#!/bin/sh
LD_PRELOAD=$shim exec "$real_zqimage" "\$@"
EOF_FAULTY
chmod +x faulty-zqimage
zqimage=./faulty-zqimage
mkdir faults
while IFS='|' read -r fault outcome; do
  ZQ_FAULT=$fault
  export ZQ_FAULT
  if [ "$outcome" = written ]; then
    written_replaced_signed "$fault" faults
  else
    expect_error "$fault" "$outcome" faults/out.efi pack -o faults/out.efi --bootstrap bare.efi \
      --module kernel:kernel.elf
    [ -z "$(temporaries faults)" ] || fail "$fault: temporaries left: $(temporaries faults)"
  fi
done <<'EOF_FAULTS'
fchmod:EPERM|written
fchmod:ENOSYS|written
fchmod:EOPNOTSUPP|written
tmpfile:EOPNOTSUPP,fchmod:EPERM|written
tmpfile:EOPNOTSUPP,fchmod:ENOSYS|written
fchmod:EIO|cannot write 'faults/out.efi': Input/output error
tmpfile:EACCES|cannot write 'faults/out.efi': Permission denied
pwrite:ENOSPC|cannot write 'faults/out.efi': No space left on device
tmpfile:EOPNOTSUPP,pwrite:ENOSPC|cannot write 'faults/out.efi': No space left on device
EOF_FAULTS
unset ZQ_FAULT

# A card's boot partition as users mount it: FAT through FUSE. The image
# goes where the firmware looks, is replaced and signed in place; an image
# the partition has no room for is refused and the old one stays.
zqimage=$real_zqimage
truncate -s 40M fat.img
mkfs.vfat -F 32 -n CARD fat.img > /dev/null
mkdir card
# unmount DIR: FUSE's own tool, of libfuse 2 or 3, whichever fusefat came with.
unmount() { fusermount -u "$1" 2> /dev/null || fusermount3 -u "$1"; }
if fusefat -o rw+ fat.img card > fusefat.log 2>&1; then
  trap 'unmount "$work/card"' EXIT
  mkdir -p card/EFI/BOOT
  written_replaced_signed "fusefat" card/EFI/BOOT
  head -c 50000000 /dev/zero > huge.bin
  cp card/EFI/BOOT/out.efi before.efi
  "$zqimage" pack -o card/EFI/BOOT/out.efi --bootstrap bare.efi --module kernel:kernel.elf \
    --module module:huge.bin > /dev/null 2> stderr.txt && fail "fusefat, full: exit status 0"
  # fusefat says "Operation not permitted" where the kernel says ENOSPC.
  grep -q "cannot write 'card/EFI/BOOT/out.efi': " stderr.txt ||
    fail "fusefat, full: $(cat stderr.txt)"
  cmp -s card/EFI/BOOT/out.efi before.efi || fail "fusefat, full: the old image changed"
  [ -z "$(temporaries card/EFI/BOOT)" ] || fail "fusefat, full: left $(temporaries card/EFI/BOOT)"
  unmount card
  trap - EXIT
  MTOOLS_SKIP_CHECK=1 mtype -i fat.img ::/EFI/BOOT/out.efi > unmounted.efi
  cmp -s unmounted.efi before.efi || fail "fusefat: the partition does not hold the signed image"
else
  fail "fusefat cannot mount a FAT image here: $(cat fusefat.log)"
fi

# A symbolic link as output is written through to its file, as cp does,
# however many links lead there; sign of a link in place signs the file.
pack_to real.efi a.bin
ln -s real.efi link.efi
ln -s link.efi link2.efi
pack_to link2.efi b.bin || fail "pack through links: $(cat pack.err)"
[ -L link.efi ] && [ -L link2.efi ] || fail "pack through links replaced a link"
cmp -s real.efi b.efi || fail "pack through links: real.efi is not the image"
with_test_passphrase "$zqimage" sign $key link.efi 2> sign.err || fail "sign link: $(cat sign.err)"
[ -L link.efi ] || fail "sign link: the link was replaced"
signed "sign link" real.efi
pack_to real.efi a.bin
with_test_passphrase "$zqimage" sign $key -o link2.efi a.efi 2> sign.err ||
  fail "sign -o link: $(cat sign.err)"
[ -L link2.efi ] || fail "sign -o link: the link was replaced"
signed "sign -o link" real.efi
# A link that leads nowhere is refused; nothing is made where it points.
ln -s gone.efi dangling.efi
pack_to dangling.efi a.bin && fail "dangling link: exit status 0"
grep -q "cannot write 'dangling.efi': a symbolic link to 'gone.efi', which does not exist" pack.err ||
  fail "dangling link: $(cat pack.err)"
[ -e gone.efi ] && fail "dangling link: gone.efi was made"

# extract writes over nothing that is there unless --force: a run that
# meets a file of the same name writes none of the modules and names it.
"$zqimage" extract a.efi ex > first.txt || fail "extract: exit status"
kernel_file=$(sed -n 1p first.txt)
module_file=$(sed -n 2p first.txt)
printf 'mine' > "$module_file"
rm "$kernel_file"
"$zqimage" extract a.efi ex > /dev/null 2> stderr.txt && fail "extract over a file: exit status 0"
grep -qF "'$module_file' exists: module 1 is not written over it (--force overwrites it)" stderr.txt ||
  fail "extract over a file: $(cat stderr.txt)"
[ "$(cat "$module_file")" = mine ] || fail "extract over a file: the file was changed"
[ -e "$kernel_file" ] && fail "extract over a file: wrote $kernel_file all the same"
"$zqimage" extract --force a.efi ex > /dev/null || fail "extract --force: exit status"
cmp -s "$module_file" a.bin || fail "extract --force: $module_file is not the module"
cmp -s "$kernel_file" kernel.elf || fail "extract --force: $kernel_file is not the kernel"

# A run killed while it writes (the shim holds it once its temporary is
# there) leaves a temporary named for its process; the next output written
# into the folder removes it, but never the temporary of a run still alive,
# and the next run of zqimage removes a killed run's scratch directory.
# start_held_pack OUT: a pack held in the middle, its process in held_pid.
start_held_pack() {
  ZQ_FAULT=tmpfile:EOPNOTSUPP,stall LD_PRELOAD=$shim "$zqimage" pack -o "$1" \
    --bootstrap "$work/bare.efi" --module kernel:"$work/kernel.elf" 2> /dev/null &
  held_pid=$!
  tries=0
  until ls -A | grep -q "^\.zqimage-$held_pid-"; do
    tries=$((tries + 1))
    [ "$tries" -lt 100 ] || { fail "held pack: no temporary"; break; }
    sleep 0.1
  done
}
mkdir killed
cd killed
start_held_pack killed.efi
killed_pid=$held_pid
kill -KILL "$killed_pid"
wait "$killed_pid" || true
[ -n "$(temporaries .)" ] || fail "killed pack: no temporary left to remove"
start_held_pack live.efi
live_pid=$held_pid
mkdir "$TMPDIR/zqimage-sign-$killed_pid-AbCdEf"
printf 'left' > "$TMPDIR/zqimage-sign-$killed_pid-AbCdEf/packed.efi"
(cd .. && pack_to killed/next.efi a.bin) || fail "after the killed pack: exit status"
[ "$(temporaries .)" = "$(ls -A | grep "^\.zqimage-$live_pid-")" ] ||
  fail "after the killed pack: temporaries $(temporaries .), not only the live run's"
with_test_passphrase "$zqimage" sign $key next.efi 2> ../sign.err || fail "sign: $(cat ../sign.err)"
[ -z "$(ls -A "$TMPDIR")" ] || fail "the killed run's scratch stays: $(ls -A "$TMPDIR")"
kill -TERM "$live_pid"
wait "$live_pid" || true
[ -z "$(temporaries .)" ] || fail "a terminated run left $(temporaries .)"
cd ..

end_checks zqimage_outputs
