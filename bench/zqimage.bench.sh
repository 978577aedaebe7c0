#!/usr/bin/env bash
# The image builder and the simulator beside the plain tools that do the same
# work, timed side by side by hyperfine in one run (warm page cache), median
# times: pack of 1 GiB against md5sum of the same files and a copy of them
# into one file synced to disk as pack syncs its output, verify against
# md5sum of the image, zqsim on a board where the modules move against
# reading the image and one memmove of the bytes they move
# (bench/read_and_move.cc), sdcard against truncate + sfdisk + mkfs.vfat +
# mcopy of the same files, sign against sbsign; peak RSS from GNU time,
# sdcard's, sign's and the predictions' (check --board) among them.
# Data lives under BUILD/bench and is removed at the end.
# Usage: zqimage.bench.sh BUILD   (BENCH_RUNS=N sets the runs per command, default 5)
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
fixtures=$(cd "$(dirname "$0")/../test/fixtures" && pwd)
zqimage=$build/host/zqimage
zqsim=$build/host/zqsim
read_and_move=$build/host/read_and_move
bare=$build/bootstrap.efi
payloads=$build/payloads
runs=${BENCH_RUNS:-5}
cmake --build "$build/host" --target read_and_move > /dev/null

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
# side; prints their median times and A's as a ratio of B's.
compare() {
  # Its warnings (outliers on a shared machine) only on failure.
  if ! hyperfine --style none --warmup 1 --runs "$runs" --export-csv times.csv \
         -n "$3" "$4" -n "$5" "$6" > /dev/null 2> hyperfine.txt; then
    cat hyperfine.txt >&2
    return 1
  fi
  awk -F, -v what="$1" -v goal="$2" '
    NR == 2 { a = $4; an = $1 }
    NR == 3 { b = $4; bn = $1 }
    END { printf "%s\n  %s %.3f s, %s %.3f s (medians): %.2fx (goal <= %s): %s\n", what, an, a, bn, b, a / b, goal, a / b <= goal ? "met" : "missed" }
  ' times.csv
}

# peak_rss COMMAND...: the command's maximum resident set size in MiB.
peak_rss() {
  /usr/bin/time -f %M -o rss.txt "$@" > /dev/null
  awk '{ printf "%.1f", $1 / 1024 }' rss.txt
}

# pack writes one file and syncs it once (fsync) before renaming it into
# place; the copy does the same: one file, one sync.
echo "runs per command: $runs, after one warm-up run"
compare "pack of 1 GiB as 4 modules of 256 MiB (both outputs synced to disk)" 1.2 \
  "zqimage pack" "sh pack_big.sh" \
  "md5sum + cp" "md5sum big/* > /dev/null && cat big/* > copy/all && sync copy/all"
rm -f copy/*
compare "pack of 1 GiB as 1024 modules of 1 MiB (both outputs synced to disk)" 1.2 \
  "zqimage pack" "sh pack_small.sh" \
  "md5sum + cp" "md5sum small/* > /dev/null && cat small/* > copy/all && sync copy/all"
rm -f copy/*
compare "verify of the 1 GiB image of 4 modules" 1.1 \
  "zqimage verify" "'$zqimage' verify big.efi" "md5sum" "md5sum big.efi"
compare "verify of the 1 GiB image of 1024 modules" 1.1 \
  "zqimage verify" "'$zqimage' verify small.efi" "md5sum" "md5sum small.efi"

# sdcard of the 1 GiB image beside the plain tools building the same disk
# from the same files (taken out of sdcard's card once): a file of the
# card's size, its partition table by sfdisk, the file system by mkfs.vfat at
# the partition's offset, the files by mcopy, the disk synced as sdcard
# syncs its output. Bytes written are the file system's writes (GNU time's
# outputs, 512-byte blocks), beside the bytes of the card's files.
sdcard=("$zqimage" sdcard --board rpi3 --force -o card.img big.efi)
"${sdcard[@]}" 2> /dev/null
mkdir card-files
MTOOLS_SKIP_CHECK=1 mcopy -s -i card.img@@1M '::/*' card-files/
card_size=$(stat -c %s card.img)
card_content=$(du -sb card-files | cut -f1)
cat > plain_card.sh <<EOF_PLAIN
rm -f plain.img
truncate -s $card_size plain.img
printf 'start=2048, type=c, bootable\n' | sfdisk -q plain.img
mkfs.vfat -F 32 -n ZQBOOT --offset 2048 plain.img $(( (card_size >> 10) - 1024 )) > /dev/null
mcopy -Q -s -i plain.img@@1M card-files/* ::/
sync plain.img
EOF_PLAIN
compare "sdcard of the 1 GiB image, a card of $((card_size >> 20)) MiB (both disks synced to disk)" 1.3 \
  "zqimage sdcard" "${sdcard[*]} 2> /dev/null" \
  "truncate + sfdisk + mkfs.vfat + mcopy" "sh plain_card.sh"
rm -f card.img plain.img
/usr/bin/time -f "%O %M" -o sdcard.txt "${sdcard[@]}" 2> /dev/null
read -r written sdcard_rss < sdcard.txt
awk -v w=$((written * 512)) -v c="$card_content" -v a="$(du -B1 card.img | cut -f1)" -v s="$card_size" '
  BEGIN { printf "  sdcard wrote %.0f MiB for %.0f MiB of files: %.2fx (goal <= 1.1): %s; %.0f of the card'"'"'s %.0f MiB allocated\n",
                 w / 1048576, c / 1048576, w / c, w / c <= 1.1 ? "met" : "missed", a / 1048576, s / 1048576 }'
rm -rf card.img card-files

# sign of the 1 GiB image beside sbsign of it, both outputs synced to disk
# as sign syncs its own, with a key made for the run.
openssl req -x509 -newkey rsa:2048 -nodes -subj "/CN=Benchmark key/" -days 1 \
  -keyout bench.key -out bench.crt 2> /dev/null
sign=("$zqimage" sign --key bench.key --cert bench.crt -o signed.efi big.efi)
compare "sign of the 1 GiB image (both outputs synced to disk)" 1.2 \
  "zqimage sign" "${sign[*]}" \
  "sbsign" "sbsign --key bench.key --cert bench.crt --output sbsigned.efi big.efi > /dev/null 2>&1 && sync sbsigned.efi"
rm -f signed.efi sbsigned.efi

echo "peak RSS (goal <= 64 MiB)"
echo "  sign $(peak_rss "${sign[@]}") MiB (1 GiB image)"
rm -f signed.efi
echo "  pack 4 x 256 MiB $(peak_rss sh pack_big.sh) MiB, pack 1024 x 1 MiB $(peak_rss sh pack_small.sh) MiB"
echo "  verify $(peak_rss "$zqimage" verify big.efi) MiB, list $(peak_rss "$zqimage" list big.efi) MiB (1 GiB image)"
echo "  sdcard $(awk -v r="$sdcard_rss" 'BEGIN { printf "%.1f", r / 1024 }') MiB (1 GiB image, the card's writing: the boot check stops at once, no room for the image)"
rm -rf small small.efi copy

# 512 MiB of data modules behind the test payloads, booted on the simulated
# Raspberry Pi 5 with 3 GiB of RAM: the firmware loads the image high, and
# placement moves every module down behind the module address (on the Pi 3's
# 960 MiB they would lie in place already, and nothing would move). The
# yardstick reads the image and moves the bytes the console says moved.
"$zqimage" pack -o sim.efi --bootstrap "$bare" \
  --module kernel:"$payloads"/test-kernel.elf --module rootpager:"$payloads"/root-pager.elf \
  --module roottask:"$payloads"/root-task.elf --module module:big/m0 --module module:big/m1
# Predictions in bounded memory: check --board's (and sdcard's) simulated
# boot maps the image's pages from its file and moves modules by handing
# pages over, so neither the image nor the RAM it lands in is held. The
# 1 GiB image on a Pi 5 tree with one 4 GiB bank, where every module moves
# down; the 512 MiB one on the Pi 3, where they stay in place.
sed 's/reg = <0x0 0x0 0x0 0x3fc00000  0x0 0x40000000 0x0 0xc0000000>/reg = <0x0 0x0 0x1 0x0>/' \
  "$fixtures/rpi5_board.dts" | dtc -q -I dts -O dtb -o pi5-4g.dtb -
# within LIMIT MIB: "met" or "missed".
within() { awk -v v="$2" -v g="$1" 'BEGIN { print (v <= g ? "met" : "missed") }'; }
echo "prediction peak RSS (goal <= 64 MiB for a 1 GiB image)"
# Findings (exit status 1: on the Pi 5 modules land above what U-Boot maps)
# are the prediction's result, not a failure of the run.
rss=$(peak_rss sh -c '"$@" 2> /dev/null; [ $? -le 1 ]' sh "$zqimage" check --board rpi5 --dtb pi5-4g.dtb big.efi)
echo "  check --board rpi5, $(( $(stat -c %s big.efi) >> 20 )) MiB image, its modules moved: $rss MiB, $(within 64 "$rss")"
rss=$(peak_rss "$zqimage" check --board rpi3 sim.efi)
echo "  check --board rpi3, $(( $(stat -c %s sim.efi) >> 20 )) MiB image, its modules in place: $rss MiB, $(within 64 "$rss")"
rm -f big.efi
size=$(stat -c %s sim.efi)
pi5=(--board rpi5 --dtb "$build/host/fixtures/rpi5_board.dtb" --ram 3G)
# "  moving module 03 { 9eb1c000-aeb1bfff } -> { 110d000-1110cfff } [268435456]"
moved=$("$zqsim" "${pi5[@]}" sim.efi | tr -d '\r' |
        awk -F'[][]' '/^  moving module / { n += $2 } END { print n + 0 }')
compare "zqsim boot of a $((size >> 20)) MiB image on the Raspberry Pi 5 with 3 GiB, $((moved >> 20)) MiB of modules moved" 1.5 \
  "zqsim" "'$zqsim' ${pi5[*]} sim.efi" \
  "read + memmove" "'$read_and_move' sim.efi $moved"
echo "  zqsim peak RSS $(peak_rss "$zqsim" "${pi5[@]}" sim.efi) MiB (goal <= the image, $((size >> 20)) MiB, + the simulated RAM the boot touches)"
echo "  sdcard peak RSS $(peak_rss "$zqimage" sdcard --board rpi3 --force -o card.img sim.efi 2> /dev/null) MiB (goal <= 64 MiB: neither the $((size >> 20)) MiB image nor the card held)"
rm -f card.img
