// zqimage list: what a packed image holds.
#include <cstdio>
#include <nlohmann/json.hpp>
#include "hostlib/host_io.h"
#include "tools/zqimage/cli/subcommand.h"

namespace {

using Json = nlohmann::ordered_json;

// These names are a promise to scripts that read the output. They must match the keys set in
// image_json() and attributes_json(), so a field added there needs its line here.
const char json_help[]
  = R"(With --json the same as one JSON object. Its field names stay as they are;
new fields may be added:
  image_attributes             [{"key", "value"}] in image order
  end_of_bootstrapper          offset in the image (number)
  attribute_block_offset       offset of the image attribute block
  module_information_offset    offset of the module information header
  bootstrap_cmdline            the bootstrapper's command line
  signers                      the subject of each signature's signing
                               certificate, in table order; [] when unsigned
  modules                      one object per module, in index order:
    index, kind (kernel, rootpager, roottask, module), name, cmdline,
    size (bytes of contents), size_uncompressed, md5 (of the contents),
    md5_compressed, attributes ([{"key", "value"}] in image order)
Texts that are not UTF-8 show U+FFFD for each byte that is not.)";

// Makes an array of key and value pairs rather than one object keyed by attribute, which keeps the
// image's order and leaves the field names fixed whatever the keys are. Starting from
// Json::array() makes an empty list come out as [] and not as null.
Json attributes_json(Attributes const &attributes)
{
  Json list = Json::array();
  for (auto const &[key, value] : attributes)
    list.push_back({{"key", key}, {"value", value}});
  return list;
}

// Json is the ordered variant, so the fields are written in the order they are listed here. Texts
// are taken over as they are, even when they are not UTF-8; run() deals with that when it writes
// them out.
Json image_json(Packed_image const &image)
{
  Json modules = Json::array();
  for (Packed_module const &m : image.modules)
    modules.push_back({{"index", m.index},
                       {"kind", kind_name(m.kind)},
                       {"name", m.name},
                       {"cmdline", m.cmdline},
                       {"size", m.contents.size()},
                       {"size_uncompressed", m.size_uncompressed},
                       {"md5", m.md5},
                       {"md5_compressed", m.md5_compressed},
                       {"attributes", attributes_json(m.attributes)}});
  // Offsets are plain numbers here, while the text output shows them in hexadecimal: 4096 in the
  // JSON is 0x1000 there.
  return {{"image_attributes", attributes_json(image.image_attributes)},
          {"end_of_bootstrapper", image.end_of_bootstrapper},
          {"attribute_block_offset", image.attr_offset},
          {"module_information_offset", image.header_offset},
          {"bootstrap_cmdline", image.bootstrap_cmdline},
          {"signers", image.signers},
          {"modules", modules}};
}

// One image is read and shown in one of two forms. The JSON form has more: size_uncompressed,
// md5_compressed and the attribute offsets as numbers, where the text form keeps to what a reader
// looks for first.
class List_command : public Subcommand
{
public:
  explicit List_command(CLI::App &tool)
  : Subcommand(tool, "list",
               "Prints the image attributes, where the module area lies, the\n"
               "bootstrapper's command line, who signed the image and every module:\n"
               "index, kind, name, size, command line, digest and attributes.")
  {
    add_image_argument(_app, _path);
    _app.add_flag("--json", _json, "the same as JSON (fields below)");
    _app.footer(json_help);
  }

  int run() override
  {
    Packed_image image = read_image(_path);
    // Returns before any of the text below is printed, so standard output holds one JSON object
    // and nothing else.
    if (_json)
      {
        // Two spaces of indent, and valid characters beyond ASCII stay unescaped. The replace
        // handler matters: names and command lines come from the image, and by default dump()
        // throws on bytes that are not UTF-8.
        std::string text = image_json(image).dump(2, ' ', false, Json::error_handler_t::replace);
        std::printf("%s\n", text.c_str());
        return 0;
      }
    std::printf("Image attributes:\n");
    // The width pads a short key to 24 characters but does not cut a longer one, which just pushes
    // its value to the right.
    for (auto const &[key, value] : image.image_attributes)
      std::printf("  %-24s %s\n", printable(key).c_str(), printable(value).c_str());
    // The casts here and below make the argument fit %llx whatever integer type the field has.
    std::printf("End of bootstrapper:       0x%llx\n",
                static_cast<unsigned long long>(image.end_of_bootstrapper));
    std::printf("Image attribute block at:  0x%llx\n",
                static_cast<unsigned long long>(image.attr_offset));
    std::printf("Module information at:     0x%llx\n",
                static_cast<unsigned long long>(image.header_offset));
    std::printf("Bootstrapper command line: %s\n", printable(image.bootstrap_cmdline).c_str());
    // An empty list prints this line and skips the loop after it; otherwise the loop prints one
    // line per signature.
    if (image.signers.empty())
      std::printf("Signed by:                 nobody (not signed)\n");
    for (std::string const &signer : image.signers)
      std::printf("Signed by:                 %s\n", printable(signer).c_str());
    std::printf("Modules: %zu\n", image.modules.size());
    for (Packed_module const &m : image.modules)
      {
        // The size is that of the contents as the image stores them, so for a compressed module it
        // is the compressed size.
        std::printf("  [%u] %-9s %-24s %zu bytes\n", m.index, kind_name(m.kind),
                    printable(m.name).c_str(), m.contents.size());
        std::printf("      cmdline:    %s\n", printable(m.cmdline).c_str());
        std::printf("      md5:        %s\n", printable(m.md5).c_str());
        for (auto const &[key, value] : m.attributes)
          std::printf("      attribute:  %s=%s\n", printable(key).c_str(),
                      printable(value).c_str());
      }
    return 0;
  }

private:
  std::string _path;
  bool _json = false;
};

}

std::unique_ptr<Subcommand> make_list_command(CLI::App &tool)
{
  return std::make_unique<List_command>(tool);
}
