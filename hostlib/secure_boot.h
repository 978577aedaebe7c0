#pragma once
// The card owner's UEFI Secure Boot keys, built into the U-Boot of a card of
// zqimage sdcard --secure-boot.
//
// U-Boot keeps its UEFI variables in memory and, for the card's boots, in a
// file on the card, but it restores the Secure Boot keys (PK, KEK, db, dbx)
// only from the variables carried in its own binary, never from that file:
// whoever can write a file on the card could change them there. So the keys
// go into U-Boot itself. scripts/setup.sh builds U-Boot with an empty
// variable store of a fixed size (the key slot: a store header for no
// variables, then a pad text), and zqimage writes the owner's PK, KEK and db
// into that slot. Such a U-Boot starts in user mode with those keys, checks
// every image against db and refuses every change of the keys.
//
// The store is U-Boot's variable file format (ubootefi.var): a header
// (reserved 64-bit word 0, magic "UbEfiVa" version 1, total length, CRC32
// of what follows the header), then for each variable its data length,
// attributes, authentication time, vendor GUID, UTF-16 name with its NUL,
// and data, each variable on an 8-byte boundary. The keys are EFI signature
// lists, as efitools' cert-to-efi-sig-list writes them.

#include <cstdint>
#include <string>
#include <vector>
#include "hostlib/certificates.h"
#include "hostlib/signature_checks.h"

// The keys as EFI signature lists, and the files they came from.
struct Secure_boot_keys
{
  std::vector<std::uint8_t> pk, kek, db;
  std::vector<std::uint8_t> dbx; // what is revoked; empty: nothing
  std::string pk_file, kek_file, db_file, dbx_file; // dbx_file empty: none given
};

// Reads the keys from KEYDIR: each of PK, KEK, db and (if there is one)
// dbx from NAME.auth (an authenticated variable, as efitools'
// sign-efi-sig-list writes it: the signature list is what follows its
// signature), NAME.esl (signature lists) or NAME.crt (X.509 certificates,
// one DER or a PEM bundle, made into a list for each), the first of the
// three that exists. An .auth file is taken only when its signature is one
// that the card's U-Boot would take for the change: PK.auth signed by the PK
// it sets, KEK.auth by that PK, db.auth and dbx.auth by a KEK or the PK.
// Private keys are never read. Throws Host_error naming the file and the
// fault.
Secure_boot_keys read_secure_boot_keys(std::string const &dir);

// Signature lists of X.509 certificates (DER, or a PEM bundle), a list for
// each. Its owner GUID is taken from the certificate's SHA-256, so the same
// certificate always makes the same list.
std::vector<std::uint8_t>
signature_lists_of_certificates(std::vector<std::uint8_t> const &certificates,
                                std::string const &what);

// The X.509 certificates of signature lists: what an image must be signed
// with to start under these lists as db. Throws Host_error for lists that
// do not read as such.
std::vector<X509_ptr> certificates_in(std::vector<std::uint8_t> const &signature_lists,
                                      std::string const &what);

// A signature list of image digests (EFI_CERT_SHA256), what dbx holds to
// revoke images: the Authenticode SHA-256 of each.
std::vector<std::uint8_t> signature_list_of_digests(std::vector<Sha256> const &digests);

// What signature lists revoke as dbx: the SHA-256 digests of images and the
// certificates of signers (other kinds are U-Boot's alone to read).
Revocations revocations_in(std::vector<std::uint8_t> const &signature_lists,
                           std::string const &what);

// The size of the key slot (scripts/setup.sh writes it) and the text its pad
// repeats, each repetition ending in a line feed.
constexpr std::size_t key_slot_size = 12288;
extern const char key_slot_pad[];

// Writes the keys (dbx only when it holds any) into the key slot of the U-Boot binary `u_boot`. Throws
// Host_error when it has no empty key slot (a U-Boot not built for it, or
// one whose slot is already filled) or when the keys do not fit.
void fill_key_slot(std::vector<std::uint8_t> &u_boot, Secure_boot_keys const &keys,
                   std::string const &what);

// The keys in the key slot of `card`, a copy of the U-Boot build `build`
// (whose slot is empty) with keys written in by fill_key_slot, read as
// U-Boot reads its preset variables. False when `card` is no such copy (its
// size or a byte outside the slot differs) or its slot holds no db.
bool read_key_slot(std::vector<std::uint8_t> const &card, std::vector<std::uint8_t> const &build,
                   Secure_boot_keys &keys);
