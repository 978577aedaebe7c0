#!/usr/bin/env bash
# The image builder and the simulator beside the plain tools that do the same
# work, timed side by side by hyperfine in one run (warm page cache): pack of
# 1 GiB against md5sum + cp of the same files, verify and zqsim against
# md5sum of the image; peak RSS from GNU time. Data lives under BUILD/bench
# and is removed at the end.
# Usage: zqimage.bench.sh BUILD   (BENCH_RUNS=N sets the runs per command, default 5)
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
zqimage=$build/host/zqimage
zqsim=$build/host/zqsim
bare=$build/bootstrap.efi
payloads=$build/payloads
runs=${BENCH_RUNS:-5}

work=$build/bench/zqimage
rm -rf "$work"
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT
cd "$work"

# 1 GiB of random bytes, as 4 files of 256 MiB and as 1024 files of 1 MiB.
mkdir big small copy
for i in 0 1 2 3; do head -c 256M /dev/urandom > big/m$i; done
cat big/m* | split -b 1M -a 4 - small/m

# --module options for FILES..., behind the test kernel (so that pack's
# checks find a kernel and say nothing).
modules() {
  local f
  printf ' --module kernel:%s' "$payloads/test-kernel.elf"
  for f in "$@"; do printf ' --module module:%s' "$f"; done
}
echo "'$zqimage' pack -o big.efi --bootstrap '$bare'$(modules big/*)" > pack_big.sh
echo "'$zqimage' pack -o small.efi --bootstrap '$bare'$(modules small/*)" > pack_small.sh

# compare WHAT GOAL NAME_A COMMAND_A NAME_B COMMAND_B: both timed side by
# side; prints their mean times and A's as a ratio of B's.
compare() {
  # Its warnings (outliers on a shared machine) only on failure.
  if ! hyperfine --style none --warmup 1 --runs "$runs" --export-csv times.csv \
         -n "$3" "$4" -n "$5" "$6" > /dev/null 2> hyperfine.txt; then
    cat hyperfine.txt >&2
    return 1
  fi
  awk -F, -v what="$1" -v goal="$2" '
    NR == 2 { a = $2; an = $1 }
    NR == 3 { b = $2; bn = $1 }
    END { printf "%s\n  %s %.3f s, %s %.3f s: %.2fx (goal <= %s)\n", what, an, a, bn, b, a / b, goal }
  ' times.csv
}

# peak_rss COMMAND...: the command's maximum resident set size in MiB.
peak_rss() {
  /usr/bin/time -f %M -o rss.txt "$@" > /dev/null
  awk '{ printf "%.1f", $1 / 1024 }' rss.txt
}

echo "runs per command: $runs, after one warm-up run"
compare "pack of 1 GiB as 4 modules of 256 MiB (output synced to disk, the copies not)" 1.2 \
  "zqimage pack" "sh pack_big.sh" \
  "md5sum + cp" "md5sum big/* > /dev/null && cp big/* copy/"
rm -f copy/*
compare "pack of 1 GiB as 1024 modules of 1 MiB" 1.2 \
  "zqimage pack" "sh pack_small.sh" \
  "md5sum + cp" "md5sum small/* > /dev/null && cp small/* copy/"
rm -f copy/*
compare "verify of the 1 GiB image of 4 modules" 1.1 \
  "zqimage verify" "'$zqimage' verify big.efi" "md5sum" "md5sum big.efi"
compare "verify of the 1 GiB image of 1024 modules" 1.1 \
  "zqimage verify" "'$zqimage' verify small.efi" "md5sum" "md5sum small.efi"

echo "peak RSS (goal <= 64 MiB)"
echo "  pack 4 x 256 MiB $(peak_rss sh pack_big.sh) MiB, pack 1024 x 1 MiB $(peak_rss sh pack_small.sh) MiB"
echo "  verify $(peak_rss "$zqimage" verify big.efi) MiB, list $(peak_rss "$zqimage" list big.efi) MiB (1 GiB image)"
rm -rf small small.efi copy

# 512 MiB of data modules behind the test payloads, booted on the simulated
# Raspberry Pi 3 (960 MiB of RAM).
"$zqimage" pack -o sim.efi --bootstrap "$bare" \
  --module kernel:"$payloads"/test-kernel.elf --module rootpager:"$payloads"/root-pager.elf \
  --module roottask:"$payloads"/root-task.elf --module module:big/m0 --module module:big/m1
rm -f big.efi
size=$(stat -c %s sim.efi)
compare "zqsim boot of a $((size >> 20)) MiB image (512 MiB of modules)" 1.0 \
  "zqsim" "'$zqsim' sim.efi" "md5sum" "md5sum sim.efi"
echo "  zqsim peak RSS $(peak_rss "$zqsim" sim.efi) MiB (goal <= the image, $((size >> 20)) MiB, + the simulated RAM the boot touches)"
