// Module descriptions of zqimage pack.
#include "tools/zqimage/cli/module_spec.h"
#include <cstring>
#include "formats/module_image.h"
#include "hostlib/host_io.h"
#include "tools/zqimage/cli/subcommand.h"

// Turns the text that describes one module into a Module_spec for the packer, in two steps: a SPEC
// string is split into a Module_description without touching the disk, then load_module() fills in
// the defaults and opens the file. A description read from an image description file skips the
// first step and enters at the second. Wrong words in a SPEC raise a Host_error of status Usage.
unsigned parse_module_kind(std::string const &k)
{
  if (k == "kernel")
    return Mod_info::Kernel;
  if (k == "roottask" || k == "root-task")
    return Mod_info::Root_task;
  if (k == "rootpager" || k == "anchor")
    return Mod_info::Root_pager;
  if (k == "module")
    return Mod_info::Ordinary;
  throw Host_error{"unknown module kind '" + k
                     + "' (kernel, roottask, root-task, rootpager, anchor, module)",
                   Host_error::Usage};
}

namespace {

std::string base_name(std::string const &path)
{
  std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The attributes of a module SPEC; a value runs up to the next ":KEY=".
const char *const spec_keys[] = {"name", "cmdline", "nodes", "reloc"};

// Ends a value only at a colon followed by one of spec_keys and "=". In "nodes=0-3:7:name=k" the
// colon before 7 is passed over and the one before name is found; npos means the rest of the text
// belongs to the current value.
std::size_t next_attribute(std::string const &spec, std::size_t from)
{
  for (std::size_t at = spec.find(':', from); at != std::string::npos; at = spec.find(':', at + 1))
    for (const char *key : spec_keys)
      if (spec.compare(at + 1, std::strlen(key) + 1, std::string(key) + "=") == 0)
        return at;
  return std::string::npos;
}

}

Module_spec load_module(Module_description const &d)
{
  Module_spec m;
  m.kind = d.kind;
  m.name = d.name ? *d.name : base_name(d.file);
  // Takes m.name, not d.name, so the name must be settled first: /b/k.elf without attributes gets
  // k.elf as its name and as its command line.
  m.cmdline = d.cmdline ? *d.cmdline : m.name;
  m.nodes = d.nodes;
  m.reloc = d.reloc;
  m.file.emplace(d.file, "module file");
  if (m.file->size() == 0)
    throw Host_error{"module file '" + d.file + "' is empty: modules must not have zero size"};
  return m;
}

Module_description parse_module_spec(std::string const &spec)
{
  std::size_t colon = spec.find(':');
  if (colon == std::string::npos || colon + 1 == spec.size())
    throw Host_error{"--module '" + brief(spec) + "': expected KIND:FILE[:KEY=VALUE]...",
                     Host_error::Usage};

  Module_description d;
  d.kind = parse_module_kind(spec.substr(0, colon));
  std::size_t at = next_attribute(spec, colon + 1);
  // For "kernel:k.elf:name=k" colon is 6 and at is 12, so the file is the 5 characters from 7.
  d.file = spec.substr(colon + 1, at == std::string::npos ? std::string::npos : at - colon - 1);
  if (d.file.empty())
    throw Host_error{"--module '" + brief(spec) + "': no file", Host_error::Usage};

  while (at != std::string::npos)
    {
      std::size_t eq = spec.find('=', at);
      std::string key = spec.substr(at + 1, eq - at - 1);
      std::size_t next = next_attribute(spec, eq + 1);
      std::string value
        = spec.substr(eq + 1, next == std::string::npos ? std::string::npos : next - eq - 1);
      // next_attribute() stops at the four keys alone, so the last branch can only mean reloc. A
      // key added to spec_keys needs a branch here, or its value would land in reloc.
      std::optional<std::string> &slot = key == "name"      ? d.name
                                         : key == "cmdline" ? d.cmdline
                                         : key == "nodes"   ? d.nodes
                                                            : d.reloc;
      if (slot)
        throw Host_error{"--module '" + brief(spec) + "': " + key + "= given twice",
                         Host_error::Usage};
      slot = value;
      at = next;
    }
  return d;
}

Module_spec module_from_spec(std::string const &spec)
{
  Module_description d = parse_module_spec(spec);
  // Parsing stays outside the try, so that the hint is added to a failed load and not to a
  // malformed SPEC.
  try
    {
      return load_module(d);
    }
  catch (Host_error const &e)
    {
      // A misspelt key is not split off, so it ends up in the file name.
      std::size_t colon = d.file.rfind(':');
      // An npos colon is carried over into eq, so the one test below covers a missing ":" and a
      // missing "=". For the file "k.elf:nmae=x" the hint quotes ":nmae=".
      std::size_t eq = colon == std::string::npos ? colon : d.file.find('=', colon);
      if (eq == std::string::npos)
        throw;
      throw Host_error{e.message + "; '" + d.file.substr(colon, eq - colon + 1)
                       + "' is no module attribute (name=, cmdline=, nodes=, reloc=)"};
    }
}
