#!/usr/bin/env bash
# Builds the example kernel with its own Makefile, as a user who copies it
# builds it (make decides what is out of date), against this tree's kernel
# contract header through the uninstalled pkg-config file. Outside the
# calling make's job server: three files need none. Quiet unless the build
# is verbose (V=1, cmake --build --verbose).
#   usage: make_example.sh PKG_CONFIG_DIR EXAMPLE_DIR OUT CROSS WARNINGS
set -euo pipefail

quiet=-s
[ -z "${VERBOSE:-}" ] || quiet=
env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL PKG_CONFIG_PATH="$1" \
  make $quiet --no-print-directory -C "$2" OUT="$3" CROSS="$4" WARNINGS="$5"
