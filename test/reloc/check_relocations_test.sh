#!/bin/sh
# The image build's relocation guard (mk/check_relocations.sh): a shared
# object whose only dynamic relocations are R_AARCH64_RELATIVE passes; one
# that also needs a symbol's address from outside is refused, and the entry
# is named.
#   usage: check_relocations_test.sh CXX READELF WORKDIR
set -eu
cxx=$1
readelf=$2
dir=$3
check="$(cd "$(dirname "$0")/../.." && pwd)/mk/check_relocations.sh"
mkdir -p "$dir"

cat > "$dir/relative.cc" <<'SOURCE'
int value;
__attribute__((used, retain)) int *pointer = &value;
SOURCE
cat > "$dir/symbolic.cc" <<'SOURCE'
int value;
__attribute__((used, retain)) int *pointer = &value;
extern "C" int elsewhere __attribute__((weak, visibility("default")));
__attribute__((used, retain)) int *pointer_elsewhere = &elsewhere;
SOURCE

for name in relative symbolic; do
  "$cxx" -O2 -fpic -fvisibility=hidden -nostdlib -shared -Wl,-Bsymbolic \
    -o "$dir/$name.so" "$dir/$name.cc"
done

failed=0
if bash "$check" "$dir/relative.so" "$readelf"; then
  echo "ok   only R_AARCH64_RELATIVE: accepted"
else
  echo "FAIL only R_AARCH64_RELATIVE: refused"; failed=1
fi
if bash "$check" "$dir/symbolic.so" "$readelf" 2> "$dir/symbolic.err"; then
  echo "FAIL a symbol's address from outside: accepted"; failed=1
elif grep -q 'elsewhere' "$dir/symbolic.err" && ! grep -q 'R_AARCH64_RELATIVE' "$dir/symbolic.err"; then
  echo "ok   a symbol's address from outside: refused, entry named"
else
  echo "FAIL a symbol's address from outside: refused, but the report is wrong:"
  cat "$dir/symbolic.err"; failed=1
fi
exit $failed
