#!/usr/bin/env bash
# Module placement and ELF loading over the simulator's memory against one
# memmove of the bytes they copy (bench/placement.cc, Google Benchmark).
#   usage: placement.bench.sh BUILD
set -euo pipefail
build=$1
cmake --build "$build/host" --target placement_bench > /dev/null
"$build/host/placement_bench"
