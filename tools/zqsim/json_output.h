#pragma once
// zqsim --json: the run as one JSON object (docs/zqsim-json.md).

#include <cstdio>
#include <optional>
#include "sim/handover.h"
#include "sim/sim_board.h"

void print_json(std::FILE *out, Sim_board const &board, Board_model model, int exit_status,
                std::optional<Handover> const &handover);
