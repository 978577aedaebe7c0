#pragma once
// A simulated board for host runs of the whole boot: physical RAM at the
// board's addresses (Sim_memory), the board's processor (Sim_cpu), the real
// board class with models of its devices (mailbox, watchdog, mini UART or
// PL011), and a packed image loaded the way the firmware loads it. What the
// board's serial port shows is kept.
//
// The real board code and the real serial driver run unchanged: only
// device_registers (and on the Pi 5 fdt_address) are answered by the
// simulation, so every byte on the serial line went through the driver's
// register accesses, as on the board.
//
// There is no firmware console in the simulator: until the board's init has
// installed its serial port, output goes to no device and is lost (the
// firmware banner, "Unexpected CPU type", "No platform found, hangup.").
// Of the firmware's services a run has its UEFI memory map (firmware.h:
// what presetting spares and "-reservefw" reserves) and, on the Pi 3/4 with
// a tree, the configuration table that holds it.
//
// One board at a time: the board installs itself as the processor, the
// physical memory window and the device models of the process, and resets
// the boot's global state (selected board, console device, output buffer,
// options template, module header, image place) when it is made and when it
// goes. A run ends where the board would stop: the kernel entered, a reset,
// a halt, or a touch of an address where the board has neither RAM nor a
// device (never a crash of the host process).
//
// Many boots in one process, as a fuzzer runs them, reuse one memory; with
// small RAM the firmware reports as much (the image goes below its top):
//
//   Sim_board_config config;
//   config.vc_ram_size = 64 << 20;          // the mailbox's answer (Pi 3/4)
//   Sim_memory ram(64 << 20);               // once
//   Sim_board board(config, ram);           // per boot: ram cleared
//   board.load_image(bytes, size);          // throws Host_error for a non-image
//   Sim_board::Outcome how = board.boot();

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include "sim/board_events.h"
#include "sim/firmware.h"
#include "hostlib/host_io.h"
#include "sim/sim_cpu.h"
#include "sim/sim_memory.h"

class Platform;

struct Sim_board_config
{
  Board_model model = Board_model::Rpi3;
  // The UEFI firmware whose loading the board follows; empty: the one
  // zqimage sdcard puts on the board's card.
  std::optional<Firmware> firmware;
  std::uint32_t revision = 0xa02082; // the mailbox's board revision answer
  std::uint32_t vc_ram_base = 0;     // the mailbox's ARM memory answer
  std::uint32_t vc_ram_size = 0x3c000000;
  // The tree the firmware hands over (empty: none): the Pi 5 board learns
  // its RAM from it; on the Pi 3/4 it stands in U-Boot's configuration
  // table, where only "-passfdt" looks.
  std::vector<std::uint8_t> dtb;
  // The simulated RAM from address 0; 0: the board's, as much as its
  // revision says (Pi 3/4) or its tree describes (Pi 5), at least 1 GiB, and
  // at least what the firmware reports.
  std::uint64_t ram_size = 0;
  // Where the firmware left the tree and loads the image; 0: where the
  // firmware would (firmware.h).
  std::uint64_t dtb_address = 0;
  std::uint64_t image_address = 0;
  // Keys arriving on the serial input, one byte each, once the board has
  // said something (so the driver's start-up drain finds the line quiet).
  std::deque<int> keys;
  // What the line delivers once the keys have run out, so a prompt never
  // hangs a run. -1: the line stays quiet, and a wait for a key never ends
  // (for tests that prove nothing waits).
  int idle_key = '\r';
  unsigned current_el = 2;
};

// The board as its firmware reports it unless told otherwise: the Pi 3 B
// (revision 0xa02082, 960 MiB in the mailbox), the Pi 4 B with 4 GiB
// (revision 0xc03114; U-Boot answers 948 MiB below 1 GiB), the Pi 5 with the
// RAM of the tree it is given.
Sim_board_config default_board_config(Board_model model);

class Sim_board
{
public:
  // Returned: only run() can end so, when its body comes back.
  enum class Outcome
  {
    Kernel_entered,
    Reset,
    Halted,
    No_device,
    Returned
  };

  // With RAM of its own, config.ram_size bytes.
  explicit Sim_board(Sim_board_config config);
  // On RAM that outlives the board; it is cleared first.
  Sim_board(Sim_board_config config, Sim_memory &ram);
  ~Sim_board();
  Sim_board(Sim_board const &) = delete;
  Sim_board &operator=(Sim_board const &) = delete;

  // Places a packed PE image's headers and sections at their addresses above
  // the load address, straight from the file's bytes, and tells the core
  // where its image and image info record lie. Throws Host_error for a file
  // that is not a bootstrapper image, for a load address where the image
  // does not lie in the RAM the firmware knows, and when the firmware's
  // loader finds no room for it.
  void load_image(std::uint8_t const *file, std::size_t size)
  {
    load(Bytes_view(file, size), nullptr);
  }
  void load_image(std::vector<std::uint8_t> const &file) { load(file, nullptr); }
  // The same from a file in place, whose pages go from the process once
  // copied: the image is resident once, in the RAM.
  void load_image(Byte_source const &file) { load(file.bytes(), &file); }
  // Probe, board init, module information, boot driver, until the kernel is
  // entered, the board resets, the processor halts or the boot touches an
  // address with neither RAM nor a device.
  Outcome boot();
  // Runs a piece of the boot on this board the way boot() runs the whole:
  // no console device at first, the same endings caught.
  Outcome run(std::function<void()> const &body);

  // The board objects in probing order: the Pi 5 board, then the Pi 3/4 board.
  static constexpr unsigned platform_count = 2;
  Platform *const *platforms() const;

  std::string const &serial() const;     // bytes the serial port sent, CR LF kept
  std::string serial_lines() const;      // the same with CR LF as "\n"
  std::uint64_t kernel_entry() const;    // valid after Outcome::Kernel_entered
  std::uint64_t touched_address() const; // valid after Outcome::No_device
  // The RAM the firmware knows: the mailbox's answer (Pi 3/4) or the tree's
  // memory nodes (Pi 5; 1 GiB at 0 when the tree gives none).
  std::vector<Ram_range> const &firmware_ram() const;
  Firmware firmware() const;     // whose loading the board follows
  Ram_range image_range() const; // where load_image put the image
  Ram_range tree_range() const;  // where the tree is handed over
  // The firmware's UEFI memory map, valid after load_image.
  std::vector<Firmware_map_entry> const &firmware_map() const;
  Sim_memory &memory();
  // Entering the kernel ends the run as Outcome::Kernel_entered; a test that
  // sets cpu().on_call decides instead what the kernel does (and may return).
  Sim_cpu &cpu();

  struct Impl;

private:
  void load(Bytes_view file, Byte_source const *source);
  void set_memory_map();
  std::unique_ptr<Impl> _impl;
};
