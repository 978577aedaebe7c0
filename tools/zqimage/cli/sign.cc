// zqimage sign: an Authenticode signature over a packed image, for UEFI
// Secure Boot.
#include "hostlib/signature_checks.h"
#include "hostlib/signing.h"
#include "tools/zqimage/cli/subcommand.h"

namespace {

// Declares the sign subcommand: the constructor binds its options to members, and run() uses them
// once the command line has been parsed. The certificate is checked before the image is signed, so
// an exception from that check leaves run() before sign_image_file is reached. Failures travel as
// exceptions, and the status is 0 whenever run() returns.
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
    // CLI11 keeps references to these members and writes to them during parsing, so the object
    // must stay at one address from here until run(). The factory makes it on the heap, where
    // passing on the unique_ptr does not move it.
    _app.add_option("--key", _key.key, "the signing key (PEM)")->type_name("KEY")->required();
    _app.add_option("--cert", _key.cert, "its certificate (PEM)")->type_name("CERT")->required();
    _app.add_option("-o,--output", _out, "the signed image to write (default: IMAGE\nitself)")
      ->type_name("OUT");
    _app.add_flag("--force", _force,
                  "sign even with a certificate the card's U-Boot\n"
                  "refuses (see below), with a warning");
    add_image_argument(_app, _path);
    _app.footer(sign_help);
  }

  int run() override
  {
    check_signing_certificate(_key.cert, _force);
    // An empty _out means no --output: for a.efi alone the target is a.efi itself, with "-o b.efi"
    // it is b.efi.
    sign_image_file(_path, _key, _out.empty() ? _path : _out);
    return 0;
  }

private:
  std::string _path, _out;
  Signing_key _key;
  bool _force = false;
};

}

std::unique_ptr<Subcommand> make_sign_command(CLI::App &tool)
{
  return std::make_unique<Sign_command>(tool);
}
