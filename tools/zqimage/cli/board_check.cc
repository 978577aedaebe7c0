// The board's boot in the simulator, for check --board and sdcard.
#include "tools/zqimage/cli/board_check.h"

#include <filesystem>
#include "sim/boot_prediction.h"
#include "sim/firmware.h"
#include "tools/host/host_io.h"
#include "tools/host/sdcard.h"
#include "tools/zqimage/cli/subcommand.h"

namespace {

std::string find_tree(std::string const &board, std::vector<std::string> const &folders)
{
  namespace fs = std::filesystem;
  for (std::string const &folder : folders)
    {
      fs::path const candidate = fs::path(folder) / board_model_tree(board);
      std::error_code error;
      if (fs::is_regular_file(candidate, error))
        return candidate.string();
    }
  return "";
}

}

std::vector<std::string> check_on_board(Packed_image const &image, Board_check const &check)
{
  Board_model model;
  if (!board_model_of(check.board, &model))
    throw Usage_error{"unknown board '" + check.board + "' (rpi3, rpi4 or rpi5)"};
  Sim_board_config config = default_board_config(model);
  if (!check.firmware.empty())
    {
      Firmware firmware;
      if (!firmware_by_name(check.firmware, &firmware))
        throw Usage_error{"unknown firmware '" + check.firmware + "'"};
      if (!firmware_runs_on(firmware, model))
        return {"on the " + check.board + ": " + check.firmware + " does not run on this board"};
      config.firmware = firmware;
    }
  std::string tree
    = check.tree_path.empty() ? find_tree(check.board, check.tree_folders) : check.tree_path;
  std::vector<std::string> findings;
  if (!tree.empty())
    config.dtb = read_tree_file(tree);
  if (tree.empty() && model == Board_model::Rpi5)
    findings.push_back("no " + board_model_tree(check.board)
                       + " to boot with: the board learns its RAM from the tree its firmware "
                         "hands over (--dtb FILE)");
  else
    findings = predict_boot(*image.source, std::move(config));
  for (std::string &f : findings)
    f = "on the " + check.board + ": " + f;
  return findings;
}
