#!/bin/sh
# A kernel of one's own, outside the tree: make install's script puts the
# tools, the bare image, the contract header, its pkg-config file and the
# example under a prefix; a copy of the installed example builds as C against
# the installed header alone (found through pkg-config), the installed
# zqimage packs it onto the installed bare image it finds by itself, and the
# installed zqsim boots it to the hand-over.
# Usage: installed_example_test.sh INSTALL_SH ZQIMAGE ZQSIM BOOTSTRAP_EFI WORKDIR
set -eu
install_sh=$1
zqimage=$2
zqsim=$3
bare=$4
work=$5
. "$(dirname "$0")/checks.sh"
begin_checks "$work"

prefix=$work/prefix
PREFIX=$prefix bash "$install_sh" "$zqimage" "$zqsim" "$bare" man > install.txt 2>&1 ||
  fail "install: $(cat install.txt)"

cp -r "$prefix/share/zq-bootstrap/examples/hello-kernel" my-kernel

# The contract's code is what the example runs: each of its c blocks (the
# putc of each board's serial port) is a run of lines of kernel.c, each ld
# block (the PHDRS block) one of kernel.ld.
contract=$prefix/share/doc/zq-bootstrap/kernel-contract.md
for kind in c ld; do
  case $kind in c) source=kernel.c ;; ld) source=kernel.ld ;; esac
  awk -v kind="$kind" -v source="my-kernel/$source" '
    BEGIN { while ((getline line < source) > 0) text = text line "\n" }
    $0 == "```" kind { on = 1; block = ""; next }
    on && /^```/     { on = 0; blocks++
                       if (!index(text, block)) { print "not in " source ":\n" block; bad = 1 } }
    on               { block = block $0 "\n" }
    END { if (!blocks) { print "no " kind " block"; bad = 1 }; exit bad }' "$contract" \
    > contract-$kind.txt || fail "kernel-contract.md: $(cat contract-$kind.txt)"
done
PKG_CONFIG_PATH=$prefix/lib/pkgconfig make -C my-kernel > build.txt 2>&1 ||
  fail "the installed example does not build: $(tail -n 5 build.txt)"
grep -q -- "-std=c99 .*-idirafter $prefix/include .*-c kernel.c" build.txt ||
  fail "the example is not built as C against the installed header: $(cat build.txt)"
# Without the pkg-config file the build says what it misses.
PKG_CONFIG_PATH=$work/none PKG_CONFIG_LIBDIR=$work/none make -C my-kernel clean all \
  > nopc.txt 2>&1 && fail "the example builds without zq-bootstrap.pc"
grep -q "zq-bootstrap.pc not found" nopc.txt || fail "no pkg-config file: $(cat nopc.txt)"
PKG_CONFIG_PATH=$prefix/lib/pkgconfig make -C my-kernel > build.txt 2>&1 ||
  fail "the installed example does not build again: $(tail -n 5 build.txt)"

"$prefix/bin/zqimage" pack -o my-kernel.efi \
  --module "kernel:my-kernel/hello-kernel.elf:cmdline=hello-kernel -nokdx" > pack.txt 2>&1 ||
  fail "pack onto the installed bare image: $(cat pack.txt)"
[ -s pack.txt ] && fail "pack of the example warns: $(cat pack.txt)"
"$prefix/bin/zqsim" --board rpi4 my-kernel.efi > boot.txt 2>&1 ||
  fail "zqsim: exit status $? (no hand-over): $(tail -n 5 boot.txt)"
# The file's size follows the folders its debugging information names.
kernel_end=$(printf '%#x' $((0x1100000 + $(stat -c %s my-kernel/hello-kernel.elf))))
for line in "  found node 0 kernel info page (via ELF) at 0x201000" \
            "  Starting kernel hello-kernel at 00200000" \
            "  node 0, version 0x87004444" \
            "    0 kernel    [0x1100000, $kernel_end) \"hello-kernel -nokdx\""; do
  tr -d '\r' < boot.txt | grep -q -x -F -- "$line" || fail "zqsim: no line '$line' in: $(cat boot.txt)"
done

end_checks "installed example"
