#!/usr/bin/env bash
# run-demo.sh [BUILD]: packs a demo image and boots it on the emulated
# Raspberry Pi 3 B under U-Boot, showing the board's serial console.
#
# The modules are the test payloads from BUILD/payloads when they have been
# built (the test kernel, the root pager, the root task and the data
# modules); otherwise two small stand-in files, with which the boot stops at
# the kernel scan. Whenever the boot reaches the reset prompt the key is
# pressed for you; the watchdog reset then ends the emulator. A time limit
# stops a run that never ends. The log stays in BUILD/demo.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-build}" && pwd)
work=$build/demo
payloads=$build/payloads

for piece in "$build/bootstrap.efi" "$build/zqimage"; do
  if [ ! -f "$piece" ]; then
    echo "run-demo: $piece is missing (make image)" >&2
    exit 1
  fi
done

rm -rf "$work"
mkdir -p "$work"

modules=()
if [ -f "$payloads/test-kernel.elf" ]; then
  modules+=(--module "kernel:$payloads/test-kernel.elf")
  [ -f "$payloads/root-pager.elf" ] && modules+=(--module "rootpager:$payloads/root-pager.elf")
  [ -f "$payloads/root-task.elf" ] && modules+=(--module "roottask:$payloads/root-task.elf")
  for data in "$payloads"/data/*; do
    [ -f "$data" ] && modules+=(--module "module:$data")
  done
  echo "run-demo: modules from $payloads"
else
  printf 'stand-in kernel module\n' >"$work/kernel.bin"
  printf 'stand-in data module\n' >"$work/data.txt"
  modules+=(--module "kernel:$work/kernel.bin" --module "module:$work/data.txt")
  echo "run-demo: no test payloads in $payloads, packing stand-in modules"
fi

"$build/zqimage" pack -o "$work/image.efi" --bootstrap "$build/bootstrap.efi" "${modules[@]}"
bash "$here/make-sd.sh" "$work/disk.img" "$work/image.efi"

echo "run-demo: booting on the emulated Raspberry Pi 3 B"
echo "------------------------------------------------------------------------"
status=0
bash "$here/boot.sh" --disk "$work/disk.img" --log "$work/console" --show --timeout 60 \
  --key-after "Key press reboots..." || status=$?
echo "------------------------------------------------------------------------"
case $status in
  0)   echo "run-demo: the board reset itself; log in $work/console.log" ;;
  124) echo "run-demo: stopped after 60 s without a reset; log in $work/console.log" ;;
  *)   echo "run-demo: the emulator ended with status $status; see $work/console.err" ;;
esac
exit "$status"
