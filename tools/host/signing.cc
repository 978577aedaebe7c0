// Signing through sbsign, checking through sbverify, and naming the signers
// of a certificate table.
#include "tools/host/signing.h"

#include <openssl/bio.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <memory>
#include "formats/le.h"
#include "tools/host/certificates.h"
#include "tools/host/host_io.h"
#include "tools/host/image_reader.h"
#include "tools/host/run_program.h"

namespace {

[[noreturn]] void fail(std::string const &why) { throw Pack_error{why}; }

// WIN_CERTIFICATE: length (header included), revision, type, then the
// certificate; entries follow each other on 8-byte boundaries.
constexpr std::size_t win_certificate_header = 8;
constexpr std::uint16_t win_cert_type_pkcs_signed_data = 2;

// The subject of the certificate that made one PKCS#7 signature.
std::string signer_of(std::uint8_t const *der, std::size_t len, unsigned index)
{
  std::string which = "signature " + std::to_string(index);
  const unsigned char *p = der;
  std::unique_ptr<PKCS7, decltype(&PKCS7_free)> p7(d2i_PKCS7(nullptr, &p, long(len)), PKCS7_free);
  if (!p7 || !PKCS7_type_is_signed(p7.get()))
    fail(which + " of the certificate table is not PKCS#7 signed data");
  std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509) *)> signers(
    PKCS7_get0_signers(p7.get(), nullptr, 0), [](STACK_OF(X509) * s) { sk_X509_free(s); });
  if (!signers || sk_X509_num(signers.get()) < 1)
    return "unknown (the signing certificate is not in " + which + ")";
  return subject_of(sk_X509_value(signers.get(), 0));
}

}

std::vector<std::string> image_signers(Pe_image const &image)
{
  std::vector<std::string> names;
  std::uint8_t const *table = image.file.data() + image.certificate_table_offset;
  std::uint32_t size = image.certificate_table_size;
  std::uint32_t at = 0;
  while (at < size)
    {
      unsigned index = static_cast<unsigned>(names.size()) + 1;
      std::string which = "certificate table entry " + std::to_string(index);
      if (size - at < win_certificate_header)
        fail(which + " is cut short");
      std::uint32_t length = Le::load<std::uint32_t>(table + at);
      std::uint16_t type = Le::load<std::uint16_t>(table + at + 6);
      // U-Boot's signature check steps from entry to entry by the rounded
      // length: on an entry of length 0 it never moves on.
      if (length == 0)
        fail(which + " has length 0 (U-Boot's signature check would loop on it"
                     " forever); sign the unsigned image again");
      if (length < win_certificate_header)
        fail(which + " is shorter than its own header (" + std::to_string(length) + " bytes)");
      if (length > size - at)
        fail(which + " runs past the table");
      if (type == win_cert_type_pkcs_signed_data)
        names.push_back(
          signer_of(table + at + win_certificate_header, length - win_certificate_header, index));
      else
        names.push_back("unknown (" + which + " has type " + std::to_string(type)
                        + ", not an Authenticode signature)");
      at += (length + 7) & ~7u;
    }
  return names;
}

void sign_image(Byte_source const &packed, Signing_key const &key, Image_sink &out)
{
  Temp_dir scratch("zqimage-sign");
  std::string in = scratch.path() / "packed.efi";
  std::string signed_path = scratch.path() / "signed.efi";
  write_temp_file(in, packed.bytes(), &packed);
  // sbsign's messages are shown only when it fails: on success they are
  // chatter ("Signing Unsigned original image").
  run_program({"sbsign", "--key", key.key, "--cert", key.cert, "--output", signed_path, "--", in},
              scratch.path() / "sbsign.log", Program_input::ours);

  Mapped_file result(signed_path, "signed image");
  out.set_size(result.bytes().size());
  write_pieces(out, 0, result.bytes(), &result);
}

void sign_image_file(std::string const &path, Signing_key const &key, std::string const &out_path)
{
  Packed_image image = read_packed_image_file(path);
  Output_file out(out_path);
  sign_image(*image.source, key, out);
  out.commit();
}

bool signature_verifies(std::string const &path, std::string const &cert)
{
  read_file(cert, "certificate"); // a missing certificate is no failed verification
  return program_exit_status({"sbverify", "--cert", cert, "--", path}, "/dev/null") == 0;
}
