#pragma once
// Physical memory as the core sees it.
//
// The firmware maps memory one to one, so in the image a physical address is
// the pointer itself. The host build simulates a board's RAM inside one host
// mapping; there every physical address is shifted by the window's base. All
// code that dereferences a physical address goes through these two helpers.
//
// On the host an access is checked against the window before it becomes a
// pointer: bytes outside it would be the host's own memory. Callers that copy
// or fill a range give its size, so a range that runs past the window's end
// is caught before a copy that starts at its top end reaches the host.

#include <cstdint>
#include <cstring>
#include <type_traits>

namespace Phys {

#ifdef ZQ_HOST
extern std::uintptr_t window_base; // set by the simulated board, 0 otherwise
// How many addresses the window spans (0 without a window), and what ends a
// run that names an address beyond it: shifted by the base, such an address
// would be the host's own memory.
extern std::uint64_t window_span;
extern void (*beyond_window)(std::uint64_t phys);
// How the simulated RAM moves a range (without copying whole pages);
// nullptr: as memmove does.
extern void (*move_range)(std::uint64_t to, std::uint64_t from, std::uint64_t size);
#else
constexpr std::uintptr_t window_base = 0;
#endif

template <typename T> constexpr std::uint64_t size_of()
{
  if constexpr (std::is_void_v<T>)
    return 0;
  else
    return sizeof(T);
}

// The `size` bytes at phys, one T unless said otherwise. Beyond the window,
// the run ends at the first of them past its end.
template <typename T = void>
inline T *ptr(std::uint64_t phys, [[maybe_unused]] std::uint64_t size = size_of<T>())
{
#ifdef ZQ_HOST
  if (window_span && (phys >= window_span || size > window_span - phys))
    beyond_window(phys < window_span ? window_span : phys);
#endif
  return reinterpret_cast<T *>(static_cast<std::uintptr_t>(phys) + window_base);
}

// Moves `size` bytes from `from` to `to`, ranges that may overlap, as
// memmove does.
inline void move(std::uint64_t to, std::uint64_t from, std::uint64_t size)
{
  unsigned char *const d = ptr<unsigned char>(to, size);
  const unsigned char *const s = ptr<const unsigned char>(from, size);
#ifdef ZQ_HOST
  if (move_range)
    return move_range(to, from, size);
#endif
  std::memmove(d, s, size);
}

inline std::uint64_t addr(const volatile void *p)
{
  return reinterpret_cast<std::uintptr_t>(p) - window_base;
}

}
