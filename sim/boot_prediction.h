#pragma once
// What a board will do with a packed image, before any card is written: the
// image booted in the simulator under the board's firmware (Sim_board), and
// every way that boot goes wrong told in one sentence.

#include <string>
#include <vector>
#include "sim/sim_board.h"

// The findings of one boot on the board `config` describes; empty when the
// board hands over to the kernel with nothing in the firmware's way:
// - no room for the image where the firmware loads it;
// - the text the boot stops with (a panic or an assertion; for a region
//   overlap the two regions as well), or the address it touched where the
//   board has neither RAM nor a device;
// - a region the boot left for the kernel (its segments, the root pager's
//   and root task's, a module, the module list) in memory the firmware still
//   uses: its code, stack and page tables are live when the kernel starts.
// - with a mapped top (the end of the RAM U-Boot's page tables map; 0:
//   all), a region the boot wrote above it: the write faults on the board.
std::vector<std::string> predict_boot(Byte_source const &image, Sim_board_config config,
                                      std::uint64_t mapped_top = 0);
// The last of those findings alone, for a board that has booted.
std::vector<std::string> mapped_top_findings(std::uint64_t mapped_top);
