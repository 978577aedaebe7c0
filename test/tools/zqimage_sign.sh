#!/bin/sh
# shellcheck disable=SC2086 # $key, $modules and $args are option lists split into words on purpose (sh has no arrays)
# Signing packed images: zqimage sign, pack --sign-key/--sign-cert, and what
# list, verify and sdcard make of a signed image, over a bare bootstrapper
# stand-in.
# Usage: zqimage_sign.sh ZQIMAGE MAKE_BARE_IMAGE JSON_VALUE DATA_DIR WORKDIR
set -eu
zqimage=$1
make_bare=$2
json_value=$3
data_dir=$4
work=$5
here=$(cd "$(dirname "$0")" && pwd)
. "$here/checks.sh"
. "$here/../signing-key.sh"
begin_checks "$work"
scratch_tmpdir

key="--key $test_signing_key --cert $test_signing_cert"
snakeoil="C = US, ST = Colorado, L = Fort Collins, O = SnakeOil"

"$make_bare" bare.efi
printf 'KERNELMARKER-and-some-kernel-bytes' > ombrel.elf
printf 'config line\n' > config.txt
# A second key, without a pass phrase.
openssl req -x509 -newkey rsa:2048 -nodes -keyout other.key -out other.pem \
  -subj "/CN=Other test key" -days 36500 2> /dev/null
modules="--module kernel:ombrel.elf --module module:config.txt:name=rom/config"
SOURCE_DATE_EPOCH=86400 "$zqimage" pack -o packed.efi --bootstrap bare.efi $modules

# Signing in place, with the pass phrase of the test key.
cp packed.efi signed.efi
with_test_passphrase "$zqimage" sign $key signed.efi > stdout.txt 2> stderr.txt \
  || fail "sign: $(cat stderr.txt)"
[ -s stdout.txt ] && fail "sign printed: $(cat stdout.txt)"

# The signature is appended after the image: up to the end of the unsigned
# file only the checksum and the certificate table's directory entry differ,
# so the sections, the module area and SizeOfImage are as packed.
opt=$(( $(le32 packed.efi 60) + 24 ))
cmp -l packed.efi signed.efi > changed.txt 2> /dev/null || true
[ -s changed.txt ] || fail "signing changed no byte of the packed image"
while read -r at _ _; do
  at=$(( at - 1 ))
  [ "$at" -ge $(( opt + 64 )) ] && [ "$at" -lt $(( opt + 68 )) ] && continue
  [ "$at" -ge $(( opt + 144 )) ] && [ "$at" -lt $(( opt + 152 )) ] && continue
  fail "signing changed byte $at of the packed image"
done < changed.txt
table=$(le32 signed.efi $(( opt + 144 )))
[ "$table" -ge "$(stat -c %s packed.efi)" ] \
  || fail "the certificate table at $table lies inside the packed image"

# The readers read the signed image as they read the packed one.
"$zqimage" list packed.efi > list-packed.txt
"$zqimage" list signed.efi > list-signed.txt || fail "list signed: exit status"
grep -q -x "Signed by:                 nobody (not signed)" list-packed.txt \
  || fail "list unsigned: $(cat list-packed.txt)"
grep -q -x "Signed by:                 $snakeoil" list-signed.txt \
  || fail "list signed: no signer in: $(cat list-signed.txt)"
grep -v '^Signed by:' list-packed.txt > a.txt
grep -v '^Signed by:' list-signed.txt > b.txt
cmp -s a.txt b.txt || fail "list reads the signed image differently: $(diff a.txt b.txt)"

"$zqimage" verify --cert "$test_signing_cert" signed.efi > verify.txt 2>&1 \
  || fail "verify --cert: $(cat verify.txt)"
grep -q "signed by $snakeoil; verified against '$test_signing_cert'" verify.txt \
  || fail "verify --cert: $(cat verify.txt)"
"$zqimage" verify signed.efi > verify.txt 2>&1 || fail "verify signed: $(cat verify.txt)"
grep -q "signed by $snakeoil (--cert CERT checks the signature)" verify.txt \
  || fail "verify signed: $(cat verify.txt)"
"$zqimage" verify packed.efi > verify.txt 2>&1 || fail "verify unsigned: $(cat verify.txt)"
grep -q "packed.efi: not signed" verify.txt || fail "verify unsigned: $(cat verify.txt)"
sbverify --cert "$test_signing_cert" signed.efi > /dev/null 2>&1 \
  || fail "sbverify refuses the signed image"

# The SD card holds the signed image as it is (its kernel is no ELF file,
# which the card's boot check refuses without --force).
"$zqimage" sdcard --force --board rpi3 --data-dir "$data_dir" -o card.img signed.efi 2> stderr.txt \
  || fail "sdcard: $(cat stderr.txt)"
mtype -i "card.img@@1M" ::EFI/BOOT/BOOTAA64.EFI > on-card.efi
cmp -s on-card.efi signed.efi || fail "sdcard changed the signed image"

# -o leaves the image as it was; pack signs in one step.
with_test_passphrase "$zqimage" sign $key -o out.efi packed.efi 2> stderr.txt \
  || fail "sign -o: $(cat stderr.txt)"
"$zqimage" verify --cert "$test_signing_cert" out.efi > /dev/null 2>&1 || fail "sign -o: no signature"
"$zqimage" verify packed.efi | grep -q "not signed" || fail "sign -o changed its input"
with_test_passphrase "$zqimage" pack -o onestep.efi --bootstrap bare.efi $modules \
  --sign-key "$test_signing_key" --sign-cert "$test_signing_cert" 2> stderr.txt \
  || fail "pack --sign-key: $(cat stderr.txt)"
"$zqimage" verify --cert "$test_signing_cert" onestep.efi > /dev/null 2>&1 \
  || fail "pack --sign-key: the signature does not verify"
# The same from the image description file, its paths from the file's own
# folder; the command line's key replaces the file's.
mkdir desc
cp bare.efi ombrel.elf other.key other.pem desc/
cat > desc/image.toml <<EOF_TOML
bootstrap = "bare.efi"
sign-key = "other.key"
sign-cert = "other.pem"
[[module]]
kind = "kernel"
file = "ombrel.elf"
EOF_TOML
"$zqimage" pack -o described.efi --config desc/image.toml 2> stderr.txt \
  || fail "pack --config with sign-key: $(cat stderr.txt)"
"$zqimage" verify --cert other.pem described.efi > /dev/null 2>&1 \
  || fail "pack --config with sign-key: the signature does not verify"
with_test_passphrase "$zqimage" pack -o described.efi --config desc/image.toml \
  --sign-key "$test_signing_key" --sign-cert "$test_signing_cert" 2> stderr.txt \
  || fail "pack --config --sign-key: $(cat stderr.txt)"
"$zqimage" list described.efi | grep -q -x "Signed by:                 $snakeoil" \
  || fail "pack --config --sign-key: the file's key signed"
grep -v '^sign-cert' desc/image.toml > desc/half.toml

# A second signature: both signers listed, either certificate verifies.
cp signed.efi twice.efi
"$zqimage" sign --key other.key --cert other.pem twice.efi || fail "second signature"
"$zqimage" list twice.efi > list-twice.txt
grep -q -x "Signed by:                 $snakeoil" list-twice.txt \
  && grep -q -x "Signed by:                 CN = Other test key" list-twice.txt \
  || fail "list twice signed: $(cat list-twice.txt)"
"$zqimage" list --json twice.efi | "$json_value" /signers/0 /signers/1 > signers.txt
printf '%s\nCN = Other test key\n' "$snakeoil" | cmp -s - signers.txt \
  || fail "list --json twice signed: $(cat signers.txt)"
"$zqimage" list --json packed.efi | "$json_value" /signers > signers.txt
[ "$(cat signers.txt)" = "[]" ] || fail "list --json unsigned: $(cat signers.txt)"
for cert in other.pem "$test_signing_cert"; do
  "$zqimage" verify --cert "$cert" twice.efi > /dev/null 2>&1 || fail "twice signed: $cert"
done

# What no longer verifies, and why: a module byte changed, a bootstrapper
# byte changed, another key, no signature at all.
cp signed.efi module-changed.efi
at=$(grep -obUa KERNELMARKER module-changed.efi | head -n 1 | cut -d: -f1)
printf 'k' | dd of=module-changed.efi bs=1 seek="$at" conv=notrunc 2> /dev/null
cp signed.efi code-changed.efi
printf 'c' | dd of=code-changed.efi bs=1 seek=$(( 0x1100 )) conv=notrunc 2> /dev/null
while read -r image cert pattern; do
  if "$zqimage" verify --cert "$cert" "$image" > /dev/null 2> stderr.txt; then
    fail "verify --cert $cert $image: exit status 0"
  fi
  grep -q -- "$pattern" stderr.txt || fail "verify $image: no '$pattern' in: $(cat stderr.txt)"
done <<EOF2
module-changed.efi $test_signing_cert does not verify against '$test_signing_cert': signature 1 ('$snakeoil') is not over this image: the image changed after it was signed
module-changed.efi $test_signing_cert module 0 'ombrel.elf': digest
code-changed.efi $test_signing_cert does not verify against '$test_signing_cert': signature 1 ('$snakeoil') is not over this image
signed.efi other.pem does not verify against 'other.pem': signature 1 is made with '$snakeoil', not with a certificate of 'other.pem'
packed.efi $test_signing_cert not signed, so there is no signature to verify against
signed.efi missing.pem cannot read certificate 'missing.pem'
EOF2

# Certificates as the card's U-Boot takes them: it refuses a signature made
# outside its certificate's validity, and reads no key usage. An expired
# certificate, one valid only from 2099 (made by openssl ca, which alone
# sets a start date), and a CA:FALSE one for TLS servers, which sbverify
# refuses but the card accepts.
openssl req -new -newkey rsa:2048 -nodes -subj "/CN=Expired" -keyout expired.key \
  -out expired.csr 2> /dev/null
openssl x509 -req -in expired.csr -key expired.key -days -1 -out expired.pem 2> /dev/null
mkdir ca && : > ca/index.txt && echo 01 > ca/serial
printf '[ca]\ndefault_ca = d\n[d]\ndatabase = ca/index.txt\nnew_certs_dir = ca\nserial = ca/serial
default_md = sha256\npolicy = p\n[p]\ncommonName = supplied\n' > ca.cnf
openssl req -new -newkey rsa:2048 -nodes -subj "/CN=Later" -keyout later.key -out later.csr 2> /dev/null
openssl ca -batch -config ca.cnf -selfsign -keyfile later.key -in later.csr \
  -startdate 20990101000000Z -enddate 21000101000000Z -out later.pem 2> /dev/null
openssl req -x509 -newkey rsa:2048 -nodes -subj "/CN=Server" -days 3650 -keyout server.key \
  -out server.pem -addext basicConstraints=critical,CA:FALSE -addext extendedKeyUsage=serverAuth \
  -addext keyUsage=critical,keyEncipherment 2> /dev/null
expect_error "sign, expired" "'expired.pem': the certificate 'CN = Expired' has expired at the signing time" \
  out.efi sign --key expired.key --cert expired.pem -o out.efi packed.efi
expect_error "sign, not yet valid" "'later.pem': the certificate 'CN = Later' is not yet valid at the signing time .* (valid from 2099-01-01 00:00:00 UTC to 2100-01-01 00:00:00 UTC)" \
  out.efi sign --key later.key --cert later.pem -o out.efi packed.efi
expect_error "pack --sign-key, expired" "U-Boot refuses a signature made outside its certificate's validity" \
  out.efi pack -o out.efi --bootstrap bare.efi $modules --sign-key expired.key --sign-cert expired.pem
"$zqimage" sign --force --key expired.key --cert expired.pem -o forced.efi packed.efi 2> stderr.txt \
  || fail "sign --force, expired: $(cat stderr.txt)"
grep -q "WARNING: signing all the same (--force): a card with Secure Boot will refuse" stderr.txt \
  || fail "sign --force, expired: no warning in: $(cat stderr.txt)"
if "$zqimage" verify --cert expired.pem forced.efi > /dev/null 2> stderr.txt; then
  fail "verify --cert expired.pem: exit status 0"
fi
grep -q "does not verify against 'expired.pem': the certificate 'CN = Expired' has expired at the signing time" \
  stderr.txt || fail "verify --cert expired.pem: $(cat stderr.txt)"
"$zqimage" sign --key server.key --cert server.pem -o server.efi packed.efi 2> stderr.txt \
  || fail "sign, server certificate: $(cat stderr.txt)"
"$zqimage" verify --cert server.pem server.efi > verify.txt 2>&1 \
  || fail "verify --cert server.pem: $(cat verify.txt)"
sbverify --cert server.pem server.efi > /dev/null 2>&1 \
  && fail "sbverify takes the server certificate: the case shows nothing"
# A bundle: the signature verifies against any certificate of it.
cat other.pem server.pem > bundle.pem
"$zqimage" verify --cert bundle.pem server.efi > verify.txt 2>&1 \
  || fail "verify --cert bundle.pem: $(cat verify.txt)"

# Provenance: whether the image's bootstrapper is the bare one given, byte
# for byte, signed or not; 30 bytes of its code changed are found, which
# neither the digests nor a signature made after the change would show.
for image in packed.efi signed.efi; do
  "$zqimage" verify --bootstrap bare.efi "$image" > verify.txt 2>&1 \
    || fail "verify --bootstrap $image: $(cat verify.txt)"
  grep -q "^$image: its bootstrapper is byte for byte the one of 'bare.efi'" verify.txt \
    || fail "verify --bootstrap $image: $(cat verify.txt)"
done
cp packed.efi tampered.efi
printf '\303%.0s' $(seq 30) | dd of=tampered.efi bs=1 seek=$(( 0x1200 )) conv=notrunc 2> /dev/null
"$zqimage" sign --key other.key --cert other.pem tampered.efi
"$zqimage" verify --cert other.pem tampered.efi > /dev/null 2>&1 || fail "the tampered image does not verify"
if "$zqimage" verify --bootstrap bare.efi tampered.efi > /dev/null 2> stderr.txt; then
  fail "verify --bootstrap tampered.efi: exit status 0"
fi
grep -q "'tampered.efi': its bootstrapper is not the one of 'bare.efi': 30 of its [0-9]* bytes differ, the first at file offset 0x1200" \
  stderr.txt || fail "verify --bootstrap tampered.efi: $(cat stderr.txt)"
expect_error "verify --bootstrap with a packed image" "'packed.efi': the image has been packed already" \
  out.efi verify --bootstrap packed.efi signed.efi

# A certificate table whose first entry has length 0 (U-Boot's loop over
# the table would spin on it): every command that reads the image says so.
entry=$(( $(le32 signed.efi 60) + 24 + 144 ))
table=$(le32 signed.efi "$entry")
size=$(le32 signed.efi $(( entry + 4 )))
{ head -c "$table" signed.efi; printf '\0\0\0\0\0\2\2\0'; tail -c +$(( table + 1 )) signed.efi; } \
  > zero-length.efi
size=$(( size + 8 ))
# shellcheck disable=SC2059 # the format is the four bytes as octal escapes
printf "$(printf '\\%03o\\%03o\\%03o\\%03o' $(( size & 255 )) $(( size >> 8 & 255 )) \
  $(( size >> 16 & 255 )) $(( size >> 24 & 255 )))" |
  dd of=zero-length.efi bs=1 seek=$(( entry + 4 )) conv=notrunc 2> /dev/null
[ "$(le32 zero-length.efi $(( entry + 4 )))" = "$size" ] || fail "zero-length.efi: the table's size is not $size"
zero="'zero-length.efi': certificate table entry 1 has length 0 (U-Boot's signature check would loop on it forever)"
expect_error "sign, zero-length entry" "$zero" out.efi sign --key other.key --cert other.pem -o out.efi zero-length.efi
expect_error "verify, zero-length entry" "$zero" out.efi verify --cert other.pem zero-length.efi
expect_error "sdcard, zero-length entry" "certificate table entry 1 has length 0" out.img \
  sdcard --force --board rpi3 --data-dir "$data_dir" -o out.img zero-length.efi

# Refused: each leaves no output and no scratch file.
# A wrong pass phrase, without a terminal (setsid) so that it is read there:
# into another file, in place, and packing; nothing written.
echo old > out.efi
cp signed.efi kept.efi
for args in "sign $key -o out.efi packed.efi" "sign $key kept.efi" \
            "pack -o out.efi --bootstrap bare.efi $modules --sign-key $test_signing_key
             --sign-cert $test_signing_cert"; do
  if printf 'wrong\n' | setsid -w "$zqimage" $args 2> stderr.txt; then
    fail "$args with a wrong pass phrase: exit status 0"
  fi
  grep -q "cannot read key '$test_signing_key': no PEM private key, or a wrong pass phrase" stderr.txt ||
    fail "wrong pass phrase: $(cat stderr.txt)"
done
[ "$(cat out.efi)" = old ] || fail "a failed signing wrote out.efi"
cmp -s signed.efi kept.efi || fail "a failed signing changed the image in place"
ls out.efi.* kept.efi.* > /dev/null 2>&1 && fail "temporary file left: $(ls out.efi.* kept.efi.*)"
expect_error "missing key" "cannot read key 'missing.key': No such file or directory" out.efi \
  sign --key missing.key --cert other.pem -o out.efi packed.efi
expect_error "sign bare" "'bare.efi': the image has not been packed" out.efi \
  sign --key other.key --cert other.pem -o out.efi bare.efi
sbsign --key other.key --cert other.pem --output signed-bare.efi bare.efi > /dev/null 2>&1
expect_error "pack signed" "'signed-bare.efi': the image is signed; pack the unsigned" out.efi \
  pack -o out.efi --bootstrap signed-bare.efi $modules
expect_error "key without cert" "sign-key requires --sign-cert" out.efi \
  pack -o out.efi --bootstrap bare.efi $modules --sign-key other.key
expect_error "file's key without cert" "'desc/half.toml' line 2: 'sign-key' without 'sign-cert'" \
  out.efi pack -o out.efi --config desc/half.toml
[ -z "$(ls scratch)" ] || fail "scratch files left: $(ls scratch)"

end_checks "zqimage signing"
