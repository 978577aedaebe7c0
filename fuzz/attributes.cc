// Attribute decoding and the nodes rule over any bytes, with the block's end
// where the input ends (as the boot gives the module area's end); and an
// entry encoded from the input must be found again as it was.
#include <cstdlib>
#include <cstring>
#include "modules/boot_modules.h"
#include "console/stdio.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
  // A copy of exactly the input's size: a read past its end is a finding.
  Bytes block(data, data + size);
  const unsigned char *end = block.data() + block.size();
  unsigned const node = size ? block[0] % 8 : 0;

  Attr::Entry e;
  for (const char *key : {"nodes", "reloc"})
    if (Attr::find(block.data(), end, key, &e)
        && (e.key < block.data() || e.value < e.key || e.value > end
            || e.value_len > std::size_t(end - e.value)))
      std::abort();
  // An item the rule refuses lies inside the block, and a refused item
  // leaves the module on no node.
  bool belongs;
  Nodes_item refused;
  if (nodes_rule(block.data(), end, node, &belongs, &refused)
      && (belongs || refused.text < block.data() || refused.text > end
          || refused.length > std::size_t(end - refused.text)))
    std::abort();
  module_belongs_to_node(block.data(), end, node);
  Stdio::reset();

  // Key: the input up to its first NUL; value: the rest.
  std::size_t const key_len = std::strlen(std::string(block.begin(), block.end()).c_str());
  if (key_len == 0 || key_len == size)
    return 0;
  const std::uint8_t *value = data + key_len + 1;
  std::size_t const value_len = size - key_len - 1;
  Bytes encoded(Attr::encode(nullptr, data, key_len, value, value_len) + 1);
  Attr::encode(encoded.data(), data, key_len, value, value_len);
  encoded.back() = 0;
  std::string const key(block.begin(), block.begin() + key_len);
  if (!Attr::find(encoded.data(), encoded.data() + encoded.size(), key.c_str(), &e)
      || e.value_len != value_len || std::memcmp(e.value, value, value_len) != 0)
    std::abort();
  return 0;
}
