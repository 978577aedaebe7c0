// Signing in one streaming pass over the image: its Authenticode digest as
// verify computes it, a PKCS#7 signature over it made with OpenSSL, and the
// image written out with the signature appended to its certificate table.
#include "hostlib/signing.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <memory>
#include "formats/le.h"
#include "hostlib/authenticode.h"
#include "hostlib/host_io.h"
#include "hostlib/image_reader.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// OpenSSL's own reason for the last failure, for messages.
std::string openssl_reason()
{
  unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (!code)
    return "unknown reason";
  const char *text = ERR_reason_error_string(code);
  return text ? text : "unknown reason";
}

using Bio_ptr = std::unique_ptr<BIO, decltype(&BIO_free_all)>;
using Key_ptr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert_ptr = std::unique_ptr<X509, decltype(&X509_free)>;
using Pkcs7_ptr = std::unique_ptr<PKCS7, decltype(&PKCS7_free)>;

// A PEM file read into memory, for OpenSSL.

Bio_ptr memory_bio(Bytes const &pem)
{
  Bio_ptr bio(BIO_new_mem_buf(pem.data(), int(pem.size())), BIO_free_all);
  if (!bio)
    fail("cannot read: out of memory");
  return bio;
}

// The private key; for one with a pass phrase OpenSSL asks for it on the
// terminal, or reads one line of standard input where there is none.
Key_ptr read_key(std::string const &path)
{
  Bytes pem = read_file(path, "key");
  Key_ptr key(PEM_read_bio_PrivateKey(memory_bio(pem).get(), nullptr, nullptr, nullptr),
              EVP_PKEY_free);
  if (!key)
    fail("cannot read key '" + path + "': no PEM private key, or a wrong pass phrase ("
         + openssl_reason() + ")");
  return key;
}

Cert_ptr read_cert(std::string const &path)
{
  Bytes pem = read_file(path, "certificate");
  Cert_ptr cert(PEM_read_bio_X509(memory_bio(pem).get(), nullptr, nullptr, nullptr), X509_free);
  if (!cert)
    fail("cannot read certificate '" + path + "': no PEM certificate (" + openssl_reason() + ")");
  return cert;
}

// What an Authenticode signature signs, SpcIndirectDataContent in DER:
//   SEQUENCE {
//     SEQUENCE { OID SPC_PE_IMAGE_DATA,
//                SpcPeImageData SEQUENCE { flags BIT STRING {},
//                                          file [0] { [2] { [0] BMPString "<<<Obsolete>>>" } } } }
//     DigestInfo SEQUENCE { SEQUENCE { OID sha256, NULL }, OCTET STRING digest } }
// Every part has a fixed length, so only the digest varies.
Bytes indirect_data_content(Sha256 const &digest)
{
  Bytes der = {
    0x30, 0x68,                                                             // the content
    0x30, 0x33,                                                             // its data
    0x06, 0x0a, 0x2b, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x02, 0x01, 0x0f, // SPC_PE_IMAGE_DATA
    0x30, 0x25, 0x03, 0x01, 0x00,                                           // no flags
    0xa0, 0x20, 0xa2, 0x1e, 0x80, 0x1c,                                     // the file link
  };
  for (char c : std::string("<<<Obsolete>>>"))
    der.insert(der.end(), {0x00, static_cast<std::uint8_t>(c)});
  Bytes info = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
  der.insert(der.end(), info.begin(), info.end());
  der.insert(der.end(), digest.begin(), digest.end());
  return der;
}

ASN1_OBJECT *object(const char *oid)
{
  ASN1_OBJECT *o = OBJ_txt2obj(oid, 1);
  if (!o)
    fail(std::string("cannot make the object identifier ") + oid);
  return o;
}

constexpr char spc_indirect_data[] = "1.3.6.1.4.1.311.2.1.4";

// The PKCS#7 signed data of an Authenticode signature over `digest`: the
// signed attributes name the content's type (SpcIndirectDataContent) and
// carry OpenSSL's signing time and message digest, which covers the content
// without its outer tag and length.
Bytes authenticode_signature(Sha256 const &digest, EVP_PKEY *key, X509 *cert)
{
  Bytes content = indirect_data_content(digest);
  auto failed
    = [](const char *step) { fail(std::string("cannot ") + step + ": " + openssl_reason()); };
  Pkcs7_ptr p7(PKCS7_new(), PKCS7_free);
  if (!p7 || !PKCS7_set_type(p7.get(), NID_pkcs7_signed))
    failed("make a PKCS#7 signature");
  PKCS7_SIGNER_INFO *si = PKCS7_add_signature(p7.get(), cert, key, EVP_sha256());
  if (!si)
    failed("sign with this key and certificate");
  if (!PKCS7_add_signed_attribute(si, NID_pkcs9_contentType, V_ASN1_OBJECT,
                                  object(spc_indirect_data))
      || !PKCS7_add_certificate(p7.get(), cert) || !PKCS7_content_new(p7.get(), NID_pkcs7_data))
    failed("make a PKCS#7 signature");

  Bio_ptr bio(PKCS7_dataInit(p7.get(), nullptr), BIO_free_all);
  constexpr std::size_t outer = 2; // the content's tag and length
  if (!bio || BIO_write(bio.get(), content.data() + outer, int(content.size() - outer)) <= 0
      || !PKCS7_dataFinal(p7.get(), bio.get()))
    failed("sign the image's digest");

  // The content, once signed, becomes the SpcIndirectDataContent itself.
  Pkcs7_ptr inner(PKCS7_new(), PKCS7_free);
  ASN1_STRING *value = ASN1_STRING_type_new(V_ASN1_SEQUENCE);
  ASN1_TYPE *other = ASN1_TYPE_new();
  if (!inner || !value || !other || !ASN1_STRING_set(value, content.data(), int(content.size())))
    failed("make the signed content");
  ASN1_TYPE_set(other, V_ASN1_SEQUENCE, value);
  inner->type = object(spc_indirect_data);
  inner->d.other = other;
  if (!PKCS7_set_content(p7.get(), inner.get()))
    failed("make the signed content");
  inner.release(); // p7's now

  int length = i2d_PKCS7(p7.get(), nullptr);
  Bytes der(length > 0 ? std::size_t(length) : 0);
  unsigned char *at = der.data();
  if (length <= 0 || i2d_PKCS7(p7.get(), &at) != length)
    failed("write the PKCS#7 signature");
  return der;
}

// WIN_CERTIFICATE: length (header included), revision 2.0, type PKCS#7
// signed data, the signature; padded to the 8-byte boundary the next entry
// starts on.
Bytes certificate_entry(Bytes const &signature)
{
  Bytes entry(8);
  Le::store<std::uint32_t>(entry.data(), std::uint32_t(entry.size() + signature.size()));
  Le::store<std::uint16_t>(entry.data() + 4, 0x0200);
  Le::store<std::uint16_t>(entry.data() + 6, 2);
  entry.insert(entry.end(), signature.begin(), signature.end());
  entry.resize((entry.size() + 7) & ~std::size_t(7));
  return entry;
}

// The PE checksum's sum of `bytes`, which lie at file offset `at`: 16-bit
// little-endian words at even offsets, added without folding, so that a
// word can be taken out again exactly.
std::uint64_t word_sum(Bytes_view bytes, std::uint64_t at)
{
  std::uint64_t sum = 0;
  std::size_t i = 0;
  if (at & 1 && !bytes.empty())
    sum += std::uint64_t(bytes[i++]) << 8;
  for (; i + 1 < bytes.size(); i += 2)
    sum += Le::load<std::uint16_t>(bytes.data() + i);
  if (i < bytes.size())
    sum += bytes[i];
  return sum;
}

// `field`, which belongs at file offset `field_at`, laid over the part of
// `piece` (at file offset `piece_at`) that it overlaps.
void overlay(Bytes &piece, std::uint64_t piece_at, Bytes const &field, std::uint64_t field_at)
{
  for (std::size_t i = 0; i < field.size(); ++i)
    if (field_at + i >= piece_at && field_at + i - piece_at < piece.size())
      piece[field_at + i - piece_at] = field[i];
}

std::uint32_t pe_checksum(std::uint64_t sum, std::uint64_t file_size)
{
  while (sum >> 16)
    sum = (sum & 0xffff) + (sum >> 16);
  return std::uint32_t(sum + file_size);
}

}

void sign_image(Byte_source const &packed, Signing_key const &signing_key, Image_sink &out)
{
  // The key first: a wrong pass phrase ends the run before the image is read.
  Key_ptr key = read_key(signing_key.key);
  Cert_ptr cert = read_cert(signing_key.cert);
  if (X509_check_private_key(cert.get(), key.get()) != 1)
    fail("the key '" + signing_key.key + "' does not go with the certificate '" + signing_key.cert
         + "'");

  Bytes_view file = packed.bytes();
  Pe_image image = read_pe(file);
  Pe::Headers const &h = image.headers;
  if (!h.certificate_entry_at)
    fail("the image has no certificate table entry in its headers");
  // A signature more follows the table's entries, which end the file; an
  // unsigned image's table starts on the 8-byte boundary after it.
  std::uint64_t table_at = image.certificate_table_size ? image.certificate_table_offset
                                                        : (file.size() + 7) & ~std::uint64_t(7);
  if (image.certificate_table_size && table_at + image.certificate_table_size != file.size())
    fail("the image's certificate table does not end the file");
  Bytes entry = certificate_entry(
    authenticode_signature(authenticode_sha256(image, &packed), key.get(), cert.get()));
  std::uint64_t table_size = image.certificate_table_size + entry.size();
  std::uint64_t signed_size = table_at + table_size;
  // The table's place and size are 32-bit fields.
  if (signed_size > 0xffffffff)
    fail("the signed image would be " + std::to_string(signed_size)
         + " bytes, more than its certificate table can lie in (4 GiB)");

  // The headers' new fields: the table's place and size, and the checksum
  // over the file as signed (the image's words with the old fields' taken
  // out and the new ones' in, the table's). They go into the copy as its
  // first piece is written: the file is written front to back, once
  // (fusefat puts a write behind a later one in the wrong place).
  Bytes table_entry(8);
  Le::store<std::uint32_t>(table_entry.data(), std::uint32_t(table_at));
  Le::store<std::uint32_t>(table_entry.data() + 4, std::uint32_t(table_size));
  std::uint64_t sum
    = word_sum(table_entry, h.certificate_entry_at) + word_sum(entry, signed_size - entry.size())
      - word_sum(Bytes_view(file.data() + h.certificate_entry_at, 8), h.certificate_entry_at)
      - word_sum(Bytes_view(file.data() + h.checksum_at, 4), h.checksum_at);
  for_each_piece(file, &packed,
                 [&](Bytes_view piece) { sum += word_sum(piece, piece.data() - file.data()); });
  Bytes checksum(4);
  Le::store<std::uint32_t>(checksum.data(), pe_checksum(sum, signed_size));

  out.set_size(signed_size);
  for_each_piece(file, &packed, [&](Bytes_view piece) {
    std::uint64_t at = std::uint64_t(piece.data() - file.data());
    if (at > h.checksum_at + 4 && at > h.certificate_entry_at + 8)
      return out.write_at(at, piece);
    Bytes patched = piece.copy();
    overlay(patched, at, checksum, h.checksum_at);
    overlay(patched, at, table_entry, h.certificate_entry_at);
    out.write_at(at, patched);
  });
  out.write_at(signed_size - entry.size(), entry);
}

void sign_image_file(std::string const &path, Signing_key const &key, std::string const &out_path)
{
  Packed_image image = read_packed_image_file(path);
  Output_file out(out_path);
  sign_image(*image.source, key, out);
  out.commit();
}
