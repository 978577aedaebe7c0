// Attribute blocks: the one decoder and encoder of the bootstrapper and the
// image builder.
#include "formats/module_image.h"
#include <cstring>
#include "formats/le.h"

namespace {

constexpr unsigned char entry_follows = 0x80;

// A length field of 2^exp bytes.
std::uint64_t load_length(const unsigned char *p, unsigned exp)
{
  switch (exp)
    {
    case 0: return p[0];
    case 1: return Le::load<std::uint16_t>(p);
    case 2: return Le::load<std::uint32_t>(p);
    default: return Le::load<std::uint64_t>(p);
    }
}

void store_length(unsigned char *p, unsigned exp, std::uint64_t v)
{
  switch (exp)
    {
    case 0: p[0] = static_cast<unsigned char>(v); break;
    case 1: Le::store(p, static_cast<std::uint16_t>(v)); break;
    case 2: Le::store(p, static_cast<std::uint32_t>(v)); break;
    default: Le::store(p, v); break;
    }
}

// p + n as an address. The lengths come from the block itself, and the
// image builder's reader checks them against the file only after decoding:
// address arithmetic keeps a huge length from being pointer overflow.
const unsigned char *past(const unsigned char *p, std::uint64_t n)
{
  return reinterpret_cast<const unsigned char *>(reinterpret_cast<std::uintptr_t>(p) + n);
}

// The smallest exponent whose field holds v.
unsigned length_exp(std::uint64_t v)
{
  if (v <= 0xff)
    return 0;
  if (v <= 0xffff)
    return 1;
  if (v <= 0xffffffff)
    return 2;
  return 3;
}

}

bool Attr::read(const unsigned char *p, Entry *entry, const unsigned char **next)
{
  unsigned char head = p[0];
  if (!(head & entry_follows))
    return false;

  unsigned k = head & 3;
  unsigned v = (head >> 2) & 3;
  entry->key_len = load_length(p + 1, k);
  entry->value_len = load_length(p + 1 + (1u << k), v);
  entry->key = p + head_size(head);
  entry->value = past(entry->key, entry->key_len);
  *next = past(entry->value, entry->value_len);
  return true;
}

bool Attr::find(const unsigned char *entries, const unsigned char *end, const char *key,
                Entry *found)
{
  if (!entries)
    return false;

  std::size_t len = std::strlen(key);
  Entry e;
  for (const unsigned char *p = entries;
       p < end && std::size_t(end - p) >= head_size(*p) && read(p, &e, &p);)
    {
      std::uint64_t const room = static_cast<std::uint64_t>(end - e.key);
      if (e.key_len > room || e.value_len > room - e.key_len)
        return false;
      if (e.key_len == len && std::memcmp(e.key, key, len) == 0)
        {
          *found = e;
          return true;
        }
    }
  return false;
}

std::size_t Attr::encode(unsigned char *out, const void *key, std::uint64_t key_len,
                         const void *value, std::uint64_t value_len)
{
  unsigned k = length_exp(key_len);
  unsigned v = length_exp(value_len);
  unsigned char head = static_cast<unsigned char>(entry_follows | (v << 2) | k);
  std::size_t fields = head_size(head);
  std::size_t size = fields + key_len + value_len;
  if (!out)
    return size;

  out[0] = head;
  store_length(out + 1, k, key_len);
  store_length(out + 1 + (1u << k), v, value_len);
  std::memcpy(out + fields, key, key_len);
  std::memcpy(out + fields + key_len, value, value_len);
  return size;
}
