#pragma once
// Little-endian fields at any alignment. Both the image (AArch64) and the host
// tools (x86-64) are little-endian, so a byte copy is the whole conversion.

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace Le {

template <typename T> inline T load(const void *p)
{
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <typename T> inline void store(void *p, T v) { std::memcpy(p, &v, sizeof v); }

// A scalar member of a record that may lie on any byte (a kernel puts its
// info page and options records where its program headers say): its type and
// offset, so that it is copied out and in rather than reached as a member.
template <typename T> struct Field
{
  using Value = T;
  std::size_t offset;
};

template <typename T> inline T load(const void *record, Field<T> f)
{
  return load<T>(static_cast<const unsigned char *>(record) + f.offset);
}

// The value takes the field's type, as an assignment to the member would.
template <typename T> inline void store(void *record, Field<T> f, typename Field<T>::Value v)
{
  store<T>(static_cast<unsigned char *>(record) + f.offset, v);
}

}

// The Field of Record's scalar member, from the record's one definition.
#define LE_FIELD(Record, member) (Le::Field<decltype(Record::member)>{offsetof(Record, member)})
