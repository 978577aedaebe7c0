#pragma once
// zqimage's predictions for one board (check --board/--model, sdcard): the
// packed image booted in the simulator under the board's firmware, as that
// firmware would hand over its device tree and report its RAM
// (sim/board_setup.h).

#include <string>
#include <vector>
#include "sim/board_setup.h"
#include "hostlib/image_reader.h"

// Each finding begins with the board ("on the rpi4: ...", "on the 5-b with
// 16G: ..."); empty when the board boots the image into its kernel. Notes
// on what a board alone stands for go to `notes` when it is given. Throws a
// Host_error of status Usage for a request the catalogue cannot serve.
std::vector<std::string> check_on_board(Packed_image const &image, Board_request const &request,
                                        std::vector<std::string> *notes = nullptr);
