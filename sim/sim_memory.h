#pragma once
// Physical memory for a simulated board: RAM [0, size) inside one host
// window over the boards' whole physical address space (40 bits). The RAM is
// lazily backed, so pages cost nothing until touched; the rest of the window
// and a guard after it are reserved and inaccessible, so a touch outside the
// RAM faults at a known place instead of reaching the host's own memory (the
// board turns such a fault into the end of its run, see Sim_board). Addresses
// past the window never become pointers (Phys::ptr); the guard catches the
// bytes a run of unknown length (a string) or a field read reaches beyond it.
//
// One memory can serve many boards in turn: clear() gives it back as fresh
// zeroed RAM without a new mapping.

#include <cstddef>
#include <cstdint>
#include <optional>

class Sim_memory
{
public:
  static constexpr std::uint64_t window_span = 1ull << 40;
  static constexpr std::uint64_t guard_span = 1ull << 16;

  explicit Sim_memory(std::uint64_t size);
  ~Sim_memory();
  Sim_memory(Sim_memory const &) = delete;
  Sim_memory &operator=(Sim_memory const &) = delete;

  template <typename T = unsigned char> T *at(std::uint64_t phys) const
  {
    return reinterpret_cast<T *>(_base + phys);
  }
  // Throws No_device unless [phys, phys + n) lies in the RAM.
  void write(std::uint64_t phys, const void *data, std::size_t n) const;
  std::uint64_t size() const { return _size; }
  // [phys, phys + n) lies in the RAM.
  bool holds(std::uint64_t phys, std::uint64_t n) const
  {
    return phys <= _size && n <= _size - phys;
  }

  // The `size` bytes of the open file `fd` from `offset` on, mapped as the
  // RAM's copy-on-write bytes from `phys` on: a loaded image read from its
  // file only where the boot reads it, and written only where the boot
  // writes. All three a multiple of the page size, the bytes inside the
  // file and the RAM.
  void map_file(std::uint64_t phys, int fd, std::uint64_t offset, std::uint64_t size) const;
  // Moves `size` bytes from `from` to `to` (the ranges may overlap) as
  // memmove does, whole pages by handing them over rather than copying
  // them, so that a move costs the host no memory; the pages left behind
  // read as zeros. Both in the RAM.
  void move(std::uint64_t to, std::uint64_t from, std::uint64_t size) const;

  // Every byte zero again, the pages handed back to the host.
  void clear();
  // Makes this memory the one Phys:: reaches, moves included.
  void install() const;

  // The physical address of a host address inside the window or its guard.
  std::optional<std::uint64_t> address_of(const void *host) const;

private:
  unsigned char *_base;
  std::uint64_t _size;
};
