// The board's boot in the simulator, for check --board and sdcard.
#include "tools/zqimage/cli/board_check.h"

#include "sim/boot_prediction.h"
#include "tools/zqimage/cli/subcommand.h"

std::vector<std::string> check_on_board(Packed_image const &image, Board_request const &request,
                                        std::vector<std::string> *notes)
{
  // A catalogue that cannot be read cannot serve the request either.
  Board_catalogue const *catalogue;
  try
    {
      catalogue = &Board_catalogue::installed();
    }
  catch (Host_error const &e)
    {
      throw Host_error{e.message, Host_error::Usage};
    }
  Board_setup setup = board_setup(request, *catalogue);
  if (notes)
    *notes = setup.notes;
  std::string const on = request.model.empty() ? "on the " + setup.model->family->name
                                                : "on the " + setup.model->name;
  std::vector<std::string> findings
    = predict_boot(*image.source, std::move(setup.config), setup.mapped_top);
  for (std::string &f : findings)
    f = on + ": " + f;
  return findings;
}
