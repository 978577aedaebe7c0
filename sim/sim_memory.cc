#include "sim/sim_memory.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <sys/mman.h>
#include "sim/board_events.h"
#include "memory/phys.h"

namespace {

// An address past the window is one the board has neither RAM nor a device at.
[[noreturn]] void touch_beyond_window(std::uint64_t phys) { throw No_device{phys}; }

Sim_memory const *installed = nullptr;

void move_in_installed(std::uint64_t to, std::uint64_t from, std::uint64_t size)
{
  installed->move(to, from, size);
}

}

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
      Phys::move_range = nullptr;
      installed = nullptr;
    }
}

void Sim_memory::install() const
{
  Phys::window_base = reinterpret_cast<std::uintptr_t>(_base);
  Phys::window_span = window_span;
  Phys::beyond_window = touch_beyond_window;
  installed = this;
  Phys::move_range = move_in_installed;
}

void Sim_memory::write(std::uint64_t phys, const void *data, std::size_t n) const
{
  if (!holds(phys, n))
    throw No_device{std::max<std::uint64_t>(phys, _size)};
  std::memcpy(_base + phys, data, n);
}

namespace {

constexpr std::uint64_t page = 4096;
constexpr std::uint64_t max_pieces = 1024;

// Fresh zero pages over [at, at + size), whatever was mapped there.
void map_zeros(unsigned char *at, std::uint64_t size)
{
  if (mmap(at, size, PROT_READ | PROT_WRITE,
           MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0)
      == MAP_FAILED)
    {
      std::perror("mmap of simulated RAM");
      std::abort();
    }
}

}

void Sim_memory::map_file(std::uint64_t phys, int fd, std::uint64_t offset,
                          std::uint64_t size) const
{
  if (!holds(phys, size))
    throw No_device{std::max<std::uint64_t>(phys, _size)};
  if (mmap(_base + phys, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED, fd,
           static_cast<off_t>(offset))
      == MAP_FAILED)
    {
      std::perror("mmap of the image into simulated RAM");
      std::abort();
    }
}

void Sim_memory::move(std::uint64_t to, std::uint64_t from, std::uint64_t size) const
{
  if (!holds(to, size) || !holds(from, size))
    throw No_device{std::max<std::uint64_t>(std::max(to, from), _size)};
  bool const up = to > from;
  std::uint64_t const distance = up ? to - from : from - to;
  std::uint64_t whole = (to | from) % page ? 0 : size / page * page;
  // In pieces no larger than the distance, so that no page lands on one
  // that has yet to move. Close moves of much would take more pieces than
  // the host keeps mappings for: those are copied.
  std::uint64_t const piece = std::min(distance, whole);
  if (!distance || piece < whole / max_pieces)
    whole = 0;
  // The bytes past the whole pages lie above them: upwards they go first.
  if (up)
    std::memmove(_base + to + whole, _base + from + whole, size - whole);
  for (std::uint64_t done = 0; done < whole; done += piece)
    {
      std::uint64_t const n = std::min(piece, whole - done);
      std::uint64_t const at = up ? whole - done - n : done;
      // A range over two kinds of mapping (the file's and the RAM's own)
      // cannot be handed over in one; it is copied.
      if (mremap(_base + from + at, n, n, MREMAP_MAYMOVE | MREMAP_FIXED, _base + to + at)
          == MAP_FAILED)
        std::memmove(_base + to + at, _base + from + at, n);
      else
        map_zeros(_base + from + at, n);
    }
  if (!up)
    std::memmove(_base + to + whole, _base + from + whole, size - whole);
}

// Fresh zero pages, also where the image's file was mapped.
void Sim_memory::clear()
{
  if (_size)
    map_zeros(_base, _size);
}

std::optional<std::uint64_t> Sim_memory::address_of(const void *host) const
{
  std::uintptr_t h = reinterpret_cast<std::uintptr_t>(host);
  std::uintptr_t b = reinterpret_cast<std::uintptr_t>(_base);
  if (h < b || h - b >= window_span + guard_span)
    return std::nullopt;
  return h - b;
}
