#!/usr/bin/env bash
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
#   --sign                  sign the packed image with the tests' key
#                           (test/signing-key.sh)
#   --change-module         then change one byte of the data module
#   --expect NAME           expectation file expect/NAME for check-log.sh;
#                           repeatable, the files are checked as one list
#   --machine, --cpu, --secure-boot, --timeout, --key-after, --until: passed
#                           to boot.sh
#
# The log stays in WORKDIR (console.raw, console.log, console.err) and is
# printed whenever the test fails. Exits 77 (skipped) when the bootstrapper
# or the image builder has not been built.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
work=$1
shift

bootstrap=
zqimage=
cmdline=
sign=false
change_module=false
expects=()
boot_args=()
while [ $# -gt 0 ]; do
  case $1 in
    --bootstrap) bootstrap=$2; shift 2 ;;
    --zqimage)   zqimage=$2; shift 2 ;;
    --cmdline)   cmdline=$2; shift 2 ;;
    --sign)      sign=true; shift ;;
    --change-module) change_module=true; shift ;;
    --secure-boot) boot_args+=("$1"); shift ;;
    --expect)    expects+=("$here/expect/$2"); shift 2 ;;
    --machine|--cpu|--timeout|--key-after|--until) boot_args+=("$1" "$2"); shift 2 ;;
    *) echo "run-test.sh: unknown argument '$1'" >&2; exit 2 ;;
  esac
done

for piece in "$bootstrap" "$zqimage"; do
  if [ -z "$piece" ] || [ ! -f "$piece" ]; then
    echo "run-test.sh: '$piece' is not built (make image): skipped"
    exit 77
  fi
done

rm -rf "$work"
mkdir -p "$work"
log=$work/console

show_log() {
  echo "---- console log ($log.log) ----"
  cat "$log.log" 2>/dev/null || true
  echo "---- emulator messages ($log.err) ----"
  cat "$log.err" 2>/dev/null || true
  echo "----"
}

# Modules: the stand-in kernel (see standin-kernel.S) and a data module.
aarch64-linux-gnu-as "$here/standin-kernel.S" -o "$work/kernel.o"
aarch64-linux-gnu-ld -n -Ttext=0 -e _start -z noexecstack "$work/kernel.o" -o "$work/kernel.elf"
head -c 20000 /dev/zero | tr '\0' 'd' >"$work/data.bin"

"$zqimage" pack -o "$work/image.efi" --bootstrap "$bootstrap" --cmdline "$cmdline" \
  --module "kernel:$work/kernel.elf" --module "module:$work/data.bin"
if $sign; then
  # shellcheck source=../signing-key.sh
  source "$here/../signing-key.sh"
  with_test_passphrase "$zqimage" sign --key "$test_signing_key" --cert "$test_signing_cert" \
    "$work/image.efi"
fi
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
bash "$here/make-sd.sh" "$work/disk.img" "$work/image.efi"

status=0
bash "$here/boot.sh" --disk "$work/disk.img" --log "$log" "${boot_args[@]}" || status=$?

if [ "$status" -ne 0 ]; then
  echo "run-test.sh: the boot ended with status $status (124: time limit)"
  show_log
  exit 1
fi
if ! bash "$here/check-log.sh" "$log.log" "${expects[@]}"; then
  show_log
  exit 1
fi
echo "run-test.sh: passed ($log.log)"
