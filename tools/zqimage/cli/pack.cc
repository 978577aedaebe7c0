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

// Gathers what an image is made of from the command line and an optional description file, then
// has the packer write it. Parsing stores the raw option texts in members; run() merges the
// description file into them, fills in the default bootstrapper, turns the texts into the packer's
// input and calls pack(). The packer hands the finished image back to checks_pass(), whose answer
// decides whether it is written. Modules are appended in the order in which they are to be
// indexed, so the steps of run() cannot be swapped freely.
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
  // Binds each option to a member by reference, so the values are there once the command line is
  // parsed and run() may be called after that. The object must keep its address for as long as the
  // options exist.
  explicit Pack_command(CLI::App &tool)
  : Subcommand(tool, "pack",
               "Appends a module area to the bare bootstrapper BARE.efi and writes the\n"
               "packed image to OUT. The last PE section grows over the area so that the\n"
               "firmware loads it with the image, and the image info record inside the\n"
               "bootstrapper is filled in. OUT is written completely or not at all.")
  {
    // Not marked as required to CLI11; run() refuses an empty name itself, with a message that
    // shows the option to use.
    _app.add_option("-o,--output", _out, "the packed image to write")->type_name("OUT");
    _app.add_option("--config", _config, "the image description file (FILE below)")
      ->type_name("FILE");
    _app
      .add_option("--bootstrap", _bootstrap,
                  "the bootstrapper as built: PE32+ for AArch64\n"
                  "with an unfilled image info record (default: the\n"
                  "installed PREFIX/lib/zq-bootstrap/bootstrap.efi)")
      ->type_name("BARE.efi");
    _app
      .add_option("--cmdline", _input.bootstrap_cmdline,
                  "the bootstrapper's own command line (default\n"
                  "empty), e.g. \"-modaddr 0x2000000 -wait\"")
      ->type_name("TEXT");
    // An option bound to a vector would otherwise take the words after its value too;
    // allow_extra_args(false) makes each --image-attr take one value, and a second attribute needs
    // the option again. The same holds for --module and --board.
    _app
      .add_option("--image-attr", _image_attributes,
                  "one more image attribute after the builder's\nown")
      ->type_name("KEY=VALUE")
      ->allow_extra_args(false);
    _app.add_option("--module", _modules, "one module (SPEC below)")
      ->type_name("SPEC")
      ->allow_extra_args(false);
    _app.add_flag("--strict", _strict,
                  "the checks' warnings (see zqimage check) are errors:\n"
                  "no image is written");
    _app
      .add_option("--board", _boards,
                  "a board family the image is for (rpi3, rpi4,\n"
                  "rpi5; repeatable; default every board): the\n"
                  "checks leave out what applies only to others")
      ->type_name("BOARD")
      ->allow_extra_args(false);
    CLI::Option *key = _app
                         .add_option("--sign-key", _key.key,
                                     "sign the packed image with KEY, as zqimage sign\n"
                                     "does; needs --sign-cert")
                         ->type_name("KEY");
    CLI::Option *cert
      = _app.add_option("--sign-cert", _key.cert, "the certificate of the signing key")
          ->type_name("CERT");
    // Each option needs the other, so a command line gives both the key and the certificate or
    // neither. take_config() and pack() rely on this when they look at the key alone.
    key->needs(cert);
    cert->needs(key);
    _app.footer(std::string(module_spec_help) + "\n\n" + pack_config_help);
  }

  int run() override
  {
    if (_out.empty())
      throw Host_error{"pack: no output file (-o OUT)", Host_error::Usage};
    // Comes before the default bootstrapper is looked up, since the file may name one, and before
    // the --module options are loaded, so that the file's modules get the lower indexes.
    if (!_config.empty())
      take_config(read_pack_config(_config));
    if (_bootstrap.empty())
      {
        std::string const installed = default_bare_image();
        // Looked up here so that a missing default is reported as wrong usage with the option that
        // helps, not as a file that cannot be read.
        if (!std::filesystem::exists(installed))
          throw Host_error{"pack: no bare bootstrapper (--bootstrap BARE.efi; none installed at '"
                             + installed + "')",
                           Host_error::Usage};
        _bootstrap = installed;
      }
    for (std::string const &kv : _image_attributes)
      {
        // Splits at the first "=", so the value may hold more of them: "a=b=c" gives the key a and
        // the value "b=c". "k=" is accepted with an empty value, "=v" is refused for its empty
        // key.
        std::size_t eq = kv.find('=');
        if (eq == std::string::npos || eq == 0)
          throw Host_error{"--image-attr '" + kv + "': expected KEY=VALUE", Host_error::Usage};
        _input.image_attributes.emplace_back(kv.substr(0, eq), kv.substr(eq + 1));
      }
    for (std::string const &spec : _modules)
      _input.modules.push_back(module_from_spec(spec));
    for (std::string const &board : _boards)
      try
        {
          // The entry found is not used; the lookup is made for the Host_error of a name the
          // catalogue does not accept, which becomes wrong usage with the option named. This
          // happens before anything is packed.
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
    if (_bootstrap.empty() && config.bootstrap)
      _bootstrap = *config.bootstrap;
    // Asks whether the option was given, not whether its text is empty, so --cmdline "" on the
    // command line still overrides the file's command line with an empty one.
    if (!_app.count("--cmdline") && config.cmdline)
      _input.bootstrap_cmdline = *config.cmdline;
    // Key and certificate are replaced as a pair, never mixed from both sources. sign_cert may be
    // dereferenced unchecked because read_pack_config() refuses a file that has one without the
    // other.
    if (_key.key.empty() && config.sign_key)
      _key = {*config.sign_key, *config.sign_cert};
    // The paths were already resolved against the description file's folder, so they are loaded as
    // they stand. No hint about a misspelt attribute is needed here, since the reader refuses
    // unknown keys by line.
    for (Module_description const &d : config.modules)
      _input.modules.push_back(load_module(d));
  }

  int pack()
  {
    // The certificate is checked ahead of the packing, so that a refusal comes before any of that
    // work.
    if (!_key.key.empty())
      check_signing_certificate(_key.cert, false);
    // The lambda passes the packed image to checks_pass(), and a false result ends in the error
    // below. A null key pointer stands for an image that is not to be signed.
    if (!pack_image_file(
          _bootstrap, _input, _out,
          [this](Packed_image const &packed) { return checks_pass(packed); },
          _key.key.empty() ? nullptr : &_key))
      throw Host_error{"'" + _out + "' not written (--strict)"};
    return 0;
  }

  // The checks of zqimage check over the packed image: warnings, or errors
  // under --strict.
  bool checks_pass(Packed_image const &packed) const
  {
    std::vector<std::string> findings = check_image(packed, _boards);
    for (std::string const &f : findings)
      std::fprintf(stderr, "zqimage: %s: %s\n", _strict ? "error" : "warning", f.c_str());
    // Findings stop the image only under --strict: two findings without it are printed as warnings
    // and the result is still true.
    return findings.empty() || !_strict;
  }

  // An empty string stands for an option that was not given; run() and take_config() fill
  // _bootstrap on that ground.
  std::string _out, _bootstrap, _config;
  bool _strict = false;
  std::vector<std::string> _image_attributes, _modules, _boards;
  // Filled from three sides: --cmdline writes into it during parsing, take_config() adds the
  // file's values, and run() appends the attributes and modules of the command line.
  Pack_input _input;
  Signing_key _key;
};

}

// The caller owns the command, whose options stay bound to its members, so it must be kept until
// run() is done.
std::unique_ptr<Subcommand> make_pack_command(CLI::App &tool)
{
  return std::make_unique<Pack_command>(tool);
}
