#pragma once
// zqsim --svg FILE: a picture of the memory at hand-over. Four columns over
// one address axis (low addresses at the bottom): every RAM bank the
// hand-over gives the kernel, the info page's memory descriptors by type
// (the kernel's and the root pager's segments named as theirs), the module
// list's records by kind (kernel, root pager, root task, modules, the tree)
// with the module list itself, and the firmware's memory (what its map keeps
// in use, the image it loaded, the tree it hands over); a legend gives every
// descriptor type. Heights grow with the logarithm of a stretch's size, so
// that pages and GiB stay readable side by side on every board.

#include <optional>
#include <string>
#include "sim/handover.h"
#include "sim/sim_board.h"

// Without a hand-over (a boot that did not reach the kernel) only the RAM
// the firmware knows and the firmware's column are drawn. Throws Host_error when the file
// cannot be written.
void write_svg_file(std::string const &path, Sim_board const &board,
                    std::optional<Handover> const &handover);
