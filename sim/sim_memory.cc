#include "sim/sim_memory.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <sys/mman.h>
#include "sim/board_events.h"
#include "phys.h"

Sim_memory::Sim_memory(std::uint64_t size) : _size(size)
{
  if (size > window_span)
    throw std::length_error("simulated RAM larger than the physical address space");
  // The window costs address space only; the RAM in it is writable and
  // backed page by page as it is touched.
  void *p = mmap(nullptr, window_span + guard_span, PROT_NONE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED || mprotect(p, size, PROT_READ | PROT_WRITE) != 0)
    {
      std::perror("mmap of simulated RAM");
      std::abort();
    }
  _base = static_cast<unsigned char *>(p);
  install();
}

Sim_memory::~Sim_memory()
{
  munmap(_base, window_span + guard_span);
  if (Phys::window_base == reinterpret_cast<std::uintptr_t>(_base))
    {
      Phys::window_base = 0;
      Phys::window_span = 0;
    }
}

namespace {

// An address past the window is one the board has neither RAM nor a device at.
[[noreturn]] void touch_beyond_window(std::uint64_t phys) { throw No_device{phys}; }

}

void Sim_memory::install() const
{
  Phys::window_base = reinterpret_cast<std::uintptr_t>(_base);
  Phys::window_span = window_span;
  Phys::beyond_window = touch_beyond_window;
}

void Sim_memory::write(std::uint64_t phys, const void *data, std::size_t n) const
{
  if (!holds(phys, n))
    throw No_device{std::max<std::uint64_t>(phys, _size)};
  std::memcpy(_base + phys, data, n);
}

// A private anonymous page handed back reads as zeros when touched again.
void Sim_memory::clear()
{
  if (_size && madvise(_base, _size, MADV_DONTNEED) != 0)
    {
      std::perror("madvise of simulated RAM");
      std::abort();
    }
}

std::optional<std::uint64_t> Sim_memory::address_of(const void *host) const
{
  std::uintptr_t h = reinterpret_cast<std::uintptr_t>(host);
  std::uintptr_t b = reinterpret_cast<std::uintptr_t>(_base);
  if (h < b || h - b >= window_span + guard_span)
    return std::nullopt;
  return h - b;
}
