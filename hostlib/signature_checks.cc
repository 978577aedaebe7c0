// The card's U-Boot's verdict on an image's signatures, and the check of a
// signing certificate.
#include "hostlib/signature_checks.h"

#include <openssl/asn1.h>
#include <openssl/x509v3.h>
#include <algorithm>
#include <cstdio>
#include "hostlib/authenticode.h"
#include "hostlib/host_io.h"
#include "hostlib/packer.h"

namespace {

// Gives 0, the start of 1970, for a time that cannot be parsed. As a notAfter, that makes every
// later signing time count as expired.
std::time_t seconds_of(ASN1_TIME const *t)
{
  struct tm parts = {};
  if (!ASN1_TIME_to_tm(t, &parts))
    return 0;
  // The parsed fields are in UTC, so timegm is needed here; mktime would shift the result by the
  // host's time zone.
  return timegm(&parts);
}

std::string utc_text(std::time_t t)
{
  struct tm parts;
  gmtime_r(&t, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts);
  return text;
}

std::string named(X509 *cert) { return "'" + printable(subject_of(cert)) + "'"; }

// Whether U-Boot takes `signer` as vouched for by `trusted`: the same
// certificate, or one it issued and signed.
bool vouched_for(X509 *signer, X509 *trusted)
{
  // X509_check_issued only compares names and extensions, so X509_verify must also prove the
  // signature with the key of `trusted`. X509_verify can return a negative value on error, hence
  // the comparison with 1. Only one step of issuing is followed: a signer below an intermediate
  // matches only if that intermediate is itself in the list.
  return X509_cmp(signer, trusted) == 0
         || (X509_check_issued(trusted, signer) == X509_V_OK
             && X509_verify(signer, X509_get0_pubkey(trusted)) == 1);
}

}

// An empty result means no problem. Both ends of the validity count as valid: a signing time equal
// to notBefore or notAfter passes.
std::string signing_time_problem(X509 *cert, std::time_t signing_time)
{
  std::time_t from = seconds_of(X509_get0_notBefore(cert));
  std::time_t to = seconds_of(X509_get0_notAfter(cert));
  std::string dates = " (valid from " + utc_text(from) + " to " + utc_text(to) + ")";
  if (signing_time < from)
    return "the certificate " + named(cert) + " is not yet valid at the signing time "
           + utc_text(signing_time) + dates + ", and U-Boot refuses a signature made outside"
           " its certificate's validity";
  if (signing_time > to)
    return "the certificate " + named(cert) + " has expired at the signing time "
           + utc_text(signing_time) + dates + ", and U-Boot refuses a signature made outside"
           " its certificate's validity";
  return {};
}

// Revocation is settled over the whole image before any signature can be accepted, so one revoked
// signer refuses the image even if another signature is good. After that, the first signature
// without a problem decides.
Signature_verdict check_signatures(Pe_image const &image, std::vector<X509_ptr> const &trusted,
                                   std::string const &trusted_what, Revocations const &revoked)
{
  Signature_verdict verdict;
  std::vector<Image_signature> signatures = image_signatures(image);
  if (!revoked.digests.empty())
    {
      Sha256 digest = authenticode_sha256(image);
      if (std::find(revoked.digests.begin(), revoked.digests.end(), digest)
          != revoked.digests.end())
        {
          verdict.reasons.push_back("the image's digest is in dbx: it is revoked");
          return verdict;
        }
    }
  // A revoked certificate also revokes the signers it issued directly. Signatures without a signer
  // certificate are passed over here and get their reason in the next loop.
  for (Image_signature const &sig : signatures)
    for (X509_ptr const &r : revoked.certificates)
      if (sig.signer && vouched_for(sig.signer.get(), r.get()))
        {
          verdict.reasons.push_back("signature " + std::to_string(sig.index) + " ("
                                    + named(sig.signer.get()) + ") is by a signer dbx revokes ("
                                    + named(r.get()) + ")");
          return verdict;
        }
  for (Image_signature const &sig : signatures)
    {
      std::string which = "signature " + std::to_string(sig.index);
      if (sig.type != 2)
        continue;
      if (!sig.signer)
        {
          verdict.reasons.push_back(which + " does not carry the certificate that made it");
          continue;
        }
      // The tests run from trust to damage to coverage to date, and only the first that fails is
      // reported. A signature without a signing time skips the date test.
      bool known = false;
      for (X509_ptr const &t : trusted)
        known = known || vouched_for(sig.signer.get(), t.get());
      std::string problem;
      if (!known)
        problem = which + " is made with " + named(sig.signer.get()) + ", not with a certificate of "
                  + trusted_what;
      else if (!sig.intact)
        problem = which + " (" + named(sig.signer.get()) + ") is damaged: it does not verify";
      else if (!sig.covers)
        problem = which + " (" + named(sig.signer.get())
                  + ") is not over this image: the image changed after it was signed";
      else if (sig.signing_time)
        problem = signing_time_problem(sig.signer.get(), *sig.signing_time);
      if (problem.empty())
        {
          // Reasons gathered from earlier signatures are dropped: if signature 1 has an unknown
          // signer and signature 2 passes, the verdict is accepted with no reasons.
          verdict.accepted = true;
          verdict.accepted_signer = subject_of(sig.signer.get());
          verdict.reasons.clear();
          return verdict;
        }
      verdict.reasons.push_back(problem);
    }
  // Reached with no reasons when there are no signatures or none has type 2, since those are
  // skipped silently.
  if (verdict.reasons.empty())
    verdict.reasons.push_back("it holds no Authenticode signature");
  return verdict;
}

// Tests the file's first certificate against the current time, so the list must not be empty. With
// `force` a problem is only a warning on stderr and the caller goes on.
void check_signing_certificate(std::string const &cert_path, bool force)
{
  std::vector<X509_ptr> certs = read_certificate_file(cert_path);
  std::string problem = signing_time_problem(certs.front().get(), std::time(nullptr));
  if (problem.empty())
    return;
  if (!force)
    throw Host_error{
      "'" + cert_path + "': " + problem
      + "; a card would refuse the signed image (zqimage sign --force signs all the same)"};
  std::fprintf(stderr,
               "zqimage: WARNING: '%s': %s.\n"
               "zqimage: WARNING: signing all the same (--force): a card with Secure Boot will"
               " refuse the signed image.\n",
               cert_path.c_str(), problem.c_str());
}
