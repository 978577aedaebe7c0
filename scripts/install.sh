#!/usr/bin/env bash
# install.sh ZQIMAGE ZQSIM BOOTSTRAP_EFI MAN_DIR: installs what make image
# built under PREFIX (default /usr/local), staged below DESTDIR when that is
# set, as packagers expect; the man pages are made in MAN_DIR first.
#   PREFIX/bin/zqimage, PREFIX/bin/zqsim          the host tools
#   PREFIX/lib/zq-bootstrap/bootstrap.efi         the bare image, zqimage pack's default
#   PREFIX/lib/zq-bootstrap/bootstrap.debug       its symbol file, for a debugger
#                                                 (the build's, beside BOOTSTRAP_EFI)
#   PREFIX/include/zq-bootstrap/kernel_info.h     the kernel contract, for kernels
#   PREFIX/lib/pkgconfig/zq-bootstrap.pc          its pkg-config description
#   PREFIX/share/zq-bootstrap/examples/           the example kernel, to copy
#   PREFIX/share/doc/zq-bootstrap/                README.md and every page of docs/
#   PREFIX/share/zqimage/                         zqimage's data directory: the boot
#                                                 files of its SD card images, found
#                                                 beside bin/ as in the build tree
#   PREFIX/share/man/man1/zqimage.1, zqsim.1      made by help2man from --help and
#                                                 the tools' .h2m files
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
zqimage=$1
zqsim=$2
bare=$3
man=$4
prefix=${PREFIX:-/usr/local}
root=${DESTDIR:-}$prefix

symbols=${bare%.efi}.debug
for piece in "$zqimage" "$zqsim" "$bare" "$symbols"; do
  if [ ! -f "$piece" ]; then
    echo "install: $piece is missing (make image)" >&2
    exit 1
  fi
done
data=$(dirname "$zqimage")/../share/zqimage
if [ ! -d "$data" ]; then
  echo "install: $data is missing (make image)" >&2
  exit 1
fi

# Both tools carry the one project version of the host build. The pages name
# the installed paths.
version=$("$zqimage" --version | awk 'NR == 1 { print $2 }')
mkdir -p "$man"
for tool in zqimage zqsim; do
  sed "s|@PREFIX@|$prefix|g" "$top/tools/$tool/$tool.h2m" > "$man/$tool.h2m"
done
help2man --no-info --version-string="zqimage $version" --include="$man/zqimage.h2m" \
  --name="packs, lists, checks and extracts Zq bootstrapper images" \
  --output="$man/zqimage.1" "$zqimage"
help2man --no-info --version-string="zqsim $version" --include="$man/zqsim.h2m" \
  --name="boots a packed Zq bootstrapper image on a simulated Raspberry Pi" \
  --output="$man/zqsim.1" "$zqsim"

install -d "$root/bin" "$root/lib/zq-bootstrap" "$root/lib/pkgconfig" \
  "$root/include/zq-bootstrap" "$root/share/zq-bootstrap/examples/hello-kernel" \
  "$root/share/doc/zq-bootstrap" "$root/share/man/man1"
install -m 0755 "$zqimage" "$zqsim" "$root/bin/"
install -m 0644 "$bare" "$root/lib/zq-bootstrap/bootstrap.efi"
install -m 0644 "$symbols" "$root/lib/zq-bootstrap/bootstrap.debug"
install -m 0644 "$top/include/zq-bootstrap/kernel_info.h" "$root/include/zq-bootstrap/"
sed -e "s|@PREFIX@|$prefix|" -e 's|@INCLUDEDIR@|${prefix}/include|' \
  -e "s|@PROJECT_VERSION@|$version|" "$top/include/zq-bootstrap.pc.in" > "$man/zq-bootstrap.pc"
install -m 0644 "$man/zq-bootstrap.pc" "$root/lib/pkgconfig/"
install -m 0644 "$top"/examples/hello-kernel/{Makefile,kernel.c,kernel.ld,start.S} \
  "$root/share/zq-bootstrap/examples/hello-kernel/"
install -m 0644 "$top/README.md" "$top"/docs/*.md "$root/share/doc/zq-bootstrap/"
(cd "$data" && find . -type f) | while read -r file; do
  install -D -m 0644 "$data/$file" "$root/share/zqimage/$file"
done
install -m 0644 "$man/zqimage.1" "$man/zqsim.1" "$root/share/man/man1/"
