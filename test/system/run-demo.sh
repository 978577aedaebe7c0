#!/usr/bin/env bash
# run-demo.sh BUILD [--board rpi3|rpi4|virt] [--firmware NAME] [--image FILE|--card FILE]
#             [--until TEXT] [--timeout SECONDS] [--cpu NAME] [--vars FILE]
#             [--gdb 1|wait|bootstrap] [--kernel ELF] [--net 1]: what `make run` does.
#
# Without --image: packs the demo image of BUILD/payloads/demo.toml (the
# test kernel, which reports what it was handed and resets the board, the
# root pager, the root task and a data module) and boots it, by default on
# the emulated Raspberry Pi 3 B. With --image: boots that packed image
# instead. Either way run-image.sh puts it on a disk (zqimage sdcard), boots it and says why the run ended; the
# log stays in BUILD/demo (BUILD/run for an image of your own). With --card:
# boots that card of zqimage sdcard as it is (its U-Boot, its tree), in
# BUILD/run. Under --gdb
# the debugger takes the bootstrapper's symbols from BUILD/bootstrap.debug
# and the kernel's from --kernel (for the demo, its test kernel).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-build}" && pwd)
shift || true
payloads=$build/payloads

image=
card=
kernel=
run_args=()
while [ $# -gt 0 ]; do
  case $1 in
    --image) image=$2; shift 2 ;;
    --card) card=$2; shift 2 ;;
    --kernel) kernel=$2; shift 2 ;;
    --board|--firmware|--until|--timeout|--cpu|--vars|--gdb|--net) run_args+=("$1" "$2"); shift 2 ;;
    *) echo "run-demo: unknown argument '$1'" >&2; exit 2 ;;
  esac
done

run_args+=(--zqimage "$build/zqimage" --zqsim "$build/host/zqsim" --symbols "$build/bootstrap.debug")
if [ -n "$image" ] && [ -n "$card" ]; then
  echo "run-demo: IMAGE or CARD, not both" >&2
  exit 2
fi
if [ -n "$card" ]; then
  exec bash "$here/run-image.sh" "$build/run" "$card" --card "${run_args[@]}"
fi
if [ -n "$image" ]; then
  [ -z "$kernel" ] || run_args+=(--kernel "$kernel")
  exec bash "$here/run-image.sh" "$build/run" "$image" "${run_args[@]}"
fi

for piece in "$build/bootstrap.efi" "$build/zqimage" "$payloads/demo.toml"; do
  if [ ! -f "$piece" ]; then
    echo "run-demo: $piece is missing (make image payloads)" >&2
    exit 1
  fi
done

work=$build/demo
rm -rf "$work"
mkdir -p "$work"
"$build/zqimage" pack -o "$work/image.efi" --config "$payloads/demo.toml" \
  --bootstrap "$build/bootstrap.efi"
exec bash "$here/run-image.sh" "$work" "$work/image.efi" "${run_args[@]}" \
  --kernel "${kernel:-$payloads/test-kernel.elf}"
