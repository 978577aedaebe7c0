#pragma once
// Building the module area of a packed image. Used by the zqimage command,
// by the simulator and by tests, so every image is laid out the same way.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>
#include "hostlib/host_io.h"

struct Module_spec
{
  unsigned kind = 0;                  // Mod_info::Kind
  std::string name;                   // as stored in the entry
  std::string cmdline;                // begins with the program name
  std::vector<std::uint8_t> contents; // must not be empty
  std::optional<std::string> nodes;   // "nodes" attribute
  std::optional<std::string> reloc;   // "reloc" attribute
  // When set, the contents are this file's instead, read piece by piece
  // while the image is written (the command line's modules, of any size and
  // any number).
  std::optional<Streamed_file> file;

  std::uint64_t size() const { return file ? file->size() : contents.size(); }
  // Hands the contents to `take` a few MiB at a time.
  void read_pieces(std::function<void(Bytes_view)> const &take) const;
};

struct Pack_input
{
  std::string bootstrap_cmdline;
  std::vector<Module_spec> modules;
  // Image attributes ("zqi:..."), in this order, after the builder's own.
  std::vector<std::pair<std::string, std::string>> image_attributes;
};

// Where the parts of a module area go, worked out before anything is
// written: every size is known up front (a digest is always 32 digits).
struct Module_area_layout
{
  // The area up to the first module's contents: image attributes, header,
  // entries, module attributes, strings. The digests are left zero.
  std::vector<std::uint8_t> info;
  std::vector<std::uint64_t> contents_at; // each module's contents, from the area start
  std::vector<std::uint64_t> digest_at;   // each module's digest, in `info`
  std::uint64_t size;                     // of the whole area
  std::uint64_t attr_offset;              // image attribute block, from the image start
  std::uint64_t header_offset;            // module information header, from the image start
};

// Lays the module area out for a place `area_offset` bytes after the image
// start (a multiple of 4096). Throws Host_error on bad input.
Module_area_layout lay_out_module_area(Pack_input const &input, std::uint64_t area_offset);

// Writes the area to `out`, starting `at` bytes into it: each module's
// contents into its place, hashed on the way, then the information with the
// digests filled in.
void write_module_area(Module_area_layout &layout, Pack_input const &input, Image_sink &out,
                       std::uint64_t at);

// The whole area in memory, for tests and the simulator's rigs.
struct Module_area
{
  std::vector<std::uint8_t> bytes; // starts at `area_offset` of the image
  std::uint64_t attr_offset;       // image attribute block, from the image start
  std::uint64_t header_offset;     // module information header, from the image start
};
Module_area build_module_area(Pack_input const &input, std::uint64_t area_offset);

// The image attributes the builder itself records, in this order:
// "zqi:creation-date" (UTC, ISO 8601; from SOURCE_DATE_EPOCH when that is
// set), "zqi:creation-host" and "zqi:creation-user" (only without
// SOURCE_DATE_EPOCH, so that a reproducible build's image is the same on
// every machine), "zqi:creation-name" (the program that made the image) and
// "zqi:uefi" ("1": a UEFI application).
std::vector<std::pair<std::string, std::string>> builder_attributes();

struct evp_md_ctx_st; // OpenSSL's EVP_MD_CTX

// An MD5 digest taken piece by piece.
class Md5
{
public:
  Md5();
  ~Md5();
  Md5(Md5 const &) = delete;
  Md5 &operator=(Md5 const &) = delete;

  void add(Bytes_view bytes);
  // 32 lowercase hexadecimal digits, the form the entries store.
  std::string hex();

private:
  evp_md_ctx_st *_ctx;
};

// The digest of `part`, read piece by piece from `source` (see
// for_each_piece; nullptr for plain memory).
std::string md5_hex(Bytes_view part, Byte_source const *source = nullptr);
