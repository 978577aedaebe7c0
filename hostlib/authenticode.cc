// The Authenticode digest of a PE image and the signatures of its
// certificate table, read with OpenSSL.
#include "hostlib/authenticode.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/evp.h>
#include <algorithm>
#include <memory>
#include "formats/le.h"
#include "hostlib/packer.h"

namespace {

// WIN_CERTIFICATE: length (header included), revision, type, then the
// certificate; entries follow each other on 8-byte boundaries.
constexpr std::size_t win_certificate_header = 8;
constexpr std::uint16_t win_cert_type_pkcs_signed_data = 2;

using Pkcs7_ptr = std::unique_ptr<PKCS7, decltype(&PKCS7_free)>;

// The file's parts are read piece by piece from `source` (see
// for_each_piece), so that a large image is not held resident.
class Digest
{
public:
  explicit Digest(Byte_source const *source)
  : _ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free), _source(source)
  {
    if (!_ctx || !EVP_DigestInit_ex(_ctx.get(), EVP_sha256(), nullptr))
      fail("cannot start a SHA-256 digest");
  }
  void add(Bytes_view file, std::size_t from, std::size_t to)
  {
    if (from > to || to > file.size())
      fail("the image's headers and sections do not lie in the file, so it has no"
           " Authenticode digest");
    for_each_piece(Bytes_view(file.data() + from, to - from), _source, [&](Bytes_view piece) {
      EVP_DigestUpdate(_ctx.get(), piece.data(), piece.size());
    });
  }
  Sha256 done()
  {
    Sha256 d;
    EVP_DigestFinal_ex(_ctx.get(), d.data(), nullptr);
    return d;
  }

private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> _ctx;
  Byte_source const *_source;
};

// The value of the DER element at `p` (of `size` bytes): its contents
// after tag and length, and where the next element begins.
struct Der_element
{
  const unsigned char *contents = nullptr;
  long length = 0;
  const unsigned char *next = nullptr;
};

std::optional<Der_element> der_element(const unsigned char *p, long size)
{
  long length;
  int tag, xclass;
  const unsigned char *at = p;
  if (ASN1_get_object(&at, &length, &tag, &xclass, size) & 0x80)
    return std::nullopt;
  return Der_element{at, length, at + length};
}

// SpcIndirectDataContent ::= SEQUENCE { data SpcAttributeTypeAndOptionalValue,
//   messageDigest DigestInfo ::= SEQUENCE { AlgorithmIdentifier, OCTET STRING } }:
// the SHA-256 digest it holds, if it holds one.
std::optional<Sha256> signed_image_digest(Der_element const &content)
{
  std::optional<Der_element> data = der_element(content.contents, content.length);
  if (!data)
    return std::nullopt;
  long rest = content.contents + content.length - data->next;
  std::optional<Der_element> info = der_element(data->next, rest);
  if (!info)
    return std::nullopt;
  std::optional<Der_element> algorithm = der_element(info->contents, info->length);
  if (!algorithm)
    return std::nullopt;
  const unsigned char *oid_at = algorithm->contents;
  ASN1_OBJECT *oid = d2i_ASN1_OBJECT(nullptr, &oid_at, algorithm->length);
  int nid = oid ? OBJ_obj2nid(oid) : NID_undef;
  ASN1_OBJECT_free(oid);
  std::optional<Der_element> digest
    = der_element(algorithm->next, info->contents + info->length - algorithm->next);
  if (nid != NID_sha256 || !digest || digest->length != 32)
    return std::nullopt;
  Sha256 d;
  std::copy(digest->contents, digest->contents + 32, d.begin());
  return d;
}

std::optional<std::time_t> signing_time_of(PKCS7_SIGNER_INFO *si)
{
  ASN1_TYPE *t = PKCS7_get_signed_attribute(si, NID_pkcs9_signingTime);
  if (!t || (t->type != V_ASN1_UTCTIME && t->type != V_ASN1_GENERALIZEDTIME))
    return std::nullopt;
  struct tm parts = {};
  if (!ASN1_TIME_to_tm(reinterpret_cast<ASN1_TIME *>(t->value.asn1_string), &parts))
    return std::nullopt;
  return timegm(&parts);
}

// One PKCS#7 signature of the table, checked as U-Boot checks it: the
// signer's signature over the signed attributes, whose message digest
// covers the content; the content names the image's digest.
void read_signature(Image_signature &sig, std::uint8_t const *der, std::size_t len,
                    std::optional<Sha256> const &image_digest)
{
  std::string which = "signature " + std::to_string(sig.index);
  const unsigned char *p = der;
  Pkcs7_ptr p7(d2i_PKCS7(nullptr, &p, long(len)), PKCS7_free);
  if (!p7 || !PKCS7_type_is_signed(p7.get()))
    fail(which + " of the certificate table is not PKCS#7 signed data");
  STACK_OF(X509) *carried = p7->d.sign->cert;
  for (int i = 0; carried && i < sk_X509_num(carried); ++i)
    {
      X509_up_ref(sk_X509_value(carried, i));
      sig.certificates.emplace_back(sk_X509_value(carried, i));
    }
  std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509) *)> signers(
    PKCS7_get0_signers(p7.get(), nullptr, 0), [](STACK_OF(X509) * s) { sk_X509_free(s); });
  ERR_clear_error();
  if (signers && sk_X509_num(signers.get()) >= 1)
    {
      X509_up_ref(sk_X509_value(signers.get(), 0));
      sig.signer.reset(sk_X509_value(signers.get(), 0));
    }
  STACK_OF(PKCS7_SIGNER_INFO) *infos = PKCS7_get_signer_info(p7.get());
  if (infos && sk_PKCS7_SIGNER_INFO_num(infos) >= 1)
    sig.signing_time = signing_time_of(sk_PKCS7_SIGNER_INFO_value(infos, 0));

  // The content is SpcIndirectDataContent, a type OpenSSL keeps as it is;
  // what is signed is its value without the outer tag and length.
  PKCS7 *contents = p7->d.sign->contents;
  if (!image_digest || !sig.signer || !contents || contents->d.other == nullptr
      || contents->d.other->type != V_ASN1_SEQUENCE)
    return;
  ASN1_STRING *seq = contents->d.other->value.sequence;
  std::optional<Der_element> content = der_element(seq->data, seq->length);
  if (!content)
    return;
  std::optional<Sha256> digest = signed_image_digest(*content);
  sig.covers = digest && *digest == *image_digest;
  std::unique_ptr<BIO, decltype(&BIO_free)> signed_content(
    BIO_new_mem_buf(content->contents, int(content->length)), BIO_free);
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
  // NOVERIFY: no chain and no purposes, which U-Boot does not look at.
  sig.intact = PKCS7_verify(p7.get(), nullptr, store.get(), signed_content.get(), nullptr,
                            PKCS7_BINARY | PKCS7_NOVERIFY)
               == 1;
  ERR_clear_error();
}

}

Sha256 authenticode_sha256(Pe_image const &image, Byte_source const *source)
{
  Pe::Headers const &h = image.headers;
  Bytes_view file = image.file;
  Digest digest(source);
  digest.add(file, 0, h.checksum_at);
  if (h.certificate_entry_at)
    {
      digest.add(file, h.checksum_at + 4, h.certificate_entry_at);
      digest.add(file, h.certificate_entry_at + 8, h.size_of_headers);
    }
  else
    digest.add(file, h.checksum_at + 4, h.size_of_headers);

  std::vector<Pe_section> sections = image.sections;
  std::sort(sections.begin(), sections.end(),
            [](Pe_section const &a, Pe_section const &b) { return a.raw_offset < b.raw_offset; });
  std::size_t hashed = h.size_of_headers;
  std::size_t align = std::max<std::size_t>(image.file_alignment, 1);
  for (Pe_section const &s : sections)
    {
      if (!s.raw_size)
        continue;
      std::size_t size = (std::size_t(s.raw_size) + align - 1) / align * align;
      digest.add(file, s.raw_offset, std::size_t(s.raw_offset) + size);
      hashed += size;
    }
  if (hashed + image.certificate_table_size < file.size())
    digest.add(file, hashed, file.size() - image.certificate_table_size);
  return digest.done();
}

namespace {

// The table's entries; with `check`, each signature checked against the
// image's digest (which takes reading the whole image).
std::vector<Image_signature> read_table(Pe_image const &image, bool check)
{
  std::vector<Image_signature> signatures;
  std::uint8_t const *table = image.file.data() + image.certificate_table_offset;
  std::uint32_t size = image.certificate_table_size;
  std::optional<Sha256> digest;
  for (std::uint32_t at = 0; at < size;)
    {
      Image_signature sig;
      sig.index = unsigned(signatures.size()) + 1;
      std::string which = "certificate table entry " + std::to_string(sig.index);
      if (size - at < win_certificate_header)
        fail(which + " is cut short");
      std::uint32_t length = Le::load<std::uint32_t>(table + at);
      sig.type = Le::load<std::uint16_t>(table + at + 6);
      // U-Boot's signature check steps from entry to entry by the rounded
      // length: on an entry of length 0 it never moves on.
      if (length == 0)
        fail(which + " has length 0 (U-Boot's signature check would loop on it"
                     " forever); sign the unsigned image again");
      if (length < win_certificate_header)
        fail(which + " is shorter than its own header (" + std::to_string(length) + " bytes)");
      if (length > size - at)
        fail(which + " runs past the table");
      if (sig.type == win_cert_type_pkcs_signed_data)
        {
          if (check && !digest)
            digest = authenticode_sha256(image);
          read_signature(sig, table + at + win_certificate_header,
                         length - win_certificate_header, digest);
        }
      signatures.push_back(std::move(sig));
      at += (length + 7) & ~7u;
    }
  return signatures;
}

}

std::vector<Image_signature> image_signatures(Pe_image const &image)
{
  return read_table(image, true);
}

std::vector<std::string> image_signers(Pe_image const &image)
{
  std::vector<std::string> names;
  for (Image_signature const &sig : read_table(image, false))
    if (sig.type != win_cert_type_pkcs_signed_data)
      names.push_back("unknown (certificate table entry " + std::to_string(sig.index)
                      + " has type " + std::to_string(sig.type)
                      + ", not an Authenticode signature)");
    else if (!sig.signer)
      names.push_back("unknown (the signing certificate is not in signature "
                      + std::to_string(sig.index) + ")");
    else
      names.push_back(subject_of(sig.signer.get()));
  return names;
}
