#!/bin/sh
# make install's script: every piece in its place below DESTDIR and PREFIX
# with its mode, man pages made from the tools' own --help, and installed
# tools that run.
# Usage: install_test.sh INSTALL_SH ZQIMAGE ZQSIM MAKE_BARE_IMAGE WORKDIR
set -eu
install_sh=$1
zqimage=$2
zqsim=$3
make_bare=$4
work=$5
. "$(dirname "$0")/checks.sh"
begin_checks "$work"

# The script copies the bare image and its symbol file as they are:
# stand-ins serve.
"$make_bare" bare.efi
bare=bare.efi
printf 'symbols' > bare.debug
DESTDIR=$work/stage PREFIX=/opt/zq bash "$install_sh" "$zqimage" "$zqsim" "$bare" man \
  > install.txt 2>&1 || fail "install: $(cat install.txt)"

root=stage/opt/zq
docs=$(cd "$(dirname "$install_sh")/../docs" && ls -- *.md)
[ -n "$docs" ] || fail "install: no pages in docs/"
for entry in 755:bin/zqimage 755:bin/zqsim 644:lib/zq-bootstrap/bootstrap.efi \
             644:lib/zq-bootstrap/bootstrap.debug \
             644:include/zq-bootstrap/kernel_info.h 644:lib/pkgconfig/zq-bootstrap.pc \
             644:share/zq-bootstrap/examples/hello-kernel/Makefile \
             644:share/zq-bootstrap/examples/hello-kernel/kernel.c \
             644:share/zq-bootstrap/examples/hello-kernel/kernel.ld \
             644:share/zq-bootstrap/examples/hello-kernel/start.S \
             644:share/doc/zq-bootstrap/README.md \
             $(for page in $docs; do echo "644:share/doc/zq-bootstrap/$page"; done) \
             644:share/zqimage/u-boot/rpi_3/u-boot.bin 644:share/zqimage/raspi-firmware/start4.elf \
             644:share/zqimage/dtbs/bcm2837-rpi-3-b.dtb \
             644:share/man/man1/zqimage.1 644:share/man/man1/zqsim.1; do
  file=$root/${entry#*:}
  [ -f "$file" ] || { fail "install: no $file"; continue; }
  mode=$(stat -c %a "$file")
  [ "$mode" = "${entry%%:*}" ] || fail "install: $file has mode $mode"
done
cmp -s "$bare" "$root/lib/zq-bootstrap/bootstrap.efi" || fail "install: the bare image differs"
cmp -s bare.debug "$root/lib/zq-bootstrap/bootstrap.debug" || fail "install: the symbol file differs"
# The pkg-config file names the installed prefix, not the staging directory.
PKG_CONFIG_PATH=$root/lib/pkgconfig pkg-config --cflags zq-bootstrap > cflags.txt ||
  fail "pkg-config: $(cat cflags.txt)"
# shellcheck disable=SC2046,SC2005 # the words of cflags.txt joined by single blanks
[ "$(echo $(cat cflags.txt))" = "-I/opt/zq/include" ] || fail "pkg-config --cflags: $(cat cflags.txt)"
[ -e /opt/zq ] && fail "install: wrote outside DESTDIR"

"$root/bin/zqimage" --version > version.txt || fail "installed zqimage: exit status"
grep -q -x "zqimage [0-9.]*" version.txt || fail "installed zqimage: $(cat version.txt)"
version=$(head -n 1 version.txt | cut -d' ' -f2)
# The installed zqimage finds its installed data directory (boot files and
# trees; the kernel is no ELF file, which the card's boot check refuses
# without --force).
printf 'kernel bytes' > kernel.elf
# The two packs compared below must not differ by their creation dates,
# which the clock gives to the second.
export SOURCE_DATE_EPOCH=1700000000
"$root/bin/zqimage" pack -o packed.efi --bootstrap "$bare" --module kernel:kernel.elf 2> pack.err
# Without --bootstrap it takes the installed bare image, and says so when
# there is none.
"$root/bin/zqimage" pack -o default.efi --module kernel:kernel.elf 2> pack.err ||
  fail "installed zqimage pack without --bootstrap: $(cat pack.err)"
cmp -s packed.efi default.efi || fail "pack without --bootstrap took another bare image"
mv "$root/lib/zq-bootstrap/bootstrap.efi" bare-aside.efi
"$root/bin/zqimage" pack -o none.efi --module kernel:kernel.elf 2> pack.err &&
  fail "pack without any bare image succeeded"
grep -q "none installed at '$PWD/$root/lib/zq-bootstrap/bootstrap.efi'" pack.err ||
  fail "pack without any bare image: $(cat pack.err)"
mv bare-aside.efi "$root/lib/zq-bootstrap/bootstrap.efi"
"$root/bin/zqimage" sdcard --force --board rpi4 -o card.img packed.efi > sdcard.txt 2>&1 ||
  fail "installed zqimage sdcard: $(cat sdcard.txt)"
for tool in zqimage zqsim; do
  page=$root/share/man/man1/$tool.1
  upper=$(echo "$tool" | tr '[:lower:]' '[:upper:]')
  grep -q "^\.TH $upper \"1\" .* \"$tool $version\"" "$page" || fail "$tool.1: $(head -n 3 "$page")"
  grep -q "^\.SH NAME" "$page" && grep -q "^\.SH OPTIONS" "$page" || fail "$tool.1: no NAME or OPTIONS"
done
grep -q "^\.SH SYNOPSIS" "$root/share/man/man1/zqimage.1" || fail "zqimage.1: no SYNOPSIS"
for option in '\\-\\-bootstrap' '\\-\\-config' '\\-\\-strict' '\\-\\-json'; do
  grep -q -- "$option" "$root/share/man/man1/zqimage.1" || fail "zqimage.1 has no $option"
done
grep -q -- '\\-\\-board' "$root/share/man/man1/zqsim.1" || fail "zqsim.1 has no --board"
# Beyond --help: examples, the installed files by their installed paths, and
# the related pages.
for tool in zqimage zqsim; do
  page=$root/share/man/man1/$tool.1
  for section in EXAMPLES FILES "SEE ALSO"; do
    grep -q "^\.SH \"*$section\"*\$" "$page" || fail "$tool.1: no $section section"
  done
  grep -q '/opt/zq/share/doc/zq\\-bootstrap/' "$page" || fail "$tool.1: FILES not under the prefix"
done
# The module table keeps a row per field (a paragraph each, not one run-on).
grep -A1 '^\.TP' "$root/share/man/man1/zqimage.1" | grep -q -x 'cmdline=' ||
  fail "zqimage.1: the module table's rows run together"

end_checks "install"
