#pragma once
// Authenticode as the card's U-Boot checks it: the image's SHA-256 digest
// (what a dbx entry revokes and a signature vouches for), and each
// signature of the certificate table read apart (who made it, when, whether
// it is intact and covers this image), so that the tools tell what U-Boot
// would do with it and why.
//
// The digest covers the headers up to SizeOfHeaders but for the checksum
// and the certificate table's directory entry, then every section's raw
// data in file order (each rounded up to FileAlignment), then what follows
// them in the file but for the certificate table.

#include <array>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>
#include "hostlib/certificates.h"
#include "hostlib/pe_image.h"

using Sha256 = std::array<std::uint8_t, 32>;

// The image's Authenticode SHA-256, its file read piece by piece from
// `source` when given (see for_each_piece). Throws Host_error for headers or
// sections that do not lie in the file.
Sha256 authenticode_sha256(Pe_image const &image, Byte_source const *source = nullptr);

struct Image_signature
{
  unsigned index;                          // 1 for the table's first entry
  std::uint16_t type;                      // 2: PKCS#7, an Authenticode signature
  X509_ptr signer;                         // the certificate that made it; null if not carried
  std::vector<X509_ptr> certificates;      // every certificate the signature carries
  std::optional<std::time_t> signing_time; // its signed signing time, if any
  bool intact = false;                     // the signer's signature over what it signed verifies
  bool covers = false;                     // what it signed is this image's SHA-256 digest
};

// Every entry of the image's certificate table, in table order, each
// signature checked against the image. Throws Host_error for a damaged
// table, naming the entry: one cut short or running past the table, one of
// length 0 (on which U-Boot's check would loop for ever), one whose
// signature is no PKCS#7 signed data.
std::vector<Image_signature> image_signatures(Pe_image const &image);

// Who signed the image: the subject of each signature's signing
// certificate, in table order; empty for an unsigned image. Reads only the
// table, as image_signatures does without checking. Throws as it does.
std::vector<std::string> image_signers(Pe_image const &image);
