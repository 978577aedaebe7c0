// The simulated board: device models behind the real board classes.
#include "sim_board.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <stdexcept>
#include "console/console.h"
#include "console/stdio.h"
#include "formats/le.h"
#include "formats/module_image.h"
#include "image.h"
#include "options.h"
#include "pe.h"
#include "phys.h"
#include "platform/platform.h"
#include "platform/rpi.h"
#include "platform/rpi5.h"
#include "start.h"
#include "uart/mmio_register_block.h"

namespace {

constexpr std::uint64_t psci_system_reset_id = 0x84000009;

std::uint64_t midr_of(Board_model model)
{
  switch (model)
  {
  case Board_model::Rpi3: return 0x410fd034;   // Cortex-A53
  case Board_model::Rpi4: return 0x410fd083;   // Cortex-A72
  case Board_model::Rpi5: return 0x414fd0b1;   // Cortex-A76
  }
  return 0;
}

std::uint64_t periph_base_of(Board_model model)
{
  return model == Board_model::Rpi4 ? 0xfe000000 : 0x3f000000;
}

// One device model on the board's bus; offsets are bytes from its base.
class Device
{
public:
  virtual ~Device() = default;
  virtual std::uint32_t read(std::uint64_t offset) = 0;
  virtual void write(std::uint64_t offset, std::uint32_t value) = 0;
};

// The serial line at the far end of the board's UART.
class Serial_line
{
public:
  Serial_line(std::deque<int> keys, int idle_key) : _keys(std::move(keys)), _idle_key(idle_key) {}

  void send(std::uint8_t byte)
  {
    text.push_back(static_cast<char>(byte));
    _spoken = true;
  }

  bool key_waiting() const { return _spoken && (!_keys.empty() || _idle_key >= 0); }

  std::uint8_t take_key()
  {
    if (!key_waiting())
      return 0;
    if (_keys.empty())
      return static_cast<std::uint8_t>(_idle_key);
    int k = _keys.front();
    _keys.pop_front();
    return static_cast<std::uint8_t>(k);
  }

  std::string text;

private:
  std::deque<int> _keys;
  int _idle_key;
  bool _spoken = false;
};

// The auxiliary mini UART in its 16550-compatible view: byte registers at a
// stride of four. The transmitter is never busy.
class Mini_uart : public Device
{
public:
  explicit Mini_uart(Serial_line &line) : _line(line) {}

  std::uint32_t read(std::uint64_t offset) override
  {
    switch (offset >> 2)
    {
    case 0: return dlab() ? _dll : _line.take_key();
    case 1: return dlab() ? _dlm : _ier;
    case 2: return 0xc1;                             // IIR: FIFOs on, nothing pending
    case 3: return _lcr;
    case 4: return _mcr;
    case 5: return 0x60 | (_line.key_waiting() ? 1 : 0);   // THRE, TEMT, data ready
    case 6: return 0;                                // MSR
    default: return _scratch;
    }
  }

  void write(std::uint64_t offset, std::uint32_t value) override
  {
    std::uint8_t v = static_cast<std::uint8_t>(value);
    switch (offset >> 2)
    {
    case 0:
      if (dlab())
        _dll = v;
      else
        _line.send(v);
      break;
    case 1: (dlab() ? _dlm : _ier) = v; break;
    case 2: _fcr = v; break;
    case 3: _lcr = v; break;
    case 4: _mcr = v; break;
    case 7: _scratch = v; break;
    default: break;                                  // LSR and MSR are read only
    }
  }

private:
  bool dlab() const { return _lcr & 0x80; }

  Serial_line &_line;
  std::uint8_t _dll = 0, _dlm = 0, _ier = 0, _fcr = 0, _lcr = 0, _mcr = 0, _scratch = 0;
};

// The PL011: 32-bit registers; never busy, transmit FIFO never full.
class Pl011 : public Device
{
public:
  explicit Pl011(Serial_line &line) : _line(line) {}

  std::uint32_t read(std::uint64_t offset) override
  {
    if (offset == dr)
      return _line.take_key();
    if (offset == fr)
      return txfe | (_line.key_waiting() ? 0 : rxfe);
    return _regs[offset];
  }

  void write(std::uint64_t offset, std::uint32_t value) override
  {
    if (offset == dr)
      _line.send(static_cast<std::uint8_t>(value));
    else
      _regs[offset] = value;
  }

private:
  static constexpr std::uint64_t dr = 0x00, fr = 0x18;
  static constexpr std::uint32_t rxfe = 1u << 4, txfe = 1u << 7;

  Serial_line &_line;
  std::map<std::uint64_t, std::uint32_t> _regs;
};

// The VideoCore mailbox: a property request on channel 8 is answered at once,
// and the written value comes back on the read register, as the firmware does.
class Mailbox : public Device
{
public:
  Mailbox(Sim_board_config const &config, Fake_cpu const &cpu) : _config(config), _cpu(cpu) {}

  std::uint32_t read(std::uint64_t offset) override
  {
    if (offset == status)
      return _answers.empty() ? empty : 0;
    if (offset == read_reg && !_answers.empty())
    {
      std::uint32_t a = _answers.front();
      _answers.pop_front();
      return a;
    }
    return 0;
  }

  void write(std::uint64_t offset, std::uint32_t value) override
  {
    if (offset != write_reg)
      return;
    if ((value & 0xf) == property_channel)
      answer(*locate(value & ~0xfu));
    _answers.push_back(value);
  }

private:
  static constexpr std::uint64_t read_reg = 0x00, status = 0x18, write_reg = 0x20;
  static constexpr std::uint32_t empty = 1u << 30, property_channel = 8;
  static constexpr std::uint32_t success = 0x80000000, failure = 0x80000001;

  void answer(Vc_message &m)
  {
    switch (m.tag)
    {
    case 0x00010005:
      m.value[0] = _config.vc_ram_base;
      m.value[1] = _config.vc_ram_size;
      break;
    case 0x00010002:
      m.value[0] = _config.revision;
      break;
    default:
      m.code = failure;
      return;
    }
    m.req_resp = success | 8;
    m.code = success;
  }

  // The request carries only the low 32 bits of the message's physical
  // address, and on the host the message lies on the process's own stack,
  // outside the simulated RAM. The board cleans the message's cache line
  // right before it writes the request, so that line names the message; the
  // low bits must agree.
  Vc_message *locate(std::uint32_t address)
  {
    std::uint64_t const cleaned = _cpu.last_cleaned;
    if (static_cast<std::uint32_t>(cleaned - Phys::window_base) != address)
      throw std::logic_error("mailbox request for a message whose cache line was not cleaned");
    return reinterpret_cast<Vc_message *>(cleaned);
  }

  Sim_board_config const &_config;
  Fake_cpu const &_cpu;
  std::deque<std::uint32_t> _answers;
};

// The power-management block: the watchdog's full reset resets the board.
class Power_management : public Device
{
public:
  std::uint32_t read(std::uint64_t offset) override { return _regs[offset]; }

  void write(std::uint64_t offset, std::uint32_t value) override
  {
    // The block takes a write only with its password in bits 31:24.
    if ((value & 0xff000000) != password)
      return;
    _regs[offset] = value & 0x00ffffff;
    bool watchdog_armed = _regs[wdog] & 0xfffff;
    if (offset == rstc && (value & wrcfg) == full_reset && watchdog_armed)
      throw Board_reset{};
  }

private:
  static constexpr std::uint64_t rstc = 0x1c, wdog = 0x24;
  static constexpr std::uint32_t password = 0x5a000000, wrcfg = 0x30, full_reset = 0x20;

  std::map<std::uint64_t, std::uint32_t> _regs;
};

class Sim_cpu : public Fake_cpu
{
public:
  void smc(std::uint64_t function_id) override
  {
    Fake_cpu::smc(function_id);
    if (function_id == psci_system_reset_id)
      throw Board_reset{};
  }

  // A test that sets on_call decides what entering the kernel does.
  void call(std::uint64_t entry) override
  {
    bool modelled = static_cast<bool>(on_call);
    Fake_cpu::call(entry);
    if (!modelled)
      throw Kernel_entered{entry};
  }
};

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

  explicit Impl(Sim_board_config c)
  : config(std::move(c)), line(config.keys, config.idle_key), mini_uart(line), pl011(line),
    mailbox(config, cpu), rpi5(*this)
  {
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
    { return static_cast<std::uint8_t>(board().bus_read(at(reg))); }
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
    { return register_block(base, shift); }
  };

  class Rpi5 : public Platform_rpi5
  {
  public:
    explicit Rpi5(Impl &board) : _board(board) {}
    Mmio_register_block *device_registers(std::uint64_t base, std::uint8_t shift) override
    { return register_block(base, shift); }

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
  Sim_memory memory;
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
};

namespace {

// What a fresh board finds: nothing selected, nothing printed, no device.
void reset_boot_state()
{
  plat = nullptr;
  mod_header = nullptr;
  set_console_device(nullptr);
  Stdio::reset();
  options_template = Options_template{};
  Image::set(0, 0, nullptr);
}

}

Sim_board::Sim_board(Sim_board_config config) : _impl(std::make_unique<Impl>(std::move(config)))
{
  reset_boot_state();
  active_board = _impl.get();
}

Sim_board::~Sim_board()
{
  reset_boot_state();
  if (active_board == _impl.get())
    active_board = nullptr;
}

void Sim_board::load_image(std::vector<std::uint8_t> const &pe_file)
{
  Pe_image pe = read_pe(pe_file);
  std::uint64_t base = _impl->config.image_address;
  Sim_memory &mem = _impl->memory;
  if (base + pe.size_of_image > mem.size())
    throw Pack_error{"the image does not fit into the simulated RAM"};

  // The headers, then every section at its address; what the file does not
  // hold of a section is zero.
  std::uint64_t headers = pe.file.size();
  for (Pe_section const &s : pe.sections)
    headers = std::min<std::uint64_t>(headers, s.raw_offset);
  mem.write(base, pe.file.data(), headers);
  for (Pe_section const &s : pe.sections)
  {
    std::uint64_t from_file = std::min<std::uint64_t>(s.raw_size, s.mapped_size());
    mem.write(base + s.virtual_address, pe.file.data() + s.raw_offset, from_file);
    std::memset(mem.at(base + s.virtual_address + from_file), 0, s.mapped_size() - from_file);
  }

  std::uint64_t record = base + *pe.rva(find_info_record(pe));
  std::uint64_t end = Le::load<std::uint64_t>(mem.at(record + Image_info_record::end_of_bootstrapper));
  Image::set(base, base + end, mem.at<Image_info_record>(record));
}

Sim_board::Outcome Sim_board::boot()
{
  return run([this] { start_boot(platforms(), platform_count); });
}

Sim_board::Outcome Sim_board::run(std::function<void()> const &body)
{
  // No firmware console here: until the board's init, output is lost.
  set_console_device(nullptr);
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
Sim_memory &Sim_board::memory() { return _impl->memory; }
Fake_cpu &Sim_board::cpu() { return _impl->cpu; }
