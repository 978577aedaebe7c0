#pragma once
// Authenticode signatures over packed images, for UEFI Secure Boot. The
// signature lies in the PE certificate table, appended after the image; it
// covers the headers and every section, so also the module area inside the
// last one: firmware that enforces Secure Boot refuses an image in which any
// byte of the bootstrapper or of any module changed after signing.
//
// Signing is one pass over the image: the Authenticode digest as verify
// computes it, a PKCS#7 signature over it through OpenSSL, the image written
// out with the signature appended to its certificate table. Reading and
// checking the signatures is hostlib/authenticode.h's and
// signature_checks.h's.

#include <cstdint>
#include <string>
#include <vector>
#include "hostlib/host_io.h"
#include "hostlib/pe_image.h"

struct Signing_key
{
  std::string key;  // PEM private key, with or without a pass phrase
  std::string cert; // PEM X.509 certificate that goes with it
};

// Signs the packed image `packed` and writes the signed image to `out`:
// the image as it is, its checksum and certificate table entry aside, then
// the table with one signature more (an image signed before keeps its
// signatures), read piece by piece and never held whole. `out` may be the
// file `packed` maps (pack signs what it has just written). For a key with
// a pass phrase OpenSSL asks on the terminal, or reads one line of standard
// input where there is none. Throws Host_error for a key or certificate
// that does not read or that do not go together, and for an image whose
// signed form would not fit the certificate table's 32-bit fields (4 GiB).
void sign_image(Byte_source const &packed, Signing_key const &key, Image_sink &out);

// zqimage sign: the packed image at `path` signed into `out_path` (the same
// path signs in place), written completely or not at all. Only a well-formed
// packed image is signed: a signature over a bare bootstrapper would not
// cover the modules packed onto it later. Errors name the image.
void sign_image_file(std::string const &path, Signing_key const &key, std::string const &out_path);
