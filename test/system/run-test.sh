#!/usr/bin/env bash
# shellcheck disable=SC2154 # rig.sh's rig_driver sets workdir and the inputs (bootstrap, zqimage, payloads, check, zqsim, symbols, firmware: printf -v)
# run-test.sh WORKDIR [options]: one emulated boot as a test.
#
# Packs the bootstrapper with a stand-in kernel, a data module and a command
# line, puts it on a disk, boots it, and checks that the run ended by itself
# (boot.sh status 0: the board reset itself, or the --until text came) and
# what the console showed. Options:
#
#   --bootstrap FILE        the bare image (build/bootstrap.efi)
#   --zqimage FILE          the image builder
#   --cmdline TEXT          the bootstrapper's command line (default empty)
#   --secure-boot KEYS      the virt machine's EDK2 enforces Secure Boot and
#                           trusts KEYS: "test", Debian's test key of that
#                           EDK2 (rig.sh), or "own", a PK, KEK and db
#                           made for this run and enrolled with virt-fw-vars
#   --sign KEYS             sign the packed image with the test key, or with
#                           this run's own db key
#   --change-module         then change one byte of the data module
#   --expect NAME           expectation file expect/NAME for check-log.sh;
#                           repeatable, the files are checked as one list
#   --big-module MIB        pack a further data module of MIB MiB (numbers,
#                           no period in them); on the Raspberry Pis the
#                           emulator then puts the image into RAM (rig.sh's
#                           rig_preloads)
#   --machine, --firmware   the machine and its firmware (boot.sh)
#   --cpu, --timeout, --key-after, --key-on, --until: passed to boot.sh
#
# The log stays in WORKDIR (console.raw, console.log, console.err) and is
# printed whenever the test fails. A bootstrapper or image builder that has
# not been built fails the test: nothing skips.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=rig.sh
source "$here/rig.sh"
rig_driver "$@"

cmdline=
secure_boot=
sign=
change_module=false
expects=()
boot_args=()
machine=raspi3b
big_mib=
rig_option --cmdline cmdline value
rig_option --secure-boot secure_boot value
rig_option --sign sign value
rig_option --change-module change_module flag
rig_option --expect expects list
rig_option --big-module big_mib value
rig_option --machine machine value
for passed in --cpu --timeout --key-after --key-on --until; do
  rig_option "$passed" boot_args pass
done
rig_parse "${rig_args[@]}"

rig_require_built "make image" "$bootstrap" "$zqimage"
rig_firmware_files "$machine"
rig_start "$workdir"

# Modules: the stand-in kernel (see standin-kernel.S) and a data module.
aarch64-linux-gnu-as "$here/standin-kernel.S" -o "$work/kernel.o"
aarch64-linux-gnu-ld -n -Ttext=0 -e _start -z noexecstack "$work/kernel.o" -o "$work/kernel.elf"
head -c 20000 /dev/zero | tr '\0' 'd' >"$work/data.bin"
modules=(--module "kernel:$work/kernel.elf" --module "module:$work/data.bin")
if [ -n "$big_mib" ]; then
  rig_big_module "$work/big.bin" "$big_mib"
  modules+=(--module "module:$work/big.bin")
fi

"$zqimage" pack -o "$work/image.efi" --bootstrap "$bootstrap" --cmdline "$cmdline" "${modules[@]}"
# shellcheck source=../signing-key.sh
source "$here/../signing-key.sh"
# This run's own keys, made as docs/secure-boot.md makes them (no pass phrase).
own_keys() {
  [ -f "$work/keys/db.key" ] && return 0
  mkdir -p "$work/keys"
  for k in PK KEK db; do
    openssl req -x509 -newkey rsa:2048 -nodes -subj "/CN=Own test $k/" -days 3650 \
      -keyout "$work/keys/$k.key" -out "$work/keys/$k.crt" 2>/dev/null
  done
}
case $secure_boot in
  '') ;;
  test) boot_args+=(--secure-boot --vars "$edk2_test_vars") ;;
  own)
    own_keys
    # EDK2 formats its blank store only when it first starts, so the own keys
    # go into Debian's Secure Boot store in place of its test key.
    owner=$(cat /proc/sys/kernel/random/uuid)
    virt-fw-vars -i "$edk2_test_vars" -o "$work/vars.fd" -d PK -d KEK -d db -d dbx \
      --set-pk "$owner" "$work/keys/PK.crt" --add-kek "$owner" "$work/keys/KEK.crt" \
      --add-db "$owner" "$work/keys/db.crt" --secure-boot >"$work/vars.log" 2>&1
    boot_args+=(--secure-boot --vars "$work/vars.fd") ;;
  *) echo "run-test.sh: --secure-boot takes test or own, not '$secure_boot'" >&2; exit 2 ;;
esac
case $sign in
  '') ;;
  # The test key of the run's EDK2; U-Boot, which checks no signature, has
  # none, and its runs take Debian 12's.
  test) with_test_passphrase "$zqimage" sign --key "${edk2_test_key:-$test_signing_key}" \
          --cert "${edk2_test_cert:-$test_signing_cert}" "$work/image.efi" ;;
  own)
    own_keys
    "$zqimage" sign --key "$work/keys/db.key" --cert "$work/keys/db.crt" "$work/image.efi" ;;
  *) echo "run-test.sh: --sign takes test or own, not '$sign'" >&2; exit 2 ;;
esac
if $change_module; then
  # A byte in the middle of the data module, all of whose bytes are "d".
  grep -obUaE -m1 'd{64}' "$work/image.efi" >"$work/data-at.txt"
  at=$(head -n1 "$work/data-at.txt" | cut -d: -f1)
  printf e | dd of="$work/image.efi" bs=1 seek=$(( at + 10000 )) conv=notrunc status=none
  if "$zqimage" verify "$work/image.efi" >/dev/null 2>&1; then
    echo "run-test.sh: the changed byte missed the data module" >&2
    exit 1
  fi
fi
rig_boot "$work/image.efi" "${boot_args[@]}"
if [ "$status" -ne 0 ]; then
  rig_fail "the boot ended with status $status (124: time limit)"
  rig_finish
fi
rig_check_log "${expects[@]}"
rig_finish
