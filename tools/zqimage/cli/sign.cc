// zqimage sign: an Authenticode signature over a packed image, for UEFI
// Secure Boot.
#include "hostlib/signature_checks.h"
#include "hostlib/signing.h"
#include "tools/zqimage/cli/subcommand.h"

namespace {

const char sign_help[] = R"(The signature covers the bootstrapper and every module: the module area
lies inside the image's last PE section. So firmware that enforces Secure
Boot refuses the image once any byte of it changed, and a bare bootstrapper
is not signed (a signature made before packing would not cover the
modules; pack it first, or pack with --sign-key and --sign-cert).
A key with a pass phrase: zqimage asks for it on the terminal, or reads one
line of standard input where there is no terminal (as under setsid).
An image signed before gets one signature more; list shows every signer.
A card's U-Boot refuses a signature made outside its certificate's
validity, so a certificate that has expired or is not yet valid now does
not sign (--force signs with a warning). It reads no key usage.)";

class Sign_command : public Subcommand
{
public:
  explicit Sign_command(CLI::App &tool)
  : Subcommand(tool, "sign",
               "Signs a packed image for UEFI Secure Boot (Authenticode, SHA-256), in\n"
               "place or into OUT, in one pass over it. The image is written\n"
               "completely or not at all.")
  {
    app_.add_option("--key", key_.key, "the signing key (PEM)")->type_name("KEY")->required();
    app_.add_option("--cert", key_.cert, "its certificate (PEM)")->type_name("CERT")->required();
    app_.add_option("-o,--output", out_, "the signed image to write (default: IMAGE\nitself)")
      ->type_name("OUT");
    app_.add_flag("--force", force_,
                  "sign even with a certificate the card's U-Boot\n"
                  "refuses (see below), with a warning");
    add_image_argument(app_, path_);
    app_.footer(sign_help);
  }

  int run() override
  {
    check_signing_certificate(key_.cert, force_);
    sign_image_file(path_, key_, out_.empty() ? path_ : out_);
    return 0;
  }

private:
  std::string path_, out_;
  Signing_key key_;
  bool force_ = false;
};

}

std::unique_ptr<Subcommand> make_sign_command(CLI::App &tool)
{
  return std::make_unique<Sign_command>(tool);
}
