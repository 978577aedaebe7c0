#!/usr/bin/env bash
# make bench: runs every benchmark script bench/*.bench.sh in name order and
# prints what each measured. Each script takes the build folder as its only
# argument and prints its own figures (ratios measured side by side in the
# same run, with the sizes used). Benchmarks only: nothing in make test
# depends on a time.
set -euo pipefail
build=${1:-build}
here=$(cd "$(dirname "$0")" && pwd)
status=0
for script in "$here"/*.bench.sh; do
  [ -e "$script" ] || continue
  echo "== $(basename "$script" .bench.sh)"
  bash "$script" "$build" || status=1
done
exit $status
