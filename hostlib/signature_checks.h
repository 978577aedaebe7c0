#pragma once
// Whether the card's U-Boot would start an image under a db, and why not,
// in words that name the certificate and what is wrong with it; and the
// check of a certificate before it signs. zqimage sign, pack --sign-key,
// verify --cert and sdcard --secure-boot all ask here.
//
// What U-Boot's Authenticode check (2023.01 and 2025.01 alike, their
// PKCS#7 code taken from Linux) wants of a signature: that it is intact and
// over the image's digest, that its signer is a certificate of db or one
// issued by such a certificate, and that its signing time lies inside the
// signer's validity (notBefore..notAfter). It reads no key usage, extended
// key usage or basic constraints, so none is refused here either: sbverify
// refuses a certificate whose extended key usage lacks code signing, or
// whose key usage lacks digital signature, that the card takes.

#include <ctime>
#include <string>
#include <vector>
#include "hostlib/authenticode.h"
#include "hostlib/certificates.h"
#include "hostlib/pe_image.h"

// What a dbx revokes: images by their Authenticode digest, and signers by
// a certificate (the signer itself or one that issued it).
struct Revocations
{
  std::vector<Sha256> digests;
  std::vector<X509_ptr> certificates;
};

struct Signature_verdict
{
  bool accepted = false;
  std::string accepted_signer;     // the subject of the signer U-Boot would accept
  std::vector<std::string> reasons; // why each signature is refused, when none is accepted
};

// What U-Boot does with the image under a db of `trusted` (described as
// `trusted_what` in the reasons) and a dbx of `revoked`: an image whose
// digest is revoked, or one signature of which is by a revoked signer, is
// refused whatever its other signatures. Throws Host_error for a damaged
// certificate table.
Signature_verdict check_signatures(Pe_image const &image, std::vector<X509_ptr> const &trusted,
                                   std::string const &trusted_what,
                                   Revocations const &revoked = {});

// What U-Boot holds against a signature made with `cert` at `signing_time`,
// in words that name the certificate and its dates; empty when nothing.
std::string signing_time_problem(X509 *cert, std::time_t signing_time);

// For signing now with the certificate file `cert_path`: its problem
// (signing_time_problem), a Host_error, or with `force` a warning on
// standard error that the card will refuse the image.
void check_signing_certificate(std::string const &cert_path, bool force);
