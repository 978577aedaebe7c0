// The owner's Secure Boot keys as signature lists, and U-Boot's key slot
// filled with them.
#include "hostlib/secure_boot.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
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
#include "hostlib/certificates.h"
#include "hostlib/host_io.h"
#include "hostlib/packer.h"

const char key_slot_pad[] = "zq-bootstrap Secure Boot key slot\n";

namespace {

using Bytes = std::vector<std::uint8_t>;

using Guid = std::array<std::uint8_t, 16>;

// A GUID in its text form, in the byte order UEFI stores it: the first
// three fields little-endian, the last two as written.
Guid guid(const char *text)
{
  Guid g{};
  unsigned digits[16] = {};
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
const Guid cert_sha256 = guid("c1c41626-504c-4092-aca9-41f936934328");
const Guid cert_type_pkcs7 = guid("4aafd29d-68df-49ee-8aa9-347d375665a7");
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
constexpr std::size_t win_certificate_uefi_guid = 24;

// U-Boot's variable file: reserved word, magic, length, CRC32; each
// variable: data length, attributes, time, GUID, then its name.
constexpr std::uint64_t var_file_magic = 0x0161566966456255; // "UbEfiVa", version 1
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

template <typename T> void append_le(Bytes &out, T v)
{
  std::uint8_t b[sizeof v];
  Le::store<T>(b, v);
  append(out, b, sizeof b);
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
      if (size > lists.size() - at || size < list_header || header > size - list_header
          || signature <= owner_size || (size - list_header - header) % signature)
        fail(where + " has inconsistent sizes");
      Guid type;
      std::memcpy(type.data(), list, type.size());
      for (std::size_t s = list_header + header; s < size; s += signature)
        each(type, list + s + owner_size, signature - owner_size);
      at += size;
    }
}

Bytes signature_list_file(Bytes const &bytes, std::string const &what)
{
  for_each_signature(bytes, what, [](Guid const &, std::uint8_t const *, std::size_t) {});
  return bytes;
}

// A DER length.
void append_der_length(Bytes &out, std::size_t length)
{
  if (length < 0x80)
    {
      out.push_back(std::uint8_t(length));
      return;
    }
  Bytes digits;
  for (; length; length >>= 8)
    digits.insert(digits.begin(), std::uint8_t(length));
  out.push_back(std::uint8_t(0x80 | digits.size()));
  out.insert(out.end(), digits.begin(), digits.end());
}

// The signature of an authenticated variable: UEFI writes the PKCS#7
// SignedData alone, some tools the ContentInfo around it; OpenSSL reads
// only the latter, so the former is wrapped.
using Pkcs7_ptr = std::unique_ptr<PKCS7, decltype(&PKCS7_free)>;
Pkcs7_ptr read_variable_signature(std::uint8_t const *der, std::size_t size)
{
  const unsigned char *p = der;
  Pkcs7_ptr p7(d2i_PKCS7(nullptr, &p, long(size)), PKCS7_free);
  if (p7 && p == der + size)
    return p7;
  static const std::uint8_t signed_data_oid[] = {0x06, 0x09, 0x2a, 0x86, 0x48, 0x86,
                                                 0xf7, 0x0d, 0x01, 0x07, 0x02};
  Bytes inner;
  append(inner, signed_data_oid, sizeof signed_data_oid);
  inner.push_back(0xa0);
  append_der_length(inner, size);
  append(inner, der, size);
  Bytes info{0x30};
  append_der_length(info, inner.size());
  info.insert(info.end(), inner.begin(), inner.end());
  p = info.data();
  p7.reset(d2i_PKCS7(nullptr, &p, long(info.size())));
  return p7;
}

// An authenticated variable's file as sign-efi-sig-list writes it.
struct Auth_file
{
  std::uint8_t const *time;                // EFI_TIME
  std::uint8_t const *signature;           // the PKCS#7 signature
  std::size_t signature_size;
  Bytes lists;                             // what the variable is set to
};

Auth_file read_auth_file(Bytes const &bytes, std::string const &what)
{
  if (bytes.size() < efi_time_size + win_certificate_uefi_guid)
    fail("'" + what + "' is too short for an authenticated variable");
  std::uint32_t length = Le::load<std::uint32_t>(bytes.data() + efi_time_size);
  if (!std::equal(cert_type_pkcs7.begin(), cert_type_pkcs7.end(), bytes.begin() + efi_time_size + 8)
      || length < win_certificate_uefi_guid || length > bytes.size() - efi_time_size)
    fail("'" + what + "' is no authenticated variable (sign-efi-sig-list writes them)");
  Auth_file auth;
  auth.time = bytes.data();
  auth.signature = bytes.data() + efi_time_size + win_certificate_uefi_guid;
  auth.signature_size = length - win_certificate_uefi_guid;
  auth.lists = signature_list_file(Bytes(bytes.begin() + efi_time_size + length, bytes.end()), what);
  return auth;
}

// The key a variable holds, and those whose certificates may sign a change
// of it, as U-Boot checks an authenticated write: PK and KEK by PK, db and
// dbx by KEK or PK.
struct Key_variable
{
  const char *name;
  Guid const &vendor;
};

// Whether the .auth file's signature is one by a certificate of
// `trusted` over what UEFI signs for the variable: its name (UTF-16, no
// NUL), vendor GUID, attributes, time, then the lists.
bool auth_signed_by(Auth_file const &auth, Key_variable const &var,
                    std::vector<X509_ptr> const &trusted)
{
  Bytes signed_bytes;
  for (const char *c = var.name; *c; ++c)
    append_le<std::uint16_t>(signed_bytes, static_cast<std::uint16_t>(*c));
  append(signed_bytes, var.vendor.data(), var.vendor.size());
  append_le<std::uint32_t>(signed_bytes, key_attributes);
  append(signed_bytes, auth.time, efi_time_size);
  signed_bytes.insert(signed_bytes.end(), auth.lists.begin(), auth.lists.end());

  Pkcs7_ptr p7 = read_variable_signature(auth.signature, auth.signature_size);
  if (!p7 || !PKCS7_type_is_signed(p7.get()))
    return false;
  std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509) *)> certs(
    sk_X509_new_null(), [](STACK_OF(X509) * s) { sk_X509_free(s); });
  for (X509_ptr const &cert : trusted)
    sk_X509_push(certs.get(), cert.get());
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> data(
    BIO_new_mem_buf(signed_bytes.data(), int(signed_bytes.size())), BIO_free);
  // The signer must be one of `trusted` itself (NOINTERN: not a
  // certificate the signature carries); its chain and purposes are not
  // looked at, as U-Boot does not.
  int ok = PKCS7_verify(p7.get(), certs.get(), store.get(), data.get(), nullptr,
                        PKCS7_BINARY | PKCS7_NOVERIFY | PKCS7_NOINTERN);
  ERR_clear_error();
  return ok == 1;
}

// The signature lists of an .auth file, once its signature is one by a
// certificate of `trusted` (described by `trusted_what`).
Bytes verified_auth_lists(Bytes const &bytes, std::string const &what, Key_variable const &var,
                          std::vector<X509_ptr> const &trusted, std::string const &trusted_what)
{
  Auth_file auth = read_auth_file(bytes, what);
  if (!auth_signed_by(auth, var, trusted))
    fail("'" + what + "' is not signed for " + var.name + " by " + trusted_what
         + ": an .auth file signed with another key would put that key's certificates on the card"
           " (sign it with sign-efi-sig-list and the right key, or give " + var.name + ".esl or "
         + var.name + ".crt)");
  return auth.lists;
}

// The file of `dir` that holds key `name`: the first of NAME.auth,
// NAME.esl and NAME.crt that exists; empty when none does.
std::string key_file(std::filesystem::path const &dir, const char *name)
{
  for (const char *suffix : {".auth", ".esl", ".crt"})
    {
      std::filesystem::path file = dir / (std::string(name) + suffix);
      std::error_code ec;
      if (std::filesystem::exists(file, ec))
        return file.string();
    }
  return {};
}

// The signature lists of a key file, by its form; an .auth file's
// signature must be one of `signers` (described by `signers_what`).
Bytes key_lists(std::string const &file, Key_variable const &var,
                std::vector<X509_ptr> const &signers, std::string const &signers_what)
{
  Bytes bytes = read_file(file, "key file");
  std::filesystem::path const form = std::filesystem::path(file).extension();
  if (form == ".esl")
    return signature_list_file(bytes, file);
  if (form == ".crt")
    return signature_lists_of_certificates(bytes, file);
  return verified_auth_lists(bytes, file, var, signers, signers_what);
}

void append_variable(Bytes &store, const char *name, Guid const &vendor, Bytes const &data)
{
  append_le<std::uint32_t>(store, static_cast<std::uint32_t>(data.size()));
  append_le<std::uint32_t>(store, key_attributes);
  append_le<std::uint64_t>(store, 0);
  append(store, vendor.data(), vendor.size());
  for (const char *c = name;; ++c)
    {
      append_le<std::uint16_t>(store, static_cast<std::uint16_t>(*c));
      if (!*c)
        break;
    }
  append(store, data.data(), data.size());
  store.resize((store.size() + 7) & ~std::size_t(7));
}

// The slot as setup.sh writes it: the header of an empty store, then the
// pad text up to the slot's end.
Bytes empty_slot()
{
  Bytes slot;
  append_le<std::uint64_t>(slot, 0);
  append_le<std::uint64_t>(slot, var_file_magic);
  append_le<std::uint32_t>(slot, var_file_header);
  append_le<std::uint32_t>(slot, 0);
  std::size_t pad = std::strlen(key_slot_pad);
  for (std::size_t i = 0; slot.size() < key_slot_size; ++i)
    slot.push_back(static_cast<std::uint8_t>(key_slot_pad[i % pad]));
  return slot;
}

}

Bytes signature_lists_of_certificates(Bytes const &certificates, std::string const &what)
{
  Bytes lists;
  for (X509_ptr const &cert : read_certificates(certificates, what))
    {
      Bytes der = der_of(cert.get());
      unsigned char digest[SHA256_DIGEST_LENGTH];
      SHA256(der.data(), der.size(), digest);
      append(lists, cert_x509.data(), cert_x509.size());
      append_le<std::uint32_t>(lists, std::uint32_t(list_header + owner_size + der.size()));
      append_le<std::uint32_t>(lists, 0);
      append_le<std::uint32_t>(lists, std::uint32_t(owner_size + der.size()));
      append(lists, digest, owner_size);
      lists.insert(lists.end(), der.begin(), der.end());
    }
  return lists;
}

std::vector<X509_ptr> certificates_in(Bytes const &lists, std::string const &what)
{
  std::vector<X509_ptr> certs;
  for_each_signature(lists, what, [&](Guid const &type, std::uint8_t const *data, std::size_t size) {
    if (type != cert_x509)
      return;
    const unsigned char *p = data;
    X509_ptr cert(d2i_X509(nullptr, &p, long(size)));
    if (!cert)
      fail("a certificate of '" + what + "' does not read as X.509");
    certs.push_back(std::move(cert));
  });
  return certs;
}

Bytes signature_list_of_digests(std::vector<Sha256> const &digests)
{
  Bytes list;
  if (digests.empty())
    return list;
  // The owner GUID of a revocation: the digest's first bytes, so the same
  // image always makes the same entry.
  std::uint32_t const entry = std::uint32_t(owner_size + Sha256{}.size());
  append(list, cert_sha256.data(), cert_sha256.size());
  append_le<std::uint32_t>(list, std::uint32_t(list_header + entry * digests.size()));
  append_le<std::uint32_t>(list, 0);
  append_le<std::uint32_t>(list, entry);
  for (Sha256 const &d : digests)
    {
      append(list, d.data(), owner_size);
      append(list, d.data(), d.size());
    }
  return list;
}

Revocations revocations_in(Bytes const &signature_lists, std::string const &what)
{
  Revocations r;
  if (signature_lists.empty())
    return r;
  r.certificates = certificates_in(signature_lists, what);
  for_each_signature(signature_lists, what,
                     [&](Guid const &type, std::uint8_t const *data, std::size_t size) {
                       Sha256 d;
                       if (type != cert_sha256 || size != d.size())
                         return;
                       std::copy(data, data + size, d.begin());
                       r.digests.push_back(d);
                     });
  return r;
}

Secure_boot_keys read_secure_boot_keys(std::string const &dir)
{
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec))
    fail("key directory '" + dir + "' is no directory");
  auto required = [&](const char *name) {
    std::string file = key_file(dir, name);
    if (file.empty())
      fail("no " + std::string(name) + " in '" + dir + "' (" + name + ".auth, " + name
           + ".esl or " + name + ".crt)");
    return file;
  };
  Secure_boot_keys keys;
  Key_variable const pk{"PK", global_variable}, kek{"KEK", global_variable},
    db{"db", image_security_database}, dbx{"dbx", image_security_database};

  // The PK is the owner's own: a PK.auth is signed by the PK it sets.
  keys.pk_file = required("PK");
  if (std::filesystem::path(keys.pk_file).extension() == ".auth")
    {
      Bytes lists = read_auth_file(read_file(keys.pk_file, "key file"), keys.pk_file).lists;
      keys.pk = key_lists(keys.pk_file, pk, certificates_in(lists, keys.pk_file), "the PK it sets");
    }
  else
    keys.pk = key_lists(keys.pk_file, pk, {}, "");
  std::vector<X509_ptr> pk_certs = certificates_in(keys.pk, keys.pk_file);
  keys.kek_file = required("KEK");
  keys.kek = key_lists(keys.kek_file, kek, pk_certs, "the PK of '" + keys.pk_file + "'");

  std::vector<X509_ptr> kek_or_pk = certificates_in(keys.kek, keys.kek_file);
  for (X509_ptr &cert : pk_certs)
    kek_or_pk.push_back(std::move(cert));
  std::string kek_or_pk_what = "a KEK of '" + keys.kek_file + "' or the PK";
  keys.db_file = required("db");
  keys.db = key_lists(keys.db_file, db, kek_or_pk, kek_or_pk_what);
  keys.dbx_file = key_file(dir, "dbx");
  if (!keys.dbx_file.empty())
    keys.dbx = key_lists(keys.dbx_file, dbx, kek_or_pk, kek_or_pk_what);
  return keys;
}

void fill_key_slot(Bytes &u_boot, Secure_boot_keys const &keys, std::string const &what)
{
  Bytes empty = empty_slot();
  auto slot = std::search(u_boot.begin(), u_boot.end(), empty.begin(), empty.end());
  if (slot == u_boot.end())
    fail("'" + what
         + "' has no empty key slot (a U-Boot built by scripts/setup.sh for Secure Boot"
           " has one)");

  Bytes store(var_file_header);
  append_variable(store, "PK", global_variable, keys.pk);
  append_variable(store, "KEK", global_variable, keys.kek);
  append_variable(store, "db", image_security_database, keys.db);
  if (!keys.dbx.empty())
    append_variable(store, "dbx", image_security_database, keys.dbx);
  if (store.size() > key_slot_size)
    fail("the keys take " + std::to_string(store.size()) + " bytes, more than the "
         + std::to_string(key_slot_size) + " of the key slot of '" + what + "'");
  Le::store<std::uint64_t>(store.data() + 8, var_file_magic);
  Le::store<std::uint32_t>(store.data() + 16, static_cast<std::uint32_t>(store.size()));
  Le::store<std::uint32_t>(
    store.data() + 20,
    static_cast<std::uint32_t>(
      crc32(0, store.data() + var_file_header, static_cast<uInt>(store.size() - var_file_header))));
  store.resize(key_slot_size, 0);
  std::copy(store.begin(), store.end(), slot);
}

bool read_key_slot(Bytes const &card, Bytes const &build, Secure_boot_keys &keys)
{
  Bytes empty = empty_slot();
  auto slot = std::search(build.begin(), build.end(), empty.begin(), empty.end());
  if (slot == build.end() || card.size() != build.size())
    return false;
  std::size_t at = static_cast<std::size_t>(slot - build.begin()), end = at + key_slot_size;
  if (!std::equal(build.begin(), slot, card.begin())
      || !std::equal(build.begin() + end, build.end(), card.begin() + end))
    return false;

  const std::uint8_t *store = card.data() + at;
  std::uint32_t length = Le::load<std::uint32_t>(store + 16);
  if (Le::load<std::uint64_t>(store + 8) != var_file_magic || length < var_file_header
      || length > key_slot_size)
    return false;
  keys = {};
  for (std::size_t p = var_file_header; p + var_entry_header <= length;)
    {
      std::uint32_t size = Le::load<std::uint32_t>(store + p);
      std::string name;
      std::size_t q = p + var_entry_header;
      for (; q + 2 <= length && Le::load<std::uint16_t>(store + q); q += 2)
        name += static_cast<char>(Le::load<std::uint16_t>(store + q));
      q += 2;
      if (q > length || size > length - q)
        return false;
      Bytes data(store + q, store + q + size);
      for (auto [variable, list] : {std::pair{"PK", &keys.pk}, std::pair{"KEK", &keys.kek},
                                    std::pair{"db", &keys.db}, std::pair{"dbx", &keys.dbx}})
        if (name == variable)
          *list = data;
      p = (q + size + 7) & ~std::size_t(7);
    }
  return !keys.db.empty();
}
