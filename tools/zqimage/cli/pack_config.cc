// Reading the image description file with toml++.
#include "tools/zqimage/cli/pack_config.h"

#include <filesystem>
#include <toml++/toml.h>
#include "hostlib/host_io.h"
#include "hostlib/packer.h"
#include "tools/zqimage/cli/subcommand.h"

// Reads a TOML description of an image into a Pack_config, checking keys and value types on the
// way. The whole text is parsed into a table first; the top level is then walked key by key, and
// each module table becomes a Module_description. Errors go through fail(), which adds the file's
// name and the line, so positions are kept until the checks that need them. Module files are only
// named here, not opened.
const char pack_config_help[]
  = R"(FILE of --config is TOML; every key but kind and file may be left out:
  bootstrap = "bootstrap.efi"            # the bare bootstrapper (--bootstrap)
  cmdline = "-modaddr 0x2000000"         # its command line (--cmdline)
  sign-key = "db.key"                    # sign the packed image (--sign-key;
  sign-cert = "db.crt"                   #   both or neither, --sign-cert)
  [[module]]                             # one table per module, in order
  kind = "kernel"                        # as KIND of --module
  file = "ombrel.elf"                    # as FILE of --module
  name = "ombrel"                        # name=, cmdline=, nodes=, reloc=
  cmdline = "ombrel -nokdx"              #   as in --module
Files are found from the folder that holds FILE unless their paths are
absolute. --bootstrap, --cmdline and --sign-key with --sign-cert on the
command line replace the file's; modules of --module follow the file's.)";

namespace {

class Config_reader
{
public:
  // A path without a folder, such as "image.toml", leaves _folder empty, and the files it names
  // are then relative to the current directory.
  explicit Config_reader(std::string const &path)
  : _path(path), _folder(std::filesystem::path(path).parent_path())
  {}

  Pack_config read()
  {
    // Must outlive the parse below, which reads straight from the mapped bytes through a
    // string_view.
    Mapped_file file(_path, "image description");
    Bytes_view bytes = file.bytes();
    toml::table root;
    try
      {
        root = toml::parse(
          std::string_view(reinterpret_cast<const char *>(bytes.data()), bytes.size()), _path);
        file.check_intact();
      }
    catch (toml::parse_error const &e)
      {
        // Called here as well as after a successful parse, and ahead of fail(), so that an error
        // it raises about the file itself takes precedence over the syntax error.
        file.check_intact();
        fail(e.source().begin, std::string(e.description()));
      }

    Pack_config config;
    // Where the signing key or certificate was seen. It is used only when exactly one of the two
    // is present, so it then points at that one.
    toml::source_position signing_at{};
    for (auto const &[key, node] : root)
      {
        if (key == "bootstrap")
          config.bootstrap = file_path(text(key, node));
        else if (key == "cmdline")
          config.cmdline = text(key, node);
        else if (key == "sign-key" || key == "sign-cert")
          {
            (key == "sign-key" ? config.sign_key : config.sign_cert) = file_path(text(key, node));
            signing_at = key.source().begin;
          }
        else if (key == "module")
          read_modules(node, &config);
        else
          unknown(key, "bootstrap, cmdline, sign-key, sign-cert, [[module]]");
      }
    // Guarantees that both are set or neither, which Pack_command::take_config() relies on when it
    // dereferences the certificate after testing the key alone.
    if (config.sign_key.has_value() != config.sign_cert.has_value())
      fail(signing_at,
           config.sign_key ? "'sign-key' without 'sign-cert'" : "'sign-cert' without 'sign-key'");
    return config;
  }

private:
  // Being noreturn, it lets text() end in a call to it without a return value and lets callers go
  // on as if the check had passed.
  [[noreturn]] void fail(toml::source_position at, std::string const &what) const
  {
    throw Host_error{"'" + _path + "' line " + std::to_string(at.line) + ": " + what};
  }

  [[noreturn]] void unknown(toml::key const &key, const char *known) const
  {
    fail(key.source().begin, "unknown key '" + std::string(key.str()) + "' (" + known + ")");
  }

  // There is no conversion from other types: cmdline = 5 yields no string and is refused with the
  // line of the value.
  std::string text(toml::key const &key, toml::node const &node) const
  {
    if (std::optional<std::string> s = node.value<std::string>())
      return *s;
    fail(node.source().begin, "'" + std::string(key.str()) + "' must be a string");
  }

  // The path operator drops the left side when the right one is absolute: from the folder "conf",
  // "db.key" becomes "conf/db.key" while "/keys/db.key" stays as it is.
  std::string file_path(std::string const &file) const { return (_folder / file).string(); }

  void read_modules(toml::node const &node, Pack_config *config) const
  {
    // A single [module] table is not an array and is refused, as is an array holding anything but
    // tables. The check is what makes the dereference of as_table() below sound.
    toml::array const *modules = node.as_array();
    if (!modules || !modules->is_array_of_tables())
      fail(node.source().begin, "'module' must be tables: [[module]]");
    for (toml::node const &entry : *modules)
      config->modules.push_back(read_module(*entry.as_table()));
  }

  Module_description read_module(toml::table const &table) const
  {
    Module_description d;
    std::optional<std::string> kind, file;
    // Starts at the table so that it always holds a position; it moves to the value of kind once
    // that key is met.
    toml::source_position kind_at = table.source().begin;
    for (auto const &[key, node] : table)
      {
        if (key == "kind")
          kind_at = node.source().begin;
        // Picks the destination by key so that the type check and the assignment are written once.
        // No test for a key given twice is needed, unlike in parse_module_spec(), because TOML
        // itself forbids duplicates in a table.
        std::optional<std::string> *slot = key == "kind"      ? &kind
                                           : key == "file"    ? &file
                                           : key == "name"    ? &d.name
                                           : key == "cmdline" ? &d.cmdline
                                           : key == "nodes"   ? &d.nodes
                                           : key == "reloc"   ? &d.reloc
                                                              : nullptr;
        if (!slot)
          unknown(key, "kind, file, name, cmdline, nodes, reloc");
        *slot = text(key, node);
      }
    // Names one missing key at a time: with kind present it is file, and with both absent it is
    // kind.
    if (!kind || !file)
      fail(table.source().begin, std::string("module without '") + (kind ? "file" : "kind") + "'");
    // parse_module_kind() knows nothing of the file, so its message is raised again through
    // fail(), with the line of the kind's value.
    try
      {
        d.kind = parse_module_kind(*kind);
      }
    catch (Host_error const &e)
      {
        fail(kind_at, e.message);
      }
    d.file = file_path(*file);
    return d;
  }

  // The path as given, which the error messages quote.
  std::string _path;
  std::filesystem::path _folder;
};

}

Pack_config read_pack_config(std::string const &path) { return Config_reader(path).read(); }
