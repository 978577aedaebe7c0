#pragma once
// Building the module area of a packed image. Used by the zqimage command,
// by the simulator and by tests, so every image is laid out the same way.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct Module_spec
{
  unsigned kind = 0;                   // Mod_info::Kind
  std::string name;                    // as stored in the entry
  std::string cmdline;                 // begins with the program name
  std::vector<std::uint8_t> contents;  // must not be empty
  std::optional<std::string> nodes;    // "nodes" attribute
  std::optional<std::string> reloc;    // "reloc" attribute
};

struct Pack_input
{
  std::string bootstrap_cmdline;
  std::vector<Module_spec> modules;
  // Image attributes ("zqi:..."), in this order, after the builder's own.
  std::vector<std::pair<std::string, std::string>> image_attributes;
};

struct Module_area
{
  std::vector<std::uint8_t> bytes;     // starts at `area_offset` of the image
  std::uint64_t attr_offset;           // image attribute block, from the image start
  std::uint64_t header_offset;         // module information header, from the image start
};

// Lays the module area out for a place `area_offset` bytes after the image
// start (a multiple of 4096). Throws Pack_error on bad input.
Module_area build_module_area(Pack_input const &input, std::uint64_t area_offset);

struct Pack_error
{
  std::string message;
};

// The image attributes the builder itself records, in this order:
// "zqi:creation-date" (UTC, ISO 8601; from SOURCE_DATE_EPOCH when that is
// set), "zqi:creation-host", "zqi:creation-user", "zqi:creation-name" (the
// program that made the image) and "zqi:uefi" ("1": a UEFI application).
std::vector<std::pair<std::string, std::string>> builder_attributes();

// MD5 digest as 32 lowercase hexadecimal digits, the form the entries store.
std::string md5_hex(const std::uint8_t *data, std::size_t size);
