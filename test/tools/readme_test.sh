#!/bin/sh
# The README's sh examples run as written and succeed.
#
# The road of a kernel of one's own (the block that begins with
# "make install PREFIX=$HOME/zq") runs as one script, from the top of the tree
# as the README has it, with HOME in WORKDIR: install, copy the example, build
# it, pack it, simulate it, make a card. Its make run line boots an emulator
# and is left out (the system tests boot the example).
#
# Of the other blocks, every command that runs the project's own tools
# (build/zqimage, build/host/zqsim) runs, one by one, in WORKDIR, where build/
# holds links to the real build's pieces, so what the examples write stays
# out of the real build; so do the lines that make a signing key for them
# (openssl req) and a folder below build/ for it (mkdir -p). Emulator,
# card-writing and serial-terminal lines need a person and are left out.
# make has built what they read (make test runs image, payloads and examples
# first).
# Usage: readme_test.sh README BUILD WORKDIR
set -eu
readme=$1
build=$2
work=$3
top=$(cd "$(dirname "$readme")" && pwd)
. "$(dirname "$0")/checks.sh"
begin_checks "$work"
export HOME="$work/home"
mkdir -p "$HOME"

mkdir build
for piece in bootstrap.efi zqimage host payloads examples deps; do
  if [ -e "$build/$piece" ]; then ln -s "$build/$piece" "build/$piece"; fi
done

# One command per line: sh blocks only, continuation lines joined; the own
# kernel's block into road.sh, the others into commands.txt.
awk '/^```sh$/ { on = 1; road = 0; first = 1; next }
     /^```/    { on = 0 }
     on        { if (sub(/\\$/, "")) { line = line $0; next }
                 command = line $0; line = ""
                 if (first && command ~ /^make install PREFIX=\$HOME\/zq/) road = 1
                 first = 0
                 if (road) { if (command !~ /^make run /) print command > "road.sh" }
                 else print command > "commands.txt" }' "$readme"
[ -s road.sh ] || fail "no own-kernel road in $readme"
[ -s commands.txt ] || fail "no sh examples in $readme"

# The road's make runs in the tree over the build make test made (BUILD, as a
# command-line variable through MAKEFLAGS), outside ctest's job server.
if [ -s road.sh ]; then
  (cd "$top" && unset MFLAGS MAKELEVEL && MAKEFLAGS="BUILD=$build" sh -e -x "$work/road.sh") \
    > road.txt 2>&1 ||
    fail "the own-kernel road: $(tail -n 8 road.txt)"
  for file in my-kernel/hello-kernel.elf my-kernel.efi my-kernel-rpi4.img; do
    [ -s "$HOME/$file" ] || fail "the own-kernel road made no $file"
  done
fi

while IFS= read -r command; do
  case $command in
    build/zqimage\ * | build/host/zqsim\ * | openssl\ req\ * | mkdir\ -p\ build/*) ;;
    *) continue ;;
  esac
  sh -c "$command" > output.txt 2>&1 < /dev/null || fail "'$command': $(tail -n 5 output.txt)"
  ran=$((${ran:-0} + 1))
done < commands.txt
[ "${ran:-0}" -gt 5 ] || fail "only ${ran:-0} README commands ran"

end_checks "README examples"
