#!/bin/sh
# Every tool over the layouts another image builder may make: verify, list
# --json, check, extract, sdcard and sign accept each and report the same
# modules as for zqimage pack's layout of the same modules, and zqsim hands
# over the same modules (addresses aside).
# Usage: foreign_layouts.sh ZQIMAGE ZQSIM FOREIGN_IMAGE BUILD WORKDIR
set -eu
zqimage=$1
zqsim=$2
foreign=$3
build=$4
work=$5
here=$(cd "$(dirname "$0")" && pwd)
. "$here/checks.sh"
. "$here/../signing-key.sh"
begin_checks "$work"
scratch_tmpdir
mkdir images
payloads=$build/payloads
"$zqimage" pack -o images/canonical.efi --bootstrap "$build/bootstrap.efi" \
  --cmdline "-modaddr 0x2000000" \
  --module "kernel:$payloads/test-kernel.elf:cmdline=ombrel -nokdx" \
  --module "rootpager:$payloads/root-pager.elf:nodes=0-3" \
  --module "roottask:$payloads/root-task.elf:reloc=1" \
  --module "module:$payloads/data/config.txt:name=rom/config:nodes=0" \
  --module "module:$payloads/data/small.bin:name=rom/small"
for layout in $("$foreign" layouts); do
  "$foreign" "$build/bootstrap.efi" images/canonical.efi "$layout" "images/$layout.efi"
done

# What each tool reports of an image, without where its parts lie.
modules_of() {
  "$zqimage" list --json "$1" \
    | jq -c '[.modules[] | {index, kind, name, cmdline, size, md5, md5_compressed, attributes}]'
}
handover_of() {
  "$zqsim" --json "$1" \
    | jq -c '{exit_status, modules: [.handover.module_block.modules[]
               | {kind, cmdline, size: (.end - .start), md5}]}'
}

modules_of images/canonical.efi > canonical.modules
handover_of images/canonical.efi > canonical.handover
"$zqimage" check images/canonical.efi 2>&1 | sed 's|images/canonical.efi|IMAGE|' > canonical.check
"$zqimage" extract images/canonical.efi canonical.extract > /dev/null
grep -q '"md5"' canonical.modules || fail "canonical: no modules listed"
grep -q '"exit_status":0' canonical.handover || fail "canonical: no hand-over"

for image in images/*.efi; do
  name=$(basename "$image" .efi)
  [ "$name" = canonical ] && continue
  "$zqimage" verify "$image" > /dev/null 2> err.txt || fail "$name: verify: $(cat err.txt)"
  modules_of "$image" > modules.txt 2> err.txt || fail "$name: list --json: $(cat err.txt)"
  cmp -s modules.txt canonical.modules || fail "$name: list --json: $(cat modules.txt)"
  "$zqimage" check "$image" 2>&1 | sed "s|$image|IMAGE|" > check.txt
  cmp -s check.txt canonical.check || fail "$name: check: $(cat check.txt)"
  rm -rf extract
  "$zqimage" extract "$image" extract > /dev/null 2> err.txt || fail "$name: extract: $(cat err.txt)"
  diff -r extract canonical.extract > /dev/null || fail "$name: extract: other files"
  "$zqimage" sdcard --board rpi3 -o card.img "$image" > /dev/null 2> err.txt \
    || fail "$name: sdcard: $(cat err.txt)"
  with_test_passphrase "$zqimage" sign --key "$test_signing_key" --cert "$test_signing_cert" \
    -o signed.efi "$image" > /dev/null 2> err.txt || fail "$name: sign: $(cat err.txt)"
  modules_of signed.efi > signed.txt 2> err.txt || fail "$name: list of the signed image"
  cmp -s signed.txt canonical.modules || fail "$name: signed image lists other modules"
  handover_of "$image" > handover.txt 2> err.txt || fail "$name: zqsim: $(cat err.txt)"
  cmp -s handover.txt canonical.handover || fail "$name: zqsim hands over $(cat handover.txt)"
done
end_checks foreign_layouts
