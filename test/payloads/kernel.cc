// The test kernel. It carries an info page and a kernel options record like
// the real kernel, and when entered reports what it was handed, one fact per
// line on the serial port its options record describes (register base and
// shift), then resets the board:
//
//   TK el=N
//   KIP addr=A node=N version=V md_offset=O user_pointer=U root_pager=P root_task=T platform="S"
//   KIP_STR i "text"                      the version strings, in order
//   CPU midr=M mpidr=M aa64pfr0=P
//   MD type=T sub=S flag=F first=A last=B every descriptor written
//   OPT addr=A flags=F kmemsize=K clock=C baud=B irq=I shift=S access=X base=A
//       release=R tbuf_entries=T out_buf=O kdx_cmd="text"       (one line)
//   MBI addr=A count=N mods_addr=R
//   MOD i kind=K start=S end=E size=N cksum=C head=W pad=ok|bad cmdline="text"
//   PROBE A=B A=B ...                     one byte every 16 MiB of free RAM, 8 a line
//   SENTINEL kip|options ok, or ... bad offset=O now=X was=Y (first few)
//   TK done
//
// head is the module's first 32-bit word (little-endian; 0 for a shorter
// module), which tells a device tree by its magic. cksum is the POSIX cksum
// of the module's bytes, so a script compares it with cksum(1) of the input
// file. The sentinel checks compare the page and
// the record with pristine copies, except where the bootstrapper may write.
#include <cstddef>
#include <cstdint>
#include "zq-bootstrap/kernel_info.h"
#include "report.h"

using Kip = zq_kernel_info_t;
using Record = zq_kernel_options_t;
using namespace Report;

namespace {

constexpr std::uint32_t md_offset = 0x400;
constexpr std::uint8_t strings_position = 0x30;
constexpr std::uint32_t own_flag = 0x40; // set in the image; no option sets it
constexpr std::uint64_t empty_slot_first = 0x5e5e5e5e5e5e5e50; // type 0: never written
constexpr std::uint64_t empty_slot_last = 0xa5a5a5a5a5a5a5a5;

#ifdef TEST_KERNEL_HYP
#define FEATURES "arm:hyp\0"
#else
#define FEATURES ""
#endif
constexpr char version_strings[] = "test kernel\0" FEATURES "utest_opts=XXXXXXXX\0";
constexpr char placeholder_prefix[] = "utest_opts=";

struct alignas(4096) Page
{
  unsigned char b[ZQ_KIP_PAGE_SIZE];
};
struct alignas(8) Options
{
  unsigned char b[sizeof(zq_kernel_options_t)];
};

// A byte pattern that differs from seed to seed, so that a stray copy between
// the page and the record shows as well as a stray write.
constexpr void fill_pattern(unsigned char *b, std::size_t n, unsigned seed)
{
  for (std::size_t i = 0; i < n; ++i)
    b[i] = static_cast<unsigned char>(i * 29 + seed);
}

constexpr void put(unsigned char *b, std::size_t at, std::uint64_t v, unsigned n)
{
  for (unsigned i = 0; i < n; ++i)
    b[at + i] = static_cast<unsigned char>(v >> (8 * i));
}

std::uint64_t get(const unsigned char *b, std::size_t at, unsigned n)
{
  std::uint64_t v = 0;
  for (unsigned i = 0; i < n; ++i)
    v |= std::uint64_t(b[at + i]) << (8 * i);
  return v;
}

constexpr Page make_kip()
{
  Page p{};
  fill_pattern(p.b, sizeof p.b, 7);
  put(p.b, offsetof(Kip, magic), ZQ_KIP_MAGIC, 4);
  put(p.b, offsetof(Kip, version), ZQ_KIP_VERSION, 4); // the upper half keeps the pattern
  p.b[offsetof(Kip, version_strings)] = strings_position;
  p.b[offsetof(Kip, node)] = 0;
  put(p.b, offsetof(Kip, descriptor_offset), md_offset, 4);
  for (unsigned i = 0; i < sizeof version_strings; ++i)
    p.b[16 * strings_position + i] = static_cast<unsigned char>(version_strings[i]);
  for (unsigned at = md_offset; at < sizeof p.b; at += 16)
    {
      put(p.b, at, empty_slot_first, 8);
      put(p.b, at + 8, empty_slot_last, 8);
    }
  return p;
}

constexpr Options make_options()
{
  Options o{};
  fill_pattern(o.b, sizeof o.b, 91);
  put(o.b, offsetof(Record, magic), ZQ_KOPT_MAGIC, 4);
  put(o.b, offsetof(Record, version), ZQ_KOPT_VERSION, 4);
  put(o.b, offsetof(Record, flags), own_flag, 4);
  put(o.b, offsetof(Record, node), 0, 4);
  return o;
}

__attribute__((section(".kip"), used)) Page kip = make_kip();
__attribute__((section(".kopt"), used)) Options options = make_options();
const Page kip_pristine = make_kip();
const Options options_pristine = make_options();

// The identification words the bootstrapper fills in.
constexpr std::uint16_t cpu_words[] = {
  0x1f8, 0x200, 0x208, 0x210, 0x218, 0x228, 0x230, 0x238, 0x240, 0x248, 0x250, 0x258, 0x260, 0x268,
  0x270, 0x278, 0x280, 0x288, 0x2a8, 0x2b0, 0x2b8, 0x2c0, 0x2c8, 0x2d0, 0x2d8, 0x2e8, 0x2f0,
};

struct Span
{
  std::size_t first, end;
};

bool inside(std::size_t i, Span s) { return i >= s.first && i < s.end; }

unsigned length(const char *s)
{
  unsigned n = 0;
  while (s[n])
    ++n;
  return n;
}

bool starts_with(const char *s, const char *prefix)
{
  while (*prefix)
    if (*s++ != *prefix++)
      return false;
  return true;
}

// CRC-32 with the polynomial 0x04c11db7, most significant bit first, a byte
// at a time: a table makes the checksum of a module of several hundred MiB
// take seconds, not minutes, on the emulated board.
struct Crc_table
{
  std::uint32_t v[256];
  constexpr Crc_table() : v()
  {
    for (unsigned i = 0; i < 256; ++i)
      {
        std::uint32_t crc = std::uint32_t(i) << 24;
        for (int b = 0; b < 8; ++b)
          crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04c11db7u : crc << 1;
        v[i] = crc;
      }
  }
};
constexpr Crc_table crc_table;

std::uint32_t cksum(const unsigned char *p, std::uint64_t n)
{
  std::uint32_t crc = 0;
  auto step = [&crc](unsigned char c) { crc = (crc << 8) ^ crc_table.v[(crc >> 24) ^ c]; };
  for (std::uint64_t i = 0; i < n; ++i)
    step(p[i]);
  for (std::uint64_t len = n; len; len >>= 8)
    step(static_cast<unsigned char>(len));
  return ~crc;
}

template <typename Owned>
void check_sentinels(const char *what, const unsigned char *now, const unsigned char *was,
                     std::size_t size, Owned owned)
{
  unsigned bad = 0;
  for (std::size_t i = 0; i < size; ++i)
    if (!owned(i) && now[i] != was[i] && bad++ < 8)
      {
        text("SENTINEL ");
        text(what);
        text(" bad offset=");
        hex(i);
        text(" now=");
        hex(now[i]);
        text(" was=");
        hex(was[i]);
        end_line();
      }
  if (!bad)
    {
      text("SENTINEL ");
      text(what);
      text(" ok");
      end_line();
    }
}

unsigned current_el()
{
  std::uint64_t v;
  asm volatile("mrs %0, CurrentEL" : "=r"(v));
  return static_cast<unsigned>((v >> 2) & 3);
}

// The descriptors end at the first slot the bootstrapper left alone.
std::size_t descriptors_end()
{
  std::size_t at = md_offset;
  while (at < sizeof kip.b && (get(kip.b, at, 8) & 0xf) != 0)
    at += 16;
  return at;
}

void report_kip()
{
  text("KIP addr=");
  hex(reinterpret_cast<std::uintptr_t>(&kip));
  text(" node=");
  dec(kip.b[offsetof(Kip, node)]);
  text(" version=");
  hex(get(kip.b, offsetof(Kip, version), 8));
  text(" md_offset=");
  hex(get(kip.b, offsetof(Kip, descriptor_offset), 4));
  text(" user_pointer=");
  hex(get(kip.b, offsetof(Kip, user_pointer), 8));
  text(" root_pager=");
  hex(get(kip.b, offsetof(Kip, root_pager_entry), 8));
  text(" root_task=");
  hex(get(kip.b, offsetof(Kip, root_task_entry), 8));
  char name[17] = {};
  for (unsigned i = 0; i < 16; ++i)
    name[i] = static_cast<char>(kip.b[offsetof(Kip, platform_name) + i]);
  text(" platform=");
  quoted(name);
  end_line();

  const char *s
    = reinterpret_cast<const char *>(kip.b + 16 * kip.b[offsetof(Kip, version_strings)]);
  for (unsigned i = 0; *s; ++i, s += length(s) + 1)
    {
      text("KIP_STR ");
      dec(i);
      text(" ");
      quoted(s);
      end_line();
    }

  text("CPU midr=");
  hex(get(kip.b, 0x1f8, 8));
  text(" mpidr=");
  hex(get(kip.b, 0x200, 8));
  text(" aa64pfr0=");
  hex(get(kip.b, 0x2e8, 8));
  end_line();

  for (std::size_t at = md_offset; at < descriptors_end(); at += 16)
    {
      std::uint64_t const first = get(kip.b, at, 8);
      text("MD type=");
      dec(first & 0xf);
      text(" sub=");
      dec((first >> 4) & 0xf);
      text(" flag=");
      dec((first >> 8) & 1);
      text(" first=");
      hex(first & ~0x3ffull);
      text(" last=");
      hex(get(kip.b, at + 8, 8));
      end_line();
    }
}

void report_options()
{
  const unsigned char *o = options.b;
  text("OPT addr=");
  hex(reinterpret_cast<std::uintptr_t>(&options));
  text(" flags=");
  hex(get(o, offsetof(Record, flags), 4));
  text(" kmemsize=");
  hex(get(o, offsetof(Record, kmemsize), 4));
  text(" clock=");
  dec(get(o, offsetof(Record, serial.clock), 4));
  text(" baud=");
  dec(get(o, offsetof(Record, serial.baud), 4));
  text(" irq=");
  dec(get(o, offsetof(Record, serial.irq), 2));
  text(" shift=");
  dec(o[offsetof(Record, serial.reg_shift)]);
  text(" access=");
  dec(o[offsetof(Record, serial.access)]);
  text(" base=");
  hex(get(o, offsetof(Record, serial.base), 8));
  text(" release=");
  hex(get(o, offsetof(Record, cpu_release_address), 8));
  text(" tbuf_entries=");
  hex(get(o, offsetof(Record, tbuf_entries), 4));
  text(" out_buf=");
  hex(get(o, offsetof(Record, out_buf), 4));
  char kdx[ZQ_KOPT_KDX_CMD_MAX + 1];
  unsigned n = 0;
  for (; n < ZQ_KOPT_KDX_CMD_MAX && o[offsetof(Record, kdx_cmd) + n]; ++n)
    kdx[n] = static_cast<char>(o[offsetof(Record, kdx_cmd) + n]);
  kdx[n] = 0;
  text(" kdx_cmd=");
  quoted(get(o, offsetof(Record, flags), 4) & 0x800000 ? kdx : "");
  end_line();
}

void report_modules()
{
  std::uint64_t const mbi = get(kip.b, offsetof(Kip, user_pointer), 8);
  auto const *info = reinterpret_cast<const zqutil_zqmod_info *>(mbi);
  text("MBI addr=");
  hex(mbi);
  text(" count=");
  dec(info->mods_count);
  text(" mods_addr=");
  hex(info->mods_addr);
  end_line();

  auto const *mods = reinterpret_cast<const zqutil_zqmod *>(info->mods_addr);
  for (unsigned i = 0; i < info->mods_count; ++i)
    {
      zqutil_zqmod const &m = mods[i];
      auto const *bytes = reinterpret_cast<const unsigned char *>(m.start);
      bool pad_zero = true;
      for (std::uint64_t a = m.end; a & 0xfff; ++a)
        pad_zero = pad_zero && *reinterpret_cast<const unsigned char *>(a) == 0;
      text("MOD ");
      dec(i);
      text(" kind=");
      dec(m.flags);
      text(" start=");
      hex(m.start);
      text(" end=");
      hex(m.end);
      text(" size=");
      dec(m.end - m.start);
      text(" cksum=");
      dec(cksum(bytes, m.end - m.start));
      text(" head=");
      hex(m.end - m.start >= 4 ? get(bytes, 0, 4) : 0);
      text(pad_zero ? " pad=ok" : " pad=bad");
      text(" cmdline=");
      quoted(reinterpret_cast<const char *>(m.cmdline));
      end_line();
    }
}

// Free RAM as the descriptors say: in a RAM descriptor and in no other.
bool reserved(std::uint64_t a)
{
  for (std::size_t at = md_offset; at < descriptors_end(); at += 16)
    {
      std::uint64_t const first = get(kip.b, at, 8);
      if ((first & 0xf) != 1 && a >= (first & ~0x3ffull) && a <= get(kip.b, at + 8, 8))
        return true;
    }
  return false;
}

void report_probes()
{
  constexpr unsigned per_line = 8;
  unsigned on_line = 0;
  for (std::size_t at = md_offset; at < descriptors_end(); at += 16)
    {
      std::uint64_t const first = get(kip.b, at, 8);
      if ((first & 0xf) != 1)
        continue;
      for (std::uint64_t a = (first & ~0x3ffull) + 0x8000; a <= get(kip.b, at + 8, 8);
           a += 16ull << 20)
        if (!reserved(a))
          {
            text(on_line ? " " : "PROBE ");
            hex(a);
            text("=");
            hex(*reinterpret_cast<const volatile unsigned char *>(a));
            if (++on_line == per_line)
              {
                end_line();
                on_line = 0;
              }
          }
    }
  if (on_line)
    end_line();
}

void report_sentinels()
{
  std::size_t const md_end = descriptors_end();
  // The placeholder's characters after its prefix: the value may go there.
  Span placeholder{0, 0};
  for (const char *s = version_strings; *s; s += length(s) + 1)
    if (starts_with(s, placeholder_prefix))
      {
        std::size_t const at = 16 * strings_position + (s - version_strings);
        placeholder = {at + sizeof placeholder_prefix - 1, at + length(s)};
      }

  check_sentinels("kip", kip.b, kip_pristine.b, sizeof kip.b, [&](std::size_t i) {
    for (std::uint16_t w : cpu_words)
      if (inside(i, {w, w + 8u}))
        return true;
    return inside(i, {offsetof(Kip, root_pager_entry), offsetof(Kip, root_pager_entry) + 8})
           || inside(i, {offsetof(Kip, root_task_entry), offsetof(Kip, root_task_entry) + 8})
           || inside(i, {offsetof(Kip, user_pointer), offsetof(Kip, user_pointer) + 8})
           || inside(i, {offsetof(Kip, platform_name), offsetof(Kip, platform_name) + 16})
           || inside(i, placeholder) || inside(i, {md_offset, md_end});
  });

  std::uint32_t const flags
    = static_cast<std::uint32_t>(get(options.b, offsetof(Record, flags), 4));
  check_sentinels("options", options.b, options_pristine.b, sizeof options.b, [&](std::size_t i) {
    if (inside(i, {offsetof(Record, flags), offsetof(Record, flags) + 4}))
      return (flags & own_flag) != 0; // bits are only ever added
    return inside(i, {offsetof(Record, serial),
                      offsetof(Record, kdx_cmd)}) // template and release address
           || (inside(i, {offsetof(Record, kmemsize), offsetof(Record, kmemsize) + 4})
               && (flags & 0x20000))
           || (inside(i, {offsetof(Record, kdx_cmd), offsetof(Record, tbuf_entries)})
               && (flags & 0x800000))
           || (inside(i, {offsetof(Record, tbuf_entries), offsetof(Record, out_buf)})
               && (flags & 0x40000))
           || (inside(i, {offsetof(Record, out_buf), offsetof(Record, node)}) && (flags & 0x80000));
  });
}

}

extern "C" [[noreturn]] void kernel_main()
{
  // The port the bootstrapper handed over: reporting there proves the
  // description (a wrong one shows no report, and no reset either).
  use_port(get(options.b, offsetof(Record, serial.base), 8),
           options.b[offsetof(Record, serial.reg_shift)]);
  end_line();
  text("TK el=");
  dec(current_el());
  end_line();
  report_kip();
  report_options();
  report_modules();
  report_probes();
  report_sentinels();
  text("TK done");
  end_line();
  reset_board();
}
