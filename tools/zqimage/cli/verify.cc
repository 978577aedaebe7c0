// zqimage verify: every module's digests against its contents, and the
// image's signature.
#include <cstdio>
#include "hostlib/host_io.h"
#include "hostlib/pe_image.h"
#include "hostlib/signature_checks.h"
#include "tools/zqimage/cli/subcommand.h"

namespace {

// Runs up to three checks on one packed image: the digests, with --cert the signature, and with
// --bootstrap the bootstrapper. Each adds its findings as sentences to one list, so a single run
// reports them together. Any finding ends run() with status 1 before the success lines are
// printed, which lets those lines state that the requested checks passed. Errors thrown while
// reading the files bypass the list and leave run() as exceptions. Signer names go through
// printable() before they reach the terminal.
std::string signers_text(std::vector<std::string> const &signers)
{
  std::string text;
  for (std::string const &s : signers)
    text += (text.empty() ? "" : " and ") + printable(s);
  return text;
}

// The longest result for a 64-bit offset is "0x", 16 digits and the NUL, 19 bytes in all, so 24
// suffice. 4096 gives "0x1000".
std::string offset_text(std::size_t offset)
{
  char text[24];
  std::snprintf(text, sizeof text, "0x%zx", offset);
  return text;
}

class Verify_command : public Subcommand
{
public:
  explicit Verify_command(CLI::App &tool)
  : Subcommand(tool, "verify",
               "Checks that every offset and size of the module information lies inside\n"
               "the module area, then recomputes the digests of every module's contents\n"
               "and compares them with the stored ones. The digests cover the modules'\n"
               "contents only, not the bootstrapper or the module information. Tells\n"
               "whether the image is signed and by whom; with --cert, also checks the\n"
               "signature, which covers the whole image, as the card's U-Boot does: made\n"
               "with CERT (or a certificate it issued), over this image, at a signing\n"
               "time inside the certificate's validity. With --bootstrap, also checks\n"
               "that the image's bootstrapper is the bare one given, byte for byte: before\n"
               "signing an image packed by someone else. Exit status 1 on any fault or\n"
               "mismatch.")
  {
    // Both options are optional, and an empty string in the bound member is how run() sees that
    // one was not given.
    _app
      .add_option("--cert", _cert,
                  "the certificate the signature must verify\n"
                  "against (PEM, any of a bundle, or DER)")
      ->type_name("CERT");
    _app
      .add_option("--bootstrap", _bare,
                  "the bare bootstrapper (BARE.efi) the image's\n"
                  "bootstrapper must be, byte for byte")
      ->type_name("BARE.efi");
    add_image_argument(_app, _path);
  }

  int run() override
  {
    Packed_image image = read_image(_path);
    std::vector<std::string> faults = verify_digests(image);
    // A missing signature is a fault only when --cert asks for one; without it an unsigned image
    // can still end with status 0 and is reported as "not signed".
    if (!_cert.empty() && image.signers.empty())
      faults.push_back("not signed, so there is no signature to verify against '" + _cert + "'");
    else if (!_cert.empty())
      {
        Signature_verdict verdict = check_signatures(read_pe(image.source->bytes()),
                                                     read_certificate_file(_cert), "'" + _cert + "'");
        // Each reason becomes a fault of its own, and a verdict without reasons adds none, which
        // is what lets the last message say "verified".
        for (std::string const &r : verdict.reasons)
          faults.push_back("the signature does not verify against '" + _cert + "': " + r);
      }
    // Held back until the faults have been dealt with, so a matching bootstrapper is not announced
    // for an image that failed another check.
    std::string provenance;
    if (!_bare.empty())
      {
        Mapped_file bare(_bare, "bare bootstrapper");
        Bootstrapper_comparison c = with_context(
          "'" + _bare + "': ", [&] { return compare_bootstrapper(bare.bytes(), image); });
        // A different layout is reported without byte counts. Otherwise 3 differing bytes of
        // 40960, the first at 4096, read "3 of its 40960 bytes differ, the first at file offset
        // 0x1000".
        if (c.layout_differs)
          faults.push_back("its bootstrapper is not the one of '" + _bare
                           + "': the module area is not where that one's packing puts it");
        else if (c.differing)
          faults.push_back("its bootstrapper is not the one of '" + _bare + "': "
                           + std::to_string(c.differing) + " of its " + std::to_string(c.compared)
                           + " bytes differ, the first at file offset " + offset_text(c.first_difference));
        else
          provenance = "its bootstrapper is byte for byte the one of '" + _bare
                       + "' (but for what packing and signing fill in)";
      }
    for (std::string const &f : faults)
      std::fprintf(stderr, "zqimage: '%s': %s\n", _path.c_str(), f.c_str());
    if (!faults.empty())
      return 1;

    std::printf("%s: the module information lies inside the module area, and the digests "
                "of all %zu modules match their contents\n",
                _path.c_str(), image.modules.size());
    if (!provenance.empty())
      std::printf("%s: %s\n", _path.c_str(), provenance.c_str());
    // With --cert, reaching this point means that signers exist and that no reason was found
    // against them, as either case would have returned 1 above.
    if (image.signers.empty())
      std::printf("%s: not signed\n", _path.c_str());
    else if (_cert.empty())
      std::printf("%s: signed by %s (--cert CERT checks the signature)\n", _path.c_str(),
                  signers_text(image.signers).c_str());
    else
      std::printf("%s: signed by %s; verified against '%s'\n", _path.c_str(),
                  signers_text(image.signers).c_str(), _cert.c_str());
    return 0;
  }

private:
  std::string _path, _cert, _bare;
};

}

std::unique_ptr<Subcommand> make_verify_command(CLI::App &tool)
{
  return std::make_unique<Verify_command>(tool);
}
