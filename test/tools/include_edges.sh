#!/bin/sh
# The layers of the house, held at every #include: a file of one layer may
# include only from the layers its row names (and from its own). Fails
# naming the file, the line and the two layers of each include across
# layers that the table does not allow.
#   include_edges.sh SOURCE WORK
# checks the tree SOURCE; WORK is a scratch folder, where the check is first
# shown to catch a planted include across layers.
set -eu
source_dir=$1
work=$2

# The one table of allowed edges, lowest layer first. A folder belongs to the
# layer of the longest folder listed that holds it; files outside them are
# not checked.
#   layer     folders                                        : may include
edges='
contract  include                                            :
formats   src/formats                                        : contract
core      src drivers                                        : contract formats machine
machine   src/platform src/ARCH-arm64 src/efi src/runtime    : contract formats core
hostlib   hostlib                                            : contract formats core
sim       sim                                                : contract formats core machine hostlib
zqimage   tools/zqimage                                      : contract formats core machine hostlib sim
zqsim     tools/zqsim                                        : contract formats core machine hostlib sim
tests     test fuzz bench                                    : *
examples  examples                                           : contract
'

# check_tree ROOT: every include of every C, C++ and assembly file of ROOT's
# layers, resolved as the build resolves it: beside the including file
# (quoted includes only), then from include/, src/ and drivers/ (the core's
# roots), then from the root (the libraries' folders of header links).
# Includes that name no file of the layers (system headers) are not edges.
check_tree() {
  root=$1
  folders=$(printf '%s\n' "$edges" | awk -F: 'NF { n = split($1, f, " "); for (i = 2; i <= n; i++) print f[i] }')
  # shellcheck disable=SC2086 # the folders are words of the table
  (cd "$root" && find $folders -type f 2>/dev/null) | LC_ALL=C sort -u > "$work/files"
  grep -E '\.(c|cc|h|S)$' "$work/files" > "$work/sources" || true
  (cd "$root" && edges=$edges xargs awk '
    function layer_of(path,   best, folder) {
      best = ""
      for (folder in layer)
        if ((index(path, folder "/") == 1) && length(folder) > length(best)) best = folder
      return best == "" ? "" : layer[best]
    }
    function normal(path,   n, part, out, i, k) {
      n = split(path, part, "/"); k = 0
      for (i = 1; i <= n; i++) {
        if (part[i] == "." || part[i] == "") continue
        if (part[i] == ".." && k > 0) { k--; continue }
        out[++k] = part[i]
      }
      path = ""
      for (i = 1; i <= k; i++) path = path (i > 1 ? "/" : "") out[i]
      return path
    }
    function exists(path) { return path in file }
    BEGIN {
      rows = split(ENVIRON["edges"], row, "\n")
      for (r = 1; r <= rows; r++) {
        if (row[r] == "") continue
        split(row[r], side, ":")
        n = split(side[1], name, " ")
        for (i = 2; i <= n; i++) layer[name[i]] = name[1]
        allowed[name[1], name[1]] = 1
        m = split(side[2], target, " ")
        for (i = 1; i <= m; i++) allowed[name[1], target[i]] = 1
      }
    }
    FILENAME == ARGV[1] { file[$0] = 1; next }
    FNR == 1 { from = layer_of(FILENAME); dir = FILENAME; sub("/[^/]*$", "", dir) }
    /^[ \t]*#[ \t]*include[ \t]*["<]/ {
      spec = $0
      sub(/^[ \t]*#[ \t]*include[ \t]*/, "", spec)
      quoted = substr(spec, 1, 1) == "\""
      spec = substr(spec, 2)
      sub(/[">].*$/, "", spec)
      found = ""
      if (quoted && exists(dir "/" spec)) found = normal(dir "/" spec)
      else if (exists("include/" spec)) found = "include/" spec
      else if (exists("src/" spec)) found = "src/" spec
      else if (exists("drivers/" spec)) found = "drivers/" spec
      else if (exists(spec)) found = normal(spec)
      if (found == "") next
      to = layer_of(found)
      if (!((from, to) in allowed) && !((from, "*") in allowed)) {
        printf "%s:%d: includes %s: layer %s may not include layer %s\n", FILENAME, FNR, found, from, to
        bad = 1
      }
    }
    END { exit bad }' "$work/files" < "$work/sources")
}

# A host library file that reaches up into the simulator, planted in a tree
# of its own: the check must refuse it by file and line.
rm -rf "$work"
mkdir -p "$work/tree/hostlib" "$work/tree/sim"
work=$(cd "$work" && pwd)
printf '#pragma once\n' > "$work/tree/sim/sim_board.h"
printf '#include <cstdint>\n#include "sim/sim_board.h"\n' > "$work/tree/hostlib/planted.cc"
if check_tree "$work/tree" > "$work/planted.out"; then
  echo "include_edges: the planted include of hostlib/planted.cc was not refused" >&2
  exit 1
fi
expected='hostlib/planted.cc:2: includes sim/sim_board.h: layer hostlib may not include layer sim'
if [ "$(cat "$work/planted.out")" != "$expected" ]; then
  echo "include_edges: the planted include was refused as" >&2
  cat "$work/planted.out" >&2
  echo "instead of" >&2
  echo "$expected" >&2
  exit 1
fi

check_tree "$source_dir"
