// The owner's Secure Boot keys as signature lists, and U-Boot's key slot
// filled with them.
#include "tools/host/secure_boot.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <zlib.h>
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include "formats/le.h"
#include "tools/host/host_io.h"
#include "tools/host/packer.h"

// Turns the owner's PK, KEK and db files into EFI signature lists and writes them as a U-Boot
// variable store over the empty slot of a U-Boot binary. read_secure_boot_keys comes first and
// brings .auth, .esl and .crt files to one form; fill_key_slot then builds the store in memory and
// touches the binary only once the store is known to fit. certificates_in goes the other way, from
// lists back to PEM. Lists from .auth and .esl files, and those given to certificates_in, have
// their sizes checked in for_each_signature. Faults found here leave as Pack_error through fail.
const char key_slot_pad[] = "zq-bootstrap Secure Boot key slot\n";

namespace {

using Bytes = std::vector<std::uint8_t>;

[[noreturn]] void fail(std::string const &why) { throw Pack_error{why}; }

using Guid = std::array<std::uint8_t, 16>;

// A GUID in its text form, in the byte order UEFI stores it: the first
// three fields little-endian, the last two as written.
Guid guid(const char *text)
{
  Guid g{};
  unsigned digits[16] = {};
  // The index of each field in digits is its byte offset in the GUID: 0, 4, 6, then 8 to 15 one
  // byte each. A text starting a5c059a1-94e4 is thus stored as a1 59 c0 a5 e4 94, while the bytes
  // of the last two groups keep their written order.
  std::sscanf(text, "%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x", &digits[0], &digits[4], &digits[6],
              &digits[8], &digits[9], &digits[10], &digits[11], &digits[12], &digits[13],
              &digits[14], &digits[15]);
  Le::store<std::uint32_t>(g.data(), digits[0]);
  Le::store<std::uint16_t>(g.data() + 4, static_cast<std::uint16_t>(digits[4]));
  Le::store<std::uint16_t>(g.data() + 6, static_cast<std::uint16_t>(digits[6]));
  for (int i = 8; i < 16; ++i)
    g[i] = static_cast<std::uint8_t>(digits[i]);
  return g;
}

const Guid cert_x509 = guid("a5c059a1-94e4-4aa7-87b5-ab155c2bf072");
const Guid cert_type_pkcs7 = guid("4aafd29d-68df-49ee-8aa9-347d375665a7");
// UEFI identifies a variable by name and vendor GUID together: PK and KEK belong under this GUID,
// db under the next one. A key stored under the wrong one would not be found.
const Guid global_variable = guid("8be4df61-93ca-11d2-aa0d-00e098032b8c");
const Guid image_security_database = guid("d719b2cb-3d3a-4596-a3bc-dad00e67656f");

// EFI_SIGNATURE_LIST: signature type, list size, header size, size of each
// signature; then the header and the signatures, each an owner GUID and
// the signature's data.
constexpr std::size_t list_header = 28;
constexpr std::size_t owner_size = 16;

// EFI_VARIABLE_AUTHENTICATION_2: an EFI_TIME, then a WIN_CERTIFICATE_UEFI_GUID
// (length, revision, type, certificate type GUID, the PKCS#7 signature),
// whose length covers itself from its length field on.
constexpr std::size_t efi_time_size = 16;
// 4 + 2 + 2 + 16 bytes: the fixed part before the signature, and so the smallest length the
// certificate can state.
constexpr std::size_t win_certificate_uefi_guid = 24;

// U-Boot's variable file: reserved word, magic, length, CRC32; each
// variable: data length, attributes, time, GUID, then its name.
constexpr std::uint64_t var_file_magic = 0x0161566966456255; // "UbEfiVa", version 1
// 8 + 8 + 4 + 4 bytes. Being a multiple of 8, it lets append_variable align entries by the store's
// total size.
constexpr std::size_t var_file_header = 24;
constexpr std::size_t var_entry_header = 32;
// Non-volatile, boot and run time, time-based authenticated writes: the
// attributes UEFI gives the Secure Boot keys.
constexpr std::uint32_t key_attributes = 0x01 | 0x02 | 0x04 | 0x20;

void append(Bytes &out, void const *p, std::size_t n)
{
  auto const *b = static_cast<std::uint8_t const *>(p);
  out.insert(out.end(), b, b + n);
}

// T sets the width of the field in the file, so callers name it explicitly instead of leaving it
// to the argument's type.
template <typename T> void append_le(Bytes &out, T v)
{
  std::uint8_t b[sizeof v];
  Le::store<T>(b, v);
  append(out, b, sizeof b);
}

using X509_ptr = std::unique_ptr<X509, decltype(&X509_free)>;

// A certificate in PEM or DER.
X509_ptr read_certificate(Bytes const &bytes, std::string const &what)
{
  std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_mem_buf(bytes.data(), int(bytes.size())),
                                               BIO_free);
  // PEM is tried first; bytes without a PEM certificate are then parsed as DER. The BIO reads the
  // caller's buffer without copying it, so the buffer has to outlive it.
  X509_ptr cert(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr), X509_free);
  if (!cert)
    {
      // d2i_X509 advances the pointer it is given, hence the separate variable.
      const unsigned char *p = bytes.data();
      cert.reset(d2i_X509(nullptr, &p, long(bytes.size())));
    }
  if (!cert)
    fail("'" + what + "' is no X.509 certificate (PEM or DER)");
  return cert;
}

// Walks signature lists, checking every size; `each` sees each list's type
// and each of its signatures' data (owner GUID left out).
template <typename Each>
void for_each_signature(Bytes const &lists, std::string const &what, Each each)
{
  std::size_t at = 0;
  if (lists.empty())
    fail("'" + what + "' holds no signature list");
  while (at < lists.size())
    {
      std::string where = "the signature list at byte " + std::to_string(at) + " of '" + what + "'";
      if (lists.size() - at < list_header)
        fail(where + " is cut short");
      std::uint8_t const *list = lists.data() + at;
      std::uint32_t size = Le::load<std::uint32_t>(list + 16);
      std::uint32_t header = Le::load<std::uint32_t>(list + 20);
      std::uint32_t signature = Le::load<std::uint32_t>(list + 24);
      // The order matters: size is bounded on both sides before list_header is subtracted from it,
      // and signature is known to exceed 16 before it divides. The remainder test leaves only
      // whole signatures, so the loop below ends exactly at size.
      if (size > lists.size() - at || size < list_header || header > size - list_header
          || signature <= owner_size || (size - list_header - header) % signature)
        fail(where + " has inconsistent sizes");
      Guid type;
      std::memcpy(type.data(), list, type.size());
      for (std::size_t s = list_header + header; s < size; s += signature)
        each(type, list + s + owner_size, signature - owner_size);
      // size is at least 28 here, so the walk always moves forward, and it cannot pass the end
      // because size was held to the bytes left.
      at += size;
    }
}

Bytes signature_list_file(Bytes const &bytes, std::string const &what)
{
  // The callback ignores what it sees; the walk is made only for its checks, and the bytes are
  // then returned unchanged.
  for_each_signature(bytes, what, [](Guid const &, std::uint8_t const *, std::size_t) {});
  return bytes;
}

// The signature list an authenticated variable's file sets.
Bytes signature_list_of_auth(Bytes const &bytes, std::string const &what)
{
  if (bytes.size() < efi_time_size + win_certificate_uefi_guid)
    fail("'" + what + "' is too short for an authenticated variable");
  // This length counts from its own field at byte 16, not from the start of the file. With a
  // length of 1000 the signature list begins at byte 1016. The certificate type GUID sits 8 bytes
  // into the certificate, at byte 24.
  std::uint32_t length = Le::load<std::uint32_t>(bytes.data() + efi_time_size);
  if (!std::equal(cert_type_pkcs7.begin(), cert_type_pkcs7.end(), bytes.begin() + efi_time_size + 8)
      || length < win_certificate_uefi_guid || length > bytes.size() - efi_time_size)
    fail("'" + what + "' is no authenticated variable (sign-efi-sig-list writes them)");
  Bytes lists(bytes.begin() + efi_time_size + length, bytes.end());
  // A file with nothing after its signature ends up here with an empty list and is refused. The
  // PKCS#7 signature itself is skipped, not verified.
  return signature_list_file(lists, what);
}

Bytes read_key(std::filesystem::path const &dir, const char *name)
{
  struct Form
  {
    const char *suffix;
    Bytes (*lists)(Bytes const &, std::string const &);
  };
  // The order is the precedence. The first file that exists decides: if it does not parse, the
  // error goes to the caller and the later forms are not tried.
  static const Form forms[] = {{".auth", signature_list_of_auth},
                               {".esl", signature_list_file},
                               {".crt", signature_list_of_certificate}};
  for (Form const &form : forms)
    {
      std::filesystem::path file = dir / (std::string(name) + form.suffix);
      std::error_code ec;
      // With the error code overload, a path that cannot be examined counts as absent instead of
      // throwing a filesystem error.
      if (std::filesystem::exists(file, ec))
        return form.lists(read_file(file.string(), "key file"), file.string());
    }
  fail("no " + std::string(name) + " in '" + dir.string() + "' (" + name + ".auth, " + name
       + ".esl or " + name + ".crt)");
}

void append_variable(Bytes &store, const char *name, Guid const &vendor, Bytes const &data)
{
  // The length covers the data alone, without the name or the padding after the data.
  append_le<std::uint32_t>(store, static_cast<std::uint32_t>(data.size()));
  append_le<std::uint32_t>(store, key_attributes);
  append_le<std::uint64_t>(store, 0);
  append(store, vendor.data(), vendor.size());
  // Widens each character to UTF-16, which is right for ASCII names only. The test comes after the
  // append so that the closing NUL is stored too.
  for (const char *c = name;; ++c)
    {
      append_le<std::uint16_t>(store, static_cast<std::uint16_t>(*c));
      if (!*c)
        break;
    }
  append(store, data.data(), data.size());
  // Pads with zeros to the next multiple of 8. For PK with 800 bytes of data in a fresh store: 24
  // + 32 + 6 + 800 = 862, which becomes 864.
  store.resize((store.size() + 7) & ~std::size_t(7));
}

// The slot as setup.sh writes it: the header of an empty store, then the
// pad text up to the slot's end.
Bytes empty_slot()
{
  Bytes slot;
  append_le<std::uint64_t>(slot, 0);
  append_le<std::uint64_t>(slot, var_file_magic);
  // A store without variables is as long as its header, and the CRC32 of no bytes is 0.
  append_le<std::uint32_t>(slot, var_file_header);
  append_le<std::uint32_t>(slot, 0);
  std::size_t pad = std::strlen(key_slot_pad);
  // The pad has 34 characters and 12264 bytes follow the header, so 360 full repetitions fit and
  // the last one stops after 24 characters. fill_key_slot compares every byte, so this must match
  // what the U-Boot build contains.
  for (std::size_t i = 0; slot.size() < key_slot_size; ++i)
    slot.push_back(static_cast<std::uint8_t>(key_slot_pad[i % pad]));
  return slot;
}

}

Bytes signature_list_of_certificate(Bytes const &certificate, std::string const &what)
{
  X509_ptr cert = read_certificate(certificate, what);
  unsigned char *der = nullptr;
  // Encoding the parsed certificate again gives the same DER whether the file was PEM or DER. With
  // a null der, OpenSSL allocates the buffer, which is why it is released with OPENSSL_free.
  int der_size = i2d_X509(cert.get(), &der);
  if (der_size <= 0)
    fail("cannot encode the certificate of '" + what + "'");
  std::unique_ptr<unsigned char, void (*)(unsigned char *)> owned(
    der, [](unsigned char *p) { OPENSSL_free(p); });
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(der, std::size_t(der_size), digest);

  Bytes list;
  append(list, cert_x509.data(), cert_x509.size());
  // For 800 bytes of DER the list size is 28 + 16 + 800 = 844 and the signature size 816, which is
  // one signature after an empty header.
  append_le<std::uint32_t>(list, std::uint32_t(list_header + owner_size + der_size));
  append_le<std::uint32_t>(list, 0);
  append_le<std::uint32_t>(list, std::uint32_t(owner_size + der_size));
  // Only the first 16 of the digest's 32 bytes are used, as the owner GUID.
  append(list, digest, owner_size);
  append(list, der, std::size_t(der_size));
  return list;
}

std::vector<std::string> certificates_in(Bytes const &signature_lists, std::string const &what)
{
  std::vector<std::string> pems;
  for_each_signature(
    signature_lists, what, [&](Guid const &type, std::uint8_t const *data, std::size_t size) {
      // Lists of other types, such as image hashes, are passed over, so the result can be empty
      // even for well-formed lists.
      if (type != cert_x509)
        return;
      const unsigned char *p = data;
      X509_ptr cert(d2i_X509(nullptr, &p, long(size)), X509_free);
      std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
      if (!cert || !PEM_write_bio_X509(out.get(), cert.get()))
        fail("a certificate of '" + what + "' does not read as X.509");
      char *text;
      // text points into the BIO's own memory, so it is copied into the string before the BIO is
      // freed.
      long len = BIO_get_mem_data(out.get(), &text);
      pems.emplace_back(text, std::size_t(len));
    });
  return pems;
}

Secure_boot_keys read_secure_boot_keys(std::string const &dir)
{
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec))
    fail("key directory '" + dir + "' is no directory");
  // The order must follow the members pk, kek and db. Braced initializers run left to right, so a
  // directory without any keys is reported for PK.
  return {read_key(dir, "PK"), read_key(dir, "KEK"), read_key(dir, "db")};
}

void fill_key_slot(Bytes &u_boot, Secure_boot_keys const &keys, std::string const &what)
{
  Bytes empty = empty_slot();
  // The whole slot has to match, header and pad. Once filled it no longer does, so a second call
  // on the same binary fails here instead of replacing the keys.
  auto slot = std::search(u_boot.begin(), u_boot.end(), empty.begin(), empty.end());
  if (slot == u_boot.end())
    fail("'" + what
         + "' has no empty key slot (a U-Boot built by scripts/setup.sh for Secure Boot"
           " has one)");

  // The header starts as zeros and is completed after the variables are in, because its length and
  // CRC32 depend on them.
  Bytes store(var_file_header);
  append_variable(store, "PK", global_variable, keys.pk);
  append_variable(store, "KEK", global_variable, keys.kek);
  append_variable(store, "db", image_security_database, keys.db);
  // Must come before the resize below, which would otherwise cut off keys that are too long.
  if (store.size() > key_slot_size)
    fail("the keys take " + std::to_string(store.size()) + " bytes, more than the "
         + std::to_string(key_slot_size) + " of the key slot of '" + what + "'");
  Le::store<std::uint64_t>(store.data() + 8, var_file_magic);
  Le::store<std::uint32_t>(store.data() + 16, static_cast<std::uint32_t>(store.size()));
  Le::store<std::uint32_t>(
    store.data() + 20,
    static_cast<std::uint32_t>(
      crc32(0, store.data() + var_file_header, static_cast<uInt>(store.size() - var_file_header))));
  // The zeros overwrite the rest of the pad text and are counted neither in the length nor in the
  // CRC32. The store now has exactly the slot's size, so the copy leaves the rest of the binary
  // and its size as they were.
  store.resize(key_slot_size, 0);
  std::copy(store.begin(), store.end(), slot);
}
