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

// The three keys as EFI signature lists.
struct Secure_boot_keys
{
  std::vector<std::uint8_t> pk, kek, db;
};

// Reads the keys from KEYDIR: each of PK, KEK and db from NAME.auth (an
// authenticated variable, as efitools' sign-efi-sig-list writes it: the
// signature list is what follows its signature), NAME.esl (a signature
// list) or NAME.crt (an X.509 certificate, PEM or DER, made into a list of
// that certificate alone), the first of the three that exists. Private keys
// are never read. Throws Pack_error naming the file and the fault.
Secure_boot_keys read_secure_boot_keys(std::string const &dir);

// A signature list of one X.509 certificate (PEM or DER). Its owner GUID is
// taken from the certificate's SHA-256, so the same certificate always
// makes the same list.
std::vector<std::uint8_t>
signature_list_of_certificate(std::vector<std::uint8_t> const &certificate,
                              std::string const &what);

// The X.509 certificates of signature lists, each as PEM text: what an
// image must be signed with to start under these lists as db. Throws
// Pack_error for lists that do not read as such.
std::vector<std::string> certificates_in(std::vector<std::uint8_t> const &signature_lists,
                                         std::string const &what);

// The size of the key slot (scripts/setup.sh writes it) and the text its pad
// repeats, each repetition ending in a line feed.
constexpr std::size_t key_slot_size = 12288;
extern const char key_slot_pad[];

// Writes the keys into the key slot of the U-Boot binary `u_boot`. Throws
// Pack_error when it has no empty key slot (a U-Boot not built for it, or
// one whose slot is already filled) or when the keys do not fit.
void fill_key_slot(std::vector<std::uint8_t> &u_boot, Secure_boot_keys const &keys,
                   std::string const &what);
