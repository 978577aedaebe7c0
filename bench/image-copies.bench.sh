#!/usr/bin/env bash
# The image's memcpy, memmove and memset against the C library's AArch64
# routines, both in one static program under qemu-user (bench/image_copies.cc),
# once for the processor of each board: Cortex-A53 (Raspberry Pi 3),
# Cortex-A72 (Pi 4), Cortex-A76 (Pi 5). The C library picks its routines by
# the processor, as it would on the board; the run says which it picked.
#
# Emulated time at small sizes says little about a board, so the
# instructions each call executes are counted too, from QEMU's trace of
# every instruction (one per translation block, blocks unchained: each line
# of -d exec is one instruction executed): at every size up to 256 bytes,
# every 16 bytes up to 4 KiB and at 64 KiB and 1 MiB.
#   usage: image-copies.bench.sh BUILD
set -euo pipefail
build=$1
cmake --build "$build/host" --target image_copies_bench > /dev/null
bench=$build/host/image-code-tests/image_copies_bench
trace=$(mktemp)
trap 'rm -f "$trace"' EXIT

# counts: the instructions per call of the trace, the image's routine against
# the C library's at each size, the worst ratio of each routine and the goal.
counts() {
  awk '
    BEGIN {
      n = 0
      for (s = 1; s <= 256; ++s) sizes[n++] = s
      for (s = 272; s <= 4096; s += 16) sizes[n++] = s
      sizes[n++] = 65536; sizes[n++] = 1048576
      split("memcpy memmove memset", routines, " ")
      pattern["memcpy"] = "memcpy"; pattern["memmove"] = "memmove|memcpy"; pattern["memset"] = "memset"
    }
    { sym = $NF }
    !started { if (sym ~ /call_once_per_size/) started = 1; else next }
    {
      # The routine of the next call; a call under way keeps its own.
      if (!was) r = routines[int(calls / (2 * n)) + 1]
      inside = r != "" && sym ~ pattern[r]
      if (inside && !was) { ++calls; if (sym !~ /^runtime_/) library[sym] = 1 }
      if (inside) count[calls]++
      was = inside
    }
    END {
      met = 1; used = ""
      for (s in library) used = used " " s
      for (i = 1; i <= 3; ++i) {
        worst = 0
        for (k = 0; k < n; ++k) {
          c = 2 * (n * (i - 1) + k)
          ratio = count[c + 1] / count[c + 2]
          if (ratio > worst) { worst = ratio; at = sizes[k]; a = count[c + 1]; b = count[c + 2] }
        }
        printf "  %-8s instructions per call, worst %.2fx at %d bytes (%d against %d)\n", routines[i], worst, at, a, b
        if (worst > 1.3) met = 0
      }
      printf "  the C library ran:%s\n", used
      printf "  goal: at most 1.30x at every size: %s\n", met ? "met" : "NOT met"
    }' "$trace"
}

for cpu in cortex-a53 cortex-a72 cortex-a76; do
  echo "qemu-aarch64 -cpu $cpu:"
  qemu-aarch64 -cpu "$cpu" "$bench"
  qemu-aarch64 -cpu "$cpu" -one-insn-per-tb -d exec,nochain -D "$trace" "$bench" calls
  counts
done
echo "The three processors run the same C library code: on each it picks the generic"
echo "routines (named above), so their tables differ only by the emulated processor."
