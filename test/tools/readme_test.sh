#!/bin/sh
# Every command of the README's sh examples that runs the project's own tools
# (build/zqimage, build/host/zqsim) runs as written and succeeds. make has
# built what they read (make test runs image, payloads and examples first).
# The lines that make a signing key for them (openssl req) run too. Emulator,
# card-writing and serial-terminal lines need a person and are left out. The
# commands run in WORKDIR, where build/ holds links to the real build's
# pieces, so what the examples write stays out of the real build.
# Usage: readme_test.sh README BUILD WORKDIR
set -eu
readme=$1
build=$2
work=$3
. "$(dirname "$0")/checks.sh"
begin_checks "$work"

mkdir build
for piece in bootstrap.efi zqimage host payloads examples deps; do
  if [ -e "$build/$piece" ]; then ln -s "$build/$piece" "build/$piece"; fi
done

# One command per line: sh blocks only, continuation lines joined.
awk '/^```sh$/ { on = 1; next }
     /^```/    { on = 0 }
     on        { if (sub(/\\$/, "")) { line = line $0; next }
                 print line $0; line = "" }' "$readme" > commands.txt
[ -s commands.txt ] || fail "no sh examples in $readme"

while IFS= read -r command; do
  case $command in
    build/zqimage\ * | build/host/zqsim\ * | openssl\ req\ *) ;;
    *) continue ;;
  esac
  sh -c "$command" > output.txt 2>&1 < /dev/null || fail "'$command': $(tail -n 5 output.txt)"
  ran=$((${ran:-0} + 1))
done < commands.txt
[ "${ran:-0}" -gt 5 ] || fail "only ${ran:-0} README commands ran"

end_checks "README examples"
