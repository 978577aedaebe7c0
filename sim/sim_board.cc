// The simulated board: device models behind the real board classes.
#include "sim/sim_board.h"

#include <algorithm>
#include <csetjmp>
#include <csignal>
#include <cstring>
#include "console/console.h"
#include "console/stdio.h"
#include "sim/devices.h"
#include "efi/efi.h"
#include "efi/efi_memory_map.h"
#include "memory/firmware_memory.h"
#include "formats/le.h"
#include "formats/module_image.h"
#include "modules/image.h"
#include "options/options.h"
#include "hostlib/pe_image.h"
#include "memory/phys.h"
#include "platform/platform.h"
#include "platform/rpi.h"
#include "platform/rpi5.h"
#include "memory/region.h"
#include "boot/start.h"
#include "uart/mmio_register_block.h"
#include "hostlib/hex.h"

namespace {

std::uint64_t midr_of(Board_model model)
{
  switch (model)
    {
    case Board_model::Rpi3: return 0x410fd034; // Cortex-A53
    case Board_model::Rpi4: return 0x410fd083; // Cortex-A72
    case Board_model::Rpi5: return 0x414fd0b1; // Cortex-A76
    }
  return 0;
}

std::uint64_t periph_base_of(Board_model model)
{
  return model == Board_model::Rpi4 ? 0xfe000000 : 0x3f000000;
}

constexpr std::uint64_t gib = 1ull << 30;

// The RAM the firmware knows; see Sim_board::firmware_ram.
std::vector<Ram_range> firmware_ram_of(Sim_board_config const &c)
{
  if (c.model != Board_model::Rpi5)
    return {{c.vc_ram_base, std::uint64_t{c.vc_ram_base} + c.vc_ram_size}};
  std::vector<Ram_range> ram = tree_ram(c.dtb);
  if (ram.empty())
    ram.push_back({0, gib});
  return ram;
}

// What the board has from address 0, and at least what the firmware
// reports, within the physical address space.
std::uint64_t board_ram_size(Sim_board_config const &c)
{
  std::uint64_t size
    = c.model == Board_model::Rpi5 ? gib : std::uint64_t{board_memory_mb(c.revision)} << 20;
  for (Ram_range const &r : firmware_ram_of(c))
    size = std::max(size, r.end);
  return std::min(std::max(size, gib), Sim_memory::window_span);
}

// The board whose devices answer now; register blocks reach it through here.
Sim_board::Impl *active_board = nullptr;

}

struct Sim_board::Impl
{
  struct Mapping
  {
    std::uint64_t base;
    std::uint64_t size;
    Device *device;
  };

  Impl(Sim_board_config c, Sim_memory &ram)
  : config(std::move(c)), memory(ram), firmware_ram(firmware_ram_of(config)),
    line(config.keys, config.idle_key), mini_uart(line), pl011(line),
    mailbox({config.revision, config.vc_ram_base, config.vc_ram_size}, cpu), rpi5(*this)
  {
    // The Pi 5's firmware leaves its tree right below its own area, U-Boot
    // on the Pi 3/4 at its fixed place when that lies below its area.
    if (!config.firmware)
      config.firmware = simulated_default_firmware(config.model);
    Ram_range const &bank = firmware_ram.front();
    area_start = loader_top = firmware_area_start(*config.firmware, config.model, bank);
    bool const fixed_place_fits
      = pi34_tree_address >= bank.start && pi34_tree_address + config.dtb.size() <= loader_top;
    if (!config.dtb.empty() && !config.dtb_address)
      {
        if (config.model != Board_model::Rpi5 && fixed_place_fits)
          config.dtb_address = pi34_tree_address;
        else
          {
            config.dtb_address = (loader_top - config.dtb.size()) & ~(page_size - 1);
            loader_top = config.dtb_address;
          }
      }
    if (config.model != Board_model::Rpi5 && !config.dtb.empty())
      {
        tree_table.VendorGuid = EFI_DTB_TABLE_GUID;
        system_table.NumberOfTableEntries = 1;
        system_table.ConfigurationTable = &tree_table;
      }
    cpu.set_midr(midr_of(config.model));
    cpu.set_el(config.current_el);
    if (config.model == Board_model::Rpi5)
      map(0x107d001000, 0x1000, pl011);
    else
      {
        std::uint64_t periph = periph_base_of(config.model);
        map(periph + 0xb880, 0x40, mailbox);
        map(periph + 0x100000, 0x1000, power);
        map(periph + 0x215040, 0x20, mini_uart);
      }
  }

  void map(std::uint64_t base, std::uint64_t size, Device &device)
  {
    devices.push_back({base, size, &device});
  }

  Mapping const &device_at(std::uint64_t address) const
  {
    for (Mapping const &m : devices)
      if (address >= m.base && address - m.base < m.size)
        return m;
    throw No_device{address};
  }

  std::uint32_t bus_read(std::uint64_t address)
  {
    Mapping const &m = device_at(address);
    return m.device->read(address - m.base);
  }

  void bus_write(std::uint64_t address, std::uint32_t value)
  {
    Mapping const &m = device_at(address);
    m.device->write(address - m.base, value);
  }

  // Register blocks forward to whichever board is active, so a block a
  // board class keeps from an earlier run never reaches freed models.
  class Register_block : public Mmio_register_block
  {
  public:
    using Mmio_register_block::Mmio_register_block;
    std::uint8_t read8(unsigned reg) override
    {
      return static_cast<std::uint8_t>(board().bus_read(at(reg)));
    }
    std::uint32_t read32(unsigned reg) override { return board().bus_read(at(reg)); }
    void write8(unsigned reg, std::uint8_t v) override { board().bus_write(at(reg), v); }
    void write32(unsigned reg, std::uint32_t v) override { board().bus_write(at(reg), v); }

  private:
    std::uint64_t at(unsigned reg) const { return base() + (std::uint64_t{reg} << shift()); }
    static Impl &board()
    {
      if (!active_board)
        throw No_device{0};
      return *active_board;
    }
  };

  static Mmio_register_block *register_block(std::uint64_t base, std::uint8_t shift)
  {
    static std::deque<Register_block> blocks;
    for (Register_block &b : blocks)
      if (b.base() == base && b.shift() == shift)
        return &b;
    return &blocks.emplace_back(base, shift);
  }

  class Rpi : public Platform_rpi
  {
  public:
    Mmio_register_block *device_registers(std::uint64_t base, std::uint8_t shift) override
    {
      return register_block(base, shift);
    }
  };

  class Rpi5 : public Platform_rpi5
  {
  public:
    explicit Rpi5(Impl &board) : _board(board) {}
    Mmio_register_block *device_registers(std::uint64_t base, std::uint8_t shift) override
    {
      return register_block(base, shift);
    }

    // The tree the firmware handed over, where it left it.
    std::uint64_t fdt_address() override
    {
      Sim_board_config const &c = _board.config;
      if (c.dtb.empty())
        return 0;
      _board.memory.write(c.dtb_address, c.dtb.data(), c.dtb.size());
      return c.dtb_address;
    }

  private:
    Impl &_board;
  };

  Sim_board_config config;
  std::unique_ptr<Sim_memory> own_memory;
  Sim_memory &memory;
  std::vector<Ram_range> firmware_ram;
  std::uint64_t area_start; // the firmware's own area, up to the bank's end
  std::uint64_t loader_top; // the firmware's loader takes pages below
  // The Pi 3/4 firmware's configuration table, holding its tree.
  EFI_SYSTEM_TABLE system_table = {};
  EFI_CONFIGURATION_TABLE tree_table = {};
  // The UEFI memory map, once the image is loaded.
  std::vector<Firmware_map_entry> map_entries;
  std::vector<EFI_MEMORY_DESCRIPTOR> map_descriptors;
  Efi_memory_map firmware_map;
  Ram_range image = {0, 0};
  Sim_cpu cpu;
  Serial_line line;
  Mini_uart mini_uart;
  Pl011 pl011;
  Mailbox mailbox;
  Power_management power;
  std::vector<Mapping> devices;
  Rpi rpi;
  Rpi5 rpi5;
  Platform *const list[platform_count] = {&rpi5, &rpi};
  std::uint64_t kernel_entry = 0;
  std::uint64_t touched = 0;
};

namespace {

// What a fresh board finds: nothing selected, nothing printed, no device.
void reset_boot_state()
{
  plat = nullptr;
  mod_header = nullptr;
  mod_info = Module_info{};
  set_console_device(nullptr);
  Stdio::reset();
  options_template = Options_template{};
  Image::set(0, 0, nullptr, 0);
}

// A touch of the simulated memory's window outside its RAM faults; while a
// run is on, the fault ends the run instead of the process. Any other fault
// goes on to the handler that was there before (a host bug stays a crash).
// The jump leaves the boot's frames without unwinding them, which the boot,
// freestanding code without heap, does not notice; a board that ended so is
// not booted again, a new one starts from fresh state.
struct Fault_trap
{
  static inline Fault_trap *active = nullptr;

  explicit Fault_trap(Sim_memory const &memory) : memory(memory)
  {
    struct sigaction action = {};
    action.sa_sigaction = on_fault;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    sigaction(SIGSEGV, &action, &previous_segv);
    sigaction(SIGBUS, &action, &previous_bus);
    active = this;
  }

  ~Fault_trap()
  {
    active = nullptr;
    sigaction(SIGSEGV, &previous_segv, nullptr);
    sigaction(SIGBUS, &previous_bus, nullptr);
  }

  static void on_fault(int signal, siginfo_t *info, void *)
  {
    Fault_trap *t = active;
    std::optional<std::uint64_t> at = t ? t->memory.address_of(info->si_addr) : std::nullopt;
    if (at)
      {
        t->address = *at;
        siglongjmp(t->jump, 1);
      }
    // Returning retries the access under the previous handler.
    if (t)
      sigaction(signal, signal == SIGSEGV ? &t->previous_segv : &t->previous_bus, nullptr);
    else
      std::signal(signal, SIG_DFL);
  }

  Sim_memory const &memory;
  sigjmp_buf jump;
  std::uint64_t address = 0;
  struct sigaction previous_segv = {}, previous_bus = {};
};

}

Sim_board_config default_board_config(Board_model model)
{
  Sim_board_config c;
  c.model = model;
  if (model == Board_model::Rpi4)
    {
      c.revision = 0xc03114;
      c.vc_ram_size = 0x3b400000;
    }
  return c;
}

Sim_board::Sim_board(Sim_board_config config)
{
  auto ram
    = std::make_unique<Sim_memory>(config.ram_size ? config.ram_size : board_ram_size(config));
  _impl = std::make_unique<Impl>(std::move(config), *ram);
  _impl->own_memory = std::move(ram);
  reset_boot_state();
  active_board = _impl.get();
}

Sim_board::Sim_board(Sim_board_config config, Sim_memory &ram)
: _impl(std::make_unique<Impl>(std::move(config), ram))
{
  ram.clear();
  ram.install();
  reset_boot_state();
  active_board = _impl.get();
}

Sim_board::~Sim_board()
{
  reset_boot_state();
  if (active_board == _impl.get())
    active_board = nullptr;
}

void Sim_board::load(Bytes_view file, Byte_source const *source)
{
  Pe_image pe = read_pe(file); // every section inside SizeOfImage

  // The loader takes whole pages; an image given its place must lie in the
  // RAM the firmware knows.
  std::uint64_t const pages = round_up_to_page(pe.size_of_image);
  std::uint64_t base = _impl->config.image_address;
  Ram_range const &bank = _impl->firmware_ram.front();
  if (!base)
    {
      std::uint64_t top = _impl->loader_top;
      std::uint64_t file_pages = file_pages_below(*_impl->config.firmware, file.size());
      top = top < bank.start + file_pages ? bank.start : top - file_pages;
      if (top < bank.start || top - bank.start < pages)
        throw Host_error{"the firmware finds no room for the image's " + hex(pages)
                         + " bytes below " + hex(top)};
      base = top - pages;
    }
  else if (std::none_of(_impl->firmware_ram.begin(), _impl->firmware_ram.end(),
                        [&](Ram_range const &r) {
                          return base >= r.start && r.end - base >= pe.size_of_image;
                        }))
    throw Host_error{"the image's " + hex(pe.size_of_image) + " bytes at " + hex(base)
                     + " do not lie in the board's RAM"};
  Sim_memory &mem = _impl->memory;
  if (!mem.holds(base, pe.size_of_image))
    throw Host_error{"the image does not fit into the simulated RAM"};

  // The headers, then every section at its address; what the file does not
  // hold of a section is zero.
  std::uint64_t headers = std::min<std::uint64_t>(pe.file.size(), pe.size_of_image);
  for (Pe_section const &s : pe.sections)
    headers = std::min<std::uint64_t>(headers, s.raw_offset);
  if (!mem.holds(base, headers))
    throw Host_error{"the image's headers do not fit into the simulated RAM"};
  mem.write(base, pe.file.data(), headers);
  for (Pe_section const &s : pe.sections)
    {
      std::uint64_t from_file = std::min<std::uint64_t>(s.raw_size, s.mapped_size());
      std::uint64_t to = base + s.virtual_address;
      // A section on page boundaries in the file and in the RAM is mapped
      // from the file, whole pages of it: the simulated RAM then holds only
      // what the boot reads or writes of it, never the whole module area.
      int const fd = source ? source->descriptor() : -1;
      std::uint64_t const mapped = fd >= 0 && s.raw_offset % page_size == 0 && to % page_size == 0
                                     ? from_file / page_size * page_size
                                     : 0;
      if (mapped)
        mem.map_file(to, fd, s.raw_offset, mapped);
      to += mapped;
      for_each_piece(Bytes_view(pe.file.data() + s.raw_offset + mapped, from_file - mapped), source,
                     [&](Bytes_view piece) {
                       mem.write(to, piece.data(), piece.size());
                       to += piece.size();
                     });
      std::memset(mem.at(base + s.virtual_address + from_file), 0, s.mapped_size() - from_file);
    }
  _impl->image = {base, base + pe.size_of_image};
  set_memory_map();

  // The record as the builder left it, and the part of the section holding
  // the module area that the loader copied, read as the boot reads them.
  std::uint64_t record = base + *pe.rva(find_info_record(pe));
  Image_info const info = Image_info::read(mem.at<Image_info_record>(record)->bytes).relocated(0);
  std::uint64_t const loaded = pe.headers.loaded_end(info.attribute_block);
  Image::set(base, base + info.end_of_bootstrapper, mem.at<Image_info_record>(record),
             base + pe.size_of_image, loaded ? base + loaded : base);
}

void Sim_board::set_memory_map()
{
  Impl &b = *_impl;
  b.map_entries = firmware_memory_map(b.config.model, b.firmware_ram.front(), b.area_start, b.image,
                                      tree_range());
  b.map_descriptors.clear();
  for (Firmware_map_entry const &e : b.map_entries)
    {
      EFI_MEMORY_DESCRIPTOR d{};
      d.Type = e.type;
      d.PhysicalStart = e.range.start;
      d.NumberOfPages = (e.range.end - e.range.start) / page_size;
      b.map_descriptors.push_back(d);
    }
  // The boot runs on the firmware's stack, in its area.
  b.firmware_map.set(b.map_descriptors.data(),
                     b.map_descriptors.size() * sizeof(EFI_MEMORY_DESCRIPTOR),
                     sizeof(EFI_MEMORY_DESCRIPTOR), b.area_start);
}

Sim_board::Outcome Sim_board::boot()
{
  return run([this] { start_boot(platforms(), platform_count); });
}

Sim_board::Outcome Sim_board::run(std::function<void()> const &body)
{
  // No firmware console here: until the board's init, output is lost.
  set_console_device(nullptr);
  // The firmware's services for the length of the run.
  Impl &b = *_impl;
  struct Firmware_services
  {
    Firmware_services(Impl &b)
    {
      if (!b.map_entries.empty())
        set_firmware_memory(&b.firmware_map);
      if (b.system_table.NumberOfTableEntries)
        {
          b.memory.write(b.config.dtb_address, b.config.dtb.data(), b.config.dtb.size());
          b.tree_table.VendorTable = b.memory.at(b.config.dtb_address);
          previous_table = efi_environment.system_table;
          efi_environment.system_table = &b.system_table;
        }
    }
    ~Firmware_services()
    {
      set_firmware_memory(nullptr);
      if (previous_table)
        efi_environment.system_table = *previous_table;
    }
    std::optional<EFI_SYSTEM_TABLE *> previous_table;
  } services(b);
  Fault_trap trap(_impl->memory);
  if (sigsetjmp(trap.jump, 1))
    {
      _impl->touched = trap.address;
      return Outcome::No_device;
    }
  try
    {
      body();
      return Outcome::Returned;
    }
  catch (Kernel_entered const &k)
    {
      _impl->kernel_entry = k.entry;
      return Outcome::Kernel_entered;
    }
  catch (Board_reset const &)
    {
      return Outcome::Reset;
    }
  catch (Halted const &)
    {
      return Outcome::Halted;
    }
  catch (No_device const &d)
    {
      _impl->touched = d.address;
      return Outcome::No_device;
    }
}

Platform *const *Sim_board::platforms() const { return _impl->list; }

std::string const &Sim_board::serial() const { return _impl->line.text; }

std::string Sim_board::serial_lines() const
{
  std::string const &t = _impl->line.text;
  std::string s;
  for (std::size_t i = 0; i < t.size(); ++i)
    if (!(t[i] == '\r' && i + 1 < t.size() && t[i + 1] == '\n'))
      s += t[i];
  return s;
}

std::uint64_t Sim_board::kernel_entry() const { return _impl->kernel_entry; }
std::uint64_t Sim_board::touched_address() const { return _impl->touched; }
Sim_memory &Sim_board::memory() { return _impl->memory; }
std::vector<Ram_range> const &Sim_board::firmware_ram() const { return _impl->firmware_ram; }

Firmware Sim_board::firmware() const { return *_impl->config.firmware; }
Ram_range Sim_board::image_range() const { return _impl->image; }

Ram_range Sim_board::tree_range() const
{
  Sim_board_config const &c = _impl->config;
  return {c.dtb_address, c.dtb_address + c.dtb.size()};
}
Sim_cpu &Sim_board::cpu() { return _impl->cpu; }
std::vector<Firmware_map_entry> const &Sim_board::firmware_map() const
{
  return _impl->map_entries;
}
