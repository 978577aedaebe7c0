#pragma once
// zqsim --svg FILE: a picture of the memory at hand-over. Four columns over
// one address axis (low addresses at the bottom): the RAM banks the firmware
// knows, the info page's memory descriptors by type, the module list's
// records by kind (kernel, root pager, root task, modules, the tree) with
// the module list itself, and what the firmware placed (the image, the Pi 5
// tree). Every stretch that holds a region is drawn to scale (at least one
// label high); a long stretch that holds none is cut short and marked as a
// break with its length.

#include <optional>
#include <string>
#include "tools/zqsim/handover.h"
#include "sim/sim_board.h"

// Without a hand-over (a boot that did not reach the kernel) only the RAM
// and the firmware's column are drawn. Throws Pack_error when the file
// cannot be written.
void write_svg_file(std::string const &path, Sim_board const &board,
                    std::optional<Handover> const &handover);
