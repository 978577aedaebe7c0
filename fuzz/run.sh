#!/bin/bash
# Runs every fuzz harness for SECONDS seconds and prints, per harness, the
# executions, the coverage reached and the findings. The working corpus of
# each harness (build/fuzz/corpus/NAME) grows from run to run; it starts from
# the seeds (seeds.sh) and the small corpus kept in fuzz/corpus/NAME.
# Findings land in build/fuzz/findings/NAME; a finding that is fixed belongs
# in fuzz/crashes/NAME, which `make test` replays.
#   run.sh BUILD SECONDS [NAME...]
set -uo pipefail
build=$1
seconds=$2
shift 2
fuzz=$build/fuzz
here=$(cd "$(dirname "$0")" && pwd)

bash "$here/seeds.sh" "$build" "$fuzz/seeds" || exit 1

names=("$@")
if [ ${#names[@]} -eq 0 ]; then
  for bin in "$fuzz"/fuzz_*; do names+=("${bin##*/fuzz_}"); done
fi

printf '%-16s %12s %10s %8s %8s  %s\n' harness executions exec/s cov features findings
status=0
for name in "${names[@]}"; do
  corpus=$fuzz/corpus/$name
  findings=$fuzz/findings/$name
  log=$fuzz/logs/$name.log
  mkdir -p "$corpus" "$findings" "$fuzz/logs" "$here/corpus/$name"
  stamp=$fuzz/logs/$name.start
  touch "$stamp"   # findings of earlier runs are not counted again
  # -fork keeps going after a finding, so one fault does not hide the others.
  "$fuzz/fuzz_$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 \
    -fork=1 -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1 \
    -print_final_stats=1 -artifact_prefix="$findings/" \
    "$corpus" "$fuzz/seeds/$name" "$here/corpus/$name" > "$log" 2>&1
  execs=$(grep -oE 'exec/s:? [0-9]+' "$log" | tail -1 | grep -oE '[0-9]+$')
  total=$(grep -oE '^#[0-9]+' "$log" | tail -1 | tr -d '#')
  cov=$(grep -oE 'cov: [0-9]+' "$log" | tail -1 | grep -oE '[0-9]+$')
  ft=$(grep -oE 'ft: [0-9]+' "$log" | tail -1 | grep -oE '[0-9]+$')
  found=$(find "$findings" -type f -newer "$stamp" \( -name 'crash-*' -o -name 'leak-*' \
            -o -name 'timeout-*' -o -name 'oom-*' \) | wc -l)
  printf '%-16s %12s %10s %8s %8s  %s\n' "$name" "${total:-?}" "${execs:-?}" "${cov:-?}" \
    "${ft:-?}" "$found"
  [ "$found" -eq 0 ] || status=1
done
echo "logs: $fuzz/logs, findings: $fuzz/findings"
exit $status
