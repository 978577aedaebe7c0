#!/usr/bin/env bash
# The image's memcpy, memmove and memset against the C library's AArch64
# routines, both in one static program under qemu-user (bench/image_copies.cc),
# once for the processor of each board: Cortex-A53 (Raspberry Pi 3),
# Cortex-A72 (Pi 4), Cortex-A76 (Pi 5). The C library picks its routines by
# the processor, as it would on the board.
#   usage: image-copies.bench.sh BUILD
set -euo pipefail
build=$1
cmake --build "$build/host" --target image_copies_bench > /dev/null
for cpu in cortex-a53 cortex-a72 cortex-a76; do
  echo "qemu-aarch64 -cpu $cpu:"
  qemu-aarch64 -cpu "$cpu" "$build/host/image-code-tests/image_copies_bench"
done
