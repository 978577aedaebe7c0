#pragma once
// A simulated board for host runs of the whole boot: real physical RAM at the
// board's addresses (Sim_memory), a fake processor with the board's
// identification, the real board class with models of its devices (mailbox,
// watchdog, mini UART or PL011), and a packed image loaded the way the
// firmware loads it. What the board's serial port shows is kept.

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>
#include "fake_cpu.h"
#include "sim_memory.h"

enum class Board_model { Rpi3, Rpi4, Rpi5 };

struct Sim_board_config
{
  Board_model model = Board_model::Rpi3;
  std::uint32_t revision = 0xa02082;       // the mailbox's board revision answer
  std::uint32_t vc_ram_base = 0;           // the mailbox's ARM memory answer
  std::uint32_t vc_ram_size = 0x3c000000;
  std::vector<std::uint8_t> dtb;           // Pi 5: tree handed over at start; empty: none
  std::uint64_t dtb_address = 0x2eff0000;  // where the firmware left that tree
  std::uint64_t image_address = 0x3ab25000;// where the firmware loads the image
  std::deque<int> keys;                    // keys arriving on the serial input
  unsigned current_el = 2;
};

class Sim_board
{
public:
  enum class Outcome { Kernel_entered, Reset, Halted };

  explicit Sim_board(Sim_board_config config);
  ~Sim_board();

  // Places a packed PE image's sections at their addresses above image_address.
  void load_image(std::vector<std::uint8_t> const &pe_file);
  // Probe, board init, module information, boot driver, until the kernel is
  // entered, the board resets or the processor halts.
  Outcome boot();

  std::string const &serial() const;   // bytes the serial port sent, CR LF kept
  std::string serial_lines() const;    // the same with CR LF as "\n"
  std::uint64_t kernel_entry() const;  // valid after Outcome::Kernel_entered
  Sim_memory &memory();
  Fake_cpu &cpu();

private:
  struct Impl;
  std::unique_ptr<Impl> _impl;
};
