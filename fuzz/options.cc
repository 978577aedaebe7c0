// The command-line and kernel-option parsers over any text, and the feature
// placeholders over any kernel info page. Part 0 of the input is the command
// line, part 1 the page (cut or padded to 4 KiB), part 2 a kernel options
// record (cut or padded to its size).
//
// Promises checked: the record changes only in the fields the options write;
// the page changes only inside placeholders, never a NUL, never before the
// version strings.
#include <cstdlib>
#include <cstring>
#include "console/stdio.h"
#include "formats/le.h"
#include "fuzz/fuzz_support.h"
#include "options.h"

namespace {

void require(bool promise)
{
  if (!promise)
    std::abort();
}

Bytes sized(Bytes part, std::size_t n)
{
  part.resize(n, 0);
  return part;
}

}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
  using Record = zq_kernel_options_t;
  using Kip = zq_kernel_info_t;
  std::vector<Bytes> parts = Fuzz::split_parts(data, size);
  std::string const cmdline = Fuzz::text_of(parts[0]);
  const char *text = cmdline.c_str();

  for (const char *name :
       {"-noserial", "-wait", "-maxmem=", "-mem=", "-modaddr", "-presetmem=", "-utest_opts="})
    if (const char *at = find_option(text, name))
      {
        const char *end;
        std::uint64_t value;
        parse_size(at + std::strlen(name), &value, &end);
        read_c_number(at + std::strlen(name), &end);
      }

  Record record;
  Bytes const record_bytes = sized(parts.size() > 2 ? parts[2] : Bytes{}, Record::size);
  std::memcpy(record.bytes, record_bytes.data(), Record::size);
  parse_kernel_options(text, &record);
  Bytes after(record.bytes, record.bytes + Record::size);
  for (std::size_t f : {Record::flags, Record::kmemsize, Record::tbuf_entries, Record::out_buf})
    std::memcpy(&after[f], &record_bytes[f], 4);
  std::memcpy(&after[Record::kdx_cmd], &record_bytes[Record::kdx_cmd], Record::kdx_cmd_max + 1);
  require(after == record_bytes);

  Kip kip;
  Bytes const page = sized(parts.size() > 1 ? parts[1] : Bytes{}, Kip::page_size);
  std::memcpy(kip.bytes, page.data(), Kip::page_size);
  fill_feature_placeholders(text, &kip);
  for (std::size_t i = 0; i < Kip::page_size; ++i)
    if (kip.bytes[i] != page[i])
      require(i >= kip.version_strings_begin() && page[i] != 0 && kip.bytes[i] != 0);
  Stdio::reset();
  return 0;
}
