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
#include "options/options.h"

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
  Bytes const record_bytes = sized(parts.size() > 2 ? parts[2] : Bytes{}, sizeof(Record));
  std::memcpy(&record, record_bytes.data(), sizeof record);
  parse_kernel_options(text, &record);
  auto const *written = reinterpret_cast<const std::uint8_t *>(&record);
  Bytes after(written, written + sizeof record);
  for (std::size_t f : {offsetof(Record, flags), offsetof(Record, kmemsize),
                        offsetof(Record, tbuf_entries), offsetof(Record, out_buf)})
    std::memcpy(&after[f], &record_bytes[f], 4);
  std::memcpy(&after[offsetof(Record, kdx_cmd)], &record_bytes[offsetof(Record, kdx_cmd)],
              sizeof record.kdx_cmd);
  require(after == record_bytes);

  Bytes const page = sized(parts.size() > 1 ? parts[1] : Bytes{}, ZQ_KIP_PAGE_SIZE);
  Bytes filled = page;
  auto *kip = reinterpret_cast<Kip *>(filled.data());
  fill_feature_placeholders(text, kip, ZQ_KIP_PAGE_SIZE);
  for (std::size_t i = 0; i < ZQ_KIP_PAGE_SIZE; ++i)
    if (filled[i] != page[i])
      require(i >= zq_kip_version_strings_begin(kip) && page[i] != 0 && filled[i] != 0);
  Stdio::reset();
  return 0;
}
