#pragma once
// The modules of zqimage pack, as the command line (--module SPEC) names
// them.

#include <optional>
#include <string>
#include "hostlib/packer.h"

// Mod_info::Kind of a kind's name: kernel, roottask (or root-task),
// rootpager (or anchor), module. Throws a Host_error of status Usage for
// another.
unsigned parse_module_kind(std::string const &name);

// What describes one module before its file is read.
struct Module_description
{
  unsigned kind = 0;
  std::string file;
  std::optional<std::string> name;    // default: the file name without its folder
  std::optional<std::string> cmdline; // default: the name
  std::optional<std::string> nodes;
  std::optional<std::string> reloc;
};

// The module with its file named and sized, read while the image is
// written. Throws Host_error when the file cannot be read, is not a regular
// file or is empty.
Module_spec load_module(Module_description const &d);

// KIND:FILE[:name=NAME][:cmdline=TEXT][:nodes=RANGES][:reloc=VALUE], each value
// running up to the next ":KEY=". Throws a Host_error of status Usage for
// a malformed SPEC.
Module_description parse_module_spec(std::string const &spec);

// The module of a --module SPEC, its file read; a file that cannot be read
// while its name holds ":KEY=" gets a hint at a misspelt attribute.
Module_spec module_from_spec(std::string const &spec);
