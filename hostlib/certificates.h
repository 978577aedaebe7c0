#pragma once
// X.509 certificates as the user's files hold them: a PEM bundle gives
// every certificate in it, a DER file one.

#include <openssl/x509.h>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct X509_deleter
{
  void operator()(X509 *cert) const { X509_free(cert); }
};
using X509_ptr = std::unique_ptr<X509, X509_deleter>;

// Every certificate of `bytes`: the PEM blocks in order, or one DER
// certificate. Throws Host_error naming `what` for no certificate, a PEM
// block that is no certificate (a private key in a certificate file) or one
// that does not parse, and bytes after a DER certificate.
std::vector<X509_ptr> read_certificates(std::vector<std::uint8_t> const &bytes,
                                        std::string const &what);

// The certificates of a file, as read_certificates reads them.
std::vector<X509_ptr> read_certificate_file(std::string const &path);

// The certificate's subject on one line ("CN = My db").
std::string subject_of(X509 *cert);

// The certificate in DER.
std::vector<std::uint8_t> der_of(X509 *cert);
