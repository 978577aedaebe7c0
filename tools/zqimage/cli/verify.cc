// zqimage verify: every module's digests against its contents, and the
// image's signature.
#include <cstdio>
#include "tools/host/host_io.h"
#include "tools/host/signing.h"
#include "tools/zqimage/cli/subcommand.h"

namespace {

// Checks a packed image and reports either its faults on stderr or a summary on stdout, not both.
// run() reads the image, collects digest faults, adds a signature fault if a certificate was
// given, and returns 1 when the list is not empty. signers_text() joins the signers for the
// summary and passes each through printable(), because the names come from the image.
std::string signers_text(std::vector<std::string> const &signers)
{
  std::string text;
  for (std::string const &s : signers)
    text += (text.empty() ? "" : " and ") + printable(s);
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
               "signature (sbverify), which covers the whole image. Exit status 1 on any\n"
               "fault or mismatch.")
  {
    app_
      .add_option("--cert", cert_,
                  "the certificate the signature must verify\n"
                  "against (PEM)")
      ->type_name("CERT");
    add_image_argument(app_, path_);
  }

  int run() override
  {
    // An offset or size outside the image makes this throw, so a damaged layout ends the command
    // before digests are computed.
    Packed_image image = read_image(path_);
    std::vector<std::string> faults = verify_digests(image);
    // Taken before a signature fault can join the list, because it selects the explanation given
    // for that fault: changed modules if a digest fault exists, otherwise a changed image or
    // another key.
    bool modules_changed = !faults.empty();
    // An unsigned image is a fault only when --cert asks for verification; without it the image is
    // merely reported as not signed, with status 0. The order also keeps signature_verifies from
    // being called on an image without signers.
    if (!cert_.empty() && image.signers.empty())
      faults.push_back("not signed, so there is no signature to verify against '" + cert_ + "'");
    else if (!cert_.empty() && !signature_verifies(path_, cert_))
      faults.push_back("the signature does not verify against '" + cert_ + "': "
                       + (modules_changed ? "the modules changed after the image was signed"
                                          : "the image changed after it was signed, or "
                                            "another key signed it"));
    for (std::string const &f : faults)
      std::fprintf(stderr, "zqimage: '%s': %s\n", path_.c_str(), f.c_str());
    if (!faults.empty())
      return 1;

    // Reached only without faults, so the claims below hold for every module.
    std::printf("%s: the module information lies inside the module area, and the digests "
                "of all %zu modules match their contents\n",
                path_.c_str(), image.modules.size());
    if (image.signers.empty())
      std::printf("%s: not signed\n", path_.c_str());
    else if (cert_.empty())
      std::printf("%s: signed by %s (--cert CERT checks the signature)\n", path_.c_str(),
                  signers_text(image.signers).c_str());
    else
      std::printf("%s: signed by %s; verified against '%s'\n", path_.c_str(),
                  signers_text(image.signers).c_str(), cert_.c_str());
    return 0;
  }

private:
  std::string path_, cert_;
};

}

std::unique_ptr<Subcommand> make_verify_command(CLI::App &tool)
{
  return std::make_unique<Verify_command>(tool);
}
