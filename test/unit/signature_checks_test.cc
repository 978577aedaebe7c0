// What the card's U-Boot does with an image's signatures under a db, told
// apart: images signed by sbsign with certificates made by openssl for the
// test (valid, expired, issued by a db certificate, for TLS servers, of a
// stranger), then changed or damaged; and the Authenticode digest they
// sign, over the bytes it covers.
#include <gtest/gtest.h>

#include <openssl/x509.h>
#include <string>
#include "formats/le.h"
#include "test/support/made_keys.h"
#include "hostlib/authenticode.h"
#include "hostlib/bare_image.h"
#include "hostlib/certificates.h"
#include "hostlib/packer.h"
#include "hostlib/pe_image.h"
#include "hostlib/secure_boot.h"
#include "hostlib/signature_checks.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// The verdict as one line: "accepted by SUBJECT", or the reasons.
std::string verdict_of(Bytes const &image, Made_keys const &keys, std::string const &db,
                       Revocations const &revoked = {})
{
  std::vector<X509_ptr> trusted = read_certificate_file(keys.file(db + ".crt"));
  Signature_verdict v = check_signatures(read_pe(image), trusted, "db", revoked);
  if (v.accepted)
    return "accepted by " + v.accepted_signer;
  std::string text;
  for (std::string const &r : v.reasons)
    text += (text.empty() ? "" : "; ") + r;
  return text;
}

struct Signed_images : Made_keys
{
  Signed_images()
  {
    self_signed("db");
    self_signed("stranger");
    self_signed("server", "-addext basicConstraints=critical,CA:FALSE"
                          " -addext extendedKeyUsage=serverAuth -addext keyUsage=keyEncipherment");
    self_signed_for("expired", "20200101000000Z", "20210101000000Z");
    issued("leaf", "db");
    Bytes packed = pack_image(make_bare_image(), Pack_input{});
    write_temp_file(file("packed.efi"), packed);
  }
  Bytes signed_by(std::string const &signer) const
  {
    sign("packed.efi", signer, signer + ".efi");
    return bytes(signer + ".efi");
  }
};

}

TEST(SignatureChecks, TellWhatUBootDoesWithEachSignature)
{
  Signed_images made;
  Bytes changed = made.signed_by("db");
  changed[0x1100] ^= 1; // in the text section
  Bytes damaged = made.signed_by("db");
  damaged[damaged.size() - 40] ^= 1; // in the signer's signature, the table's last bytes
  Bytes stranger = made.signed_by("stranger");
  made.sign("stranger.efi", "db", "both.efi");
  struct Case
  {
    const char *what;
    Bytes image;
    const char *verdict;
  } const cases[] = {
    {"signed with db", made.signed_by("db"), "accepted by CN = db"},
    {"with a certificate db issued", made.signed_by("leaf"), "accepted by CN = leaf"},
    {"by a stranger, then with db", made.bytes("both.efi"), "accepted by CN = db"},
    {"by a stranger", stranger,
     "signature 1 is made with 'CN = stranger', not with a certificate of db"},
    {"changed after signing", changed,
     "signature 1 ('CN = db') is not over this image: the image changed after it was signed"},
    {"damaged", damaged, "signature 1 ('CN = db') is damaged: it does not verify"},
    {"unsigned", made.bytes("packed.efi"), "it holds no Authenticode signature"},
  };
  for (Case const &c : cases)
    EXPECT_EQ(verdict_of(c.image, made, "db"), c.verdict) << c.what;

  // Neither the extended key usage nor the key usage counts; the validity
  // at the signing time does.
  EXPECT_EQ(verdict_of(made.signed_by("server"), made, "server"), "accepted by CN = server");
  std::string expired = verdict_of(made.signed_by("expired"), made, "expired");
  EXPECT_NE(expired.find("the certificate 'CN = expired' has expired at the signing time"),
            std::string::npos)
    << expired;
  EXPECT_NE(expired.find("(valid from 2020-01-01 00:00:00 UTC to 2021-01-01 00:00:00 UTC)"),
            std::string::npos)
    << expired;
}

// dbx as the card reads it from its signature lists: an image revoked by
// its digest, or by a certificate of its signer or of the signer's issuer,
// is refused though db vouches for it; other images are not.
TEST(SignatureChecks, WhatDbxRevokesIsRefused)
{
  Signed_images made;
  Bytes current = made.signed_by("db");
  Bytes leaf = made.signed_by("leaf");
  made.sign("packed.efi", "db", "twice.efi");
  Pack_input older_input;
  older_input.bootstrap_cmdline = "-wait";
  Bytes older_packed = pack_image(make_bare_image(), older_input);
  write_temp_file(made.file("older-packed.efi"), older_packed);
  made.sign("older-packed.efi", "db", "older.efi");
  Bytes older = made.bytes("older.efi");
  auto dbx = [&](std::vector<Bytes const *> images, std::vector<std::string> certs) {
    std::vector<Sha256> digests;
    for (Bytes const *image : images)
      digests.push_back(authenticode_sha256(read_pe(*image)));
    Bytes lists = signature_list_of_digests(digests);
    for (std::string const &c : certs)
      {
        Bytes list = signature_lists_of_certificates(made.bytes(c + ".crt"), c);
        lists.insert(lists.end(), list.begin(), list.end());
      }
    return revocations_in(lists, "dbx");
  };
  std::string const revoked = "the image's digest is in dbx: it is revoked";
  EXPECT_EQ(verdict_of(older, made, "db", dbx({&older}, {})), revoked);
  EXPECT_EQ(verdict_of(current, made, "db", dbx({&older}, {"stranger"})), "accepted by CN = db");
  // The digest leaves the signatures out: the image is revoked however and
  // by whomever it is signed.
  EXPECT_EQ(verdict_of(made.bytes("twice.efi"), made, "db", dbx({&current}, {})), revoked);
  EXPECT_EQ(verdict_of(leaf, made, "db", dbx({&older, &current}, {})), revoked);
  EXPECT_EQ(verdict_of(current, made, "db", dbx({}, {"db"})),
            "signature 1 ('CN = db') is by a signer dbx revokes ('CN = db')");
  EXPECT_EQ(verdict_of(leaf, made, "db", dbx({}, {"db"})),
            "signature 1 ('CN = leaf') is by a signer dbx revokes ('CN = db')");
  EXPECT_TRUE(signature_list_of_digests({}).empty());
}

TEST(SignatureChecks, ASignatureCountsOnlyInsideItsCertificatesValidity)
{
  Made_keys made;
  made.self_signed_for("cert", "20300101000000Z", "20310101000000Z");
  X509_ptr cert = std::move(read_certificate_file(made.file("cert.crt")).front());
  std::time_t from = 1893456000; // 2030-01-01 00:00:00 UTC
  std::time_t to = 1924992000;   // 2031-01-01 00:00:00 UTC
  EXPECT_NE(signing_time_problem(cert.get(), from - 1).find("is not yet valid at the signing time"
                                                            " 2029-12-31 23:59:59 UTC"),
            std::string::npos);
  EXPECT_EQ(signing_time_problem(cert.get(), from), "");
  EXPECT_EQ(signing_time_problem(cert.get(), to), "");
  EXPECT_NE(signing_time_problem(cert.get(), to + 1).find("has expired at the signing time"),
            std::string::npos);
}

// The digest leaves out the checksum and the certificate table's entry
// (signing changes both) and the table itself, and covers every other byte.
TEST(Authenticode, TheDigestCoversAllButWhatSigningChanges)
{
  Bytes packed = pack_image(make_bare_image(), Pack_input{});
  Pe_image pe = read_pe(packed);
  Sha256 digest = authenticode_sha256(pe);
  auto digest_with = [&](std::size_t at) {
    Bytes changed = packed;
    changed[at] ^= 0x40;
    return authenticode_sha256(read_pe(changed));
  };
  EXPECT_EQ(digest_with(pe.headers.checksum_at), digest);
  EXPECT_EQ(digest_with(pe.headers.checksum_at + 3), digest);
  EXPECT_NE(digest_with(pe.headers.checksum_at + 4), digest);
  EXPECT_NE(digest_with(2), digest);
  EXPECT_NE(digest_with(0x1000), digest);
  EXPECT_NE(digest_with(packed.size() - 1), digest);

  Bytes table = packed;
  Le::store(table.data() + pe.headers.certificate_entry_at, std::uint32_t(packed.size()));
  Le::store(table.data() + pe.headers.certificate_entry_at + 4, std::uint32_t(16));
  table.resize(packed.size() + 16, 0x77);
  EXPECT_EQ(authenticode_sha256(read_pe(table)), digest);
}
