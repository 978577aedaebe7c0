#!/usr/bin/env bash
# Device-tree memory discovery over trees of many memory nodes against one
# walk over the same tree (bench/dt_memory.cc, Google Benchmark): both grow
# linearly with the tree.
#   usage: dt-memory.bench.sh BUILD
set -euo pipefail
build=$1
cmake --build "$build/host" --target dt_memory_bench > /dev/null
"$build/host/dt_memory_bench"
