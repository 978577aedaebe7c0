// zqimage pack: a bare bootstrapper and modules become a packed image.
#include <cstdio>
#include <filesystem>
#include "hostlib/board_catalogue.h"
#include "hostlib/host_io.h"
#include "hostlib/image_checks.h"
#include "tools/zqimage/cli/module_spec.h"
#include "tools/zqimage/cli/pack_config.h"
#include "hostlib/pe_image.h"
#include "hostlib/signature_checks.h"
#include "hostlib/signing.h"
#include "tools/zqimage/cli/subcommand.h"

namespace {

const char module_spec_help[] = R"(SPEC of --module is
  KIND:FILE[:name=NAME][:cmdline=TEXT][:nodes=RANGES][:reloc=VALUE]

  KIND      kernel, roottask (or root-task), rootpager (or anchor), module
  FILE      the module's contents; must not be empty
  name=     the name stored for the module (default: the file name without
            its directory)
  cmdline=  the module's command line, beginning with the program name
            (default: the name)
  nodes=    the nodes the module belongs to: items separated by ":", each a
            number N or a range FIRST-LAST, e.g. nodes=0-3:7
  reloc=    with a non-empty value, an ELF image that can be moved is
            relocated even where its linked place is free
Each value runs up to the next ":name=", ":cmdline=", ":nodes=" or ":reloc=",
so it may hold ":" itself. Modules keep the order given, which is their index.
A boot needs a kernel module. List it before the root pager and the root task:
the bootstrapper takes the command line of the first of these three as the
kernel's.

The builder records the image attributes zqi:creation-date,
zqi:creation-host, zqi:creation-user, zqi:creation-name and zqi:uefi.
SOURCE_DATE_EPOCH, when set, fixes the creation date and leaves out the
host and the user, so that the same inputs give the same image on every
machine.)";

class Pack_command : public Subcommand
{
public:
  explicit Pack_command(CLI::App &tool)
  : Subcommand(tool, "pack",
               "Appends a module area to the bare bootstrapper BARE.efi and writes the\n"
               "packed image to OUT. The last PE section grows over the area so that the\n"
               "firmware loads it with the image, and the image info record inside the\n"
               "bootstrapper is filled in. OUT is written completely or not at all.")
  {
    app_.add_option("-o,--output", out_, "the packed image to write")->type_name("OUT");
    app_.add_option("--config", config_, "the image description file (FILE below)")
      ->type_name("FILE");
    app_
      .add_option("--bootstrap", bootstrap_,
                  "the bootstrapper as built: PE32+ for AArch64\n"
                  "with an unfilled image info record (default: the\n"
                  "installed PREFIX/lib/zq-bootstrap/bootstrap.efi)")
      ->type_name("BARE.efi");
    app_
      .add_option("--cmdline", input_.bootstrap_cmdline,
                  "the bootstrapper's own command line (default\n"
                  "empty), e.g. \"-modaddr 0x2000000 -wait\"")
      ->type_name("TEXT");
    app_
      .add_option("--image-attr", image_attributes_,
                  "one more image attribute after the builder's\nown")
      ->type_name("KEY=VALUE")
      ->allow_extra_args(false);
    app_.add_option("--module", modules_, "one module (SPEC below)")
      ->type_name("SPEC")
      ->allow_extra_args(false);
    app_.add_flag("--strict", strict_,
                  "the checks' warnings (see zqimage check) are errors:\n"
                  "no image is written");
    app_
      .add_option("--board", boards_,
                  "a board family the image is for (rpi3, rpi4,\n"
                  "rpi5; repeatable; default every board): the\n"
                  "checks leave out what applies only to others")
      ->type_name("BOARD")
      ->allow_extra_args(false);
    CLI::Option *key = app_
                         .add_option("--sign-key", key_.key,
                                     "sign the packed image with KEY, as zqimage sign\n"
                                     "does; needs --sign-cert")
                         ->type_name("KEY");
    CLI::Option *cert
      = app_.add_option("--sign-cert", key_.cert, "the certificate of the signing key")
          ->type_name("CERT");
    key->needs(cert);
    cert->needs(key);
    app_.footer(std::string(module_spec_help) + "\n\n" + pack_config_help);
  }

  int run() override
  {
    if (out_.empty())
      throw Host_error{"pack: no output file (-o OUT)", Host_error::Usage};
    if (!config_.empty())
      take_config(read_pack_config(config_));
    if (bootstrap_.empty())
      {
        std::string const installed = default_bare_image();
        if (!std::filesystem::exists(installed))
          throw Host_error{"pack: no bare bootstrapper (--bootstrap BARE.efi; none installed at '"
                             + installed + "')",
                           Host_error::Usage};
        bootstrap_ = installed;
      }
    for (std::string const &kv : image_attributes_)
      {
        std::size_t eq = kv.find('=');
        if (eq == std::string::npos || eq == 0)
          throw Host_error{"--image-attr '" + kv + "': expected KEY=VALUE", Host_error::Usage};
        input_.image_attributes.emplace_back(kv.substr(0, eq), kv.substr(eq + 1));
      }
    for (std::string const &spec : modules_)
      input_.modules.push_back(module_from_spec(spec));
    for (std::string const &board : boards_)
      try
        {
          Board_catalogue::installed().first_of(board);
        }
      catch (Host_error const &e)
        {
          throw Host_error{"--board: " + e.message, Host_error::Usage};
        }
    return pack();
  }

private:
  // What the command line does not give comes from the file; its modules
  // come first.
  void take_config(Pack_config const &config)
  {
    if (bootstrap_.empty() && config.bootstrap)
      bootstrap_ = *config.bootstrap;
    if (!app_.count("--cmdline") && config.cmdline)
      input_.bootstrap_cmdline = *config.cmdline;
    if (key_.key.empty() && config.sign_key)
      key_ = {*config.sign_key, *config.sign_cert};
    for (Module_description const &d : config.modules)
      input_.modules.push_back(load_module(d));
  }

  int pack()
  {
    if (!key_.key.empty())
      check_signing_certificate(key_.cert, false);
    if (!pack_image_file(
          bootstrap_, input_, out_,
          [this](Packed_image const &packed) { return checks_pass(packed); },
          key_.key.empty() ? nullptr : &key_))
      throw Host_error{"'" + out_ + "' not written (--strict)"};
    return 0;
  }

  // The checks of zqimage check over the packed image: warnings, or errors
  // under --strict.
  bool checks_pass(Packed_image const &packed) const
  {
    std::vector<std::string> findings = check_image(packed, boards_);
    for (std::string const &f : findings)
      std::fprintf(stderr, "zqimage: %s: %s\n", strict_ ? "error" : "warning", f.c_str());
    return findings.empty() || !strict_;
  }

  std::string out_, bootstrap_, config_;
  bool strict_ = false;
  std::vector<std::string> image_attributes_, modules_, boards_;
  Pack_input input_;
  Signing_key key_;
};

}

std::unique_ptr<Subcommand> make_pack_command(CLI::App &tool)
{
  return std::make_unique<Pack_command>(tool);
}
