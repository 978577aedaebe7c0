// Reading certificates from the user's files.
#include "hostlib/certificates.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <algorithm>
#include <cstring>
#include "hostlib/host_io.h"
#include "hostlib/packer.h"

namespace {

using Bio_ptr = std::unique_ptr<BIO, decltype(&BIO_free)>;

// Copies the text out, because the buffer belongs to the BIO and goes with it; the length is taken
// from the BIO, as the data has no closing NUL.
std::string bio_text(BIO *bio)
{
  char *text;
  long len = BIO_get_mem_data(bio, &text);
  return std::string(text, std::size_t(len));
}

// Looks for the marker anywhere, not just at the start, since PEM files may carry text before
// their first block.
bool is_pem(std::vector<std::uint8_t> const &bytes)
{
  static const char begin[] = "-----BEGIN ";
  return std::search(bytes.begin(), bytes.end(), begin, begin + std::strlen(begin)) != bytes.end();
}

}

std::vector<X509_ptr> read_certificates(std::vector<std::uint8_t> const &bytes,
                                        std::string const &what)
{
  std::vector<X509_ptr> certs;
  if (!is_pem(bytes))
    {
      const unsigned char *p = bytes.data();
      // d2i_X509 moves p past what it parsed, so any distance left to the end of the bytes is
      // trailing data.
      X509_ptr cert(d2i_X509(nullptr, &p, long(bytes.size())));
      if (!cert)
        fail("'" + what + "' is no X.509 certificate (PEM or DER)");
      if (p != bytes.data() + bytes.size())
        fail("'" + what + "' holds " + std::to_string(bytes.data() + bytes.size() - p)
             + " bytes after its DER certificate (a bundle of several is written in PEM)");
      certs.push_back(std::move(cert));
      return certs;
    }
  // The BIO reads `bytes` in place without copying, so they must outlive it.
  Bio_ptr in(BIO_new_mem_buf(bytes.data(), int(bytes.size())), BIO_free);
  for (;;)
    {
      char *name = nullptr, *header = nullptr;
      unsigned char *data = nullptr;
      long len = 0;
      if (!PEM_read_bio(in.get(), &name, &header, &data, &len))
        break;
      // OpenSSL allocated all three buffers; they get owners before the checks below, which leave
      // by throwing.
      std::unique_ptr<char, void (*)(void *)> n(name, [](void *p) { OPENSSL_free(p); });
      std::unique_ptr<char, void (*)(void *)> h(header, [](void *p) { OPENSSL_free(p); });
      std::unique_ptr<unsigned char, void (*)(void *)> d(data, [](void *p) { OPENSSL_free(p); });
      // Each earlier block added one certificate or threw, so with two read this is block 3.
      std::string which = "PEM block " + std::to_string(certs.size() + 1) + " of '" + what + "'";
      if (std::strcmp(name, "CERTIFICATE") != 0)
        fail(which + " is a " + printable(name) + ", not a CERTIFICATE");
      const unsigned char *p = data;
      X509_ptr cert(d2i_X509(nullptr, &p, len));
      // Bytes left inside the block after its certificate are refused too.
      if (!cert || p != data + len)
        fail(which + " does not read as an X.509 certificate");
      certs.push_back(std::move(cert));
    }
  // Reached when a BEGIN marker was found but no whole block could be read.
  if (certs.empty())
    fail("'" + what + "' holds no PEM certificate");
  return certs;
}

std::vector<X509_ptr> read_certificate_file(std::string const &path)
{
  return read_certificates(read_file(path, "certificate"), path);
}

std::string subject_of(X509 *cert)
{
  Bio_ptr out(BIO_new(BIO_s_mem()), BIO_free);
  if (!out || X509_NAME_print_ex(out.get(), X509_get_subject_name(cert), 0, XN_FLAG_ONELINE) < 0)
    fail("cannot print a certificate's subject");
  return bio_text(out.get());
}

std::vector<std::uint8_t> der_of(X509 *cert)
{
  // The call without a buffer only measures; the second writes and advances its pointer, hence the
  // separate p.
  int size = i2d_X509(cert, nullptr);
  if (size <= 0)
    fail("cannot encode the certificate of " + subject_of(cert));
  std::vector<std::uint8_t> der(std::size_t(size), 0);
  unsigned char *p = der.data();
  i2d_X509(cert, &p);
  return der;
}
