#pragma once
// Where the bootstrapper's own image lies.
//
// In the image these come from the linker; on the host the simulated board
// says where it put the image it loaded.

#include <cstdint>

struct Image_info_record;

namespace Image {

std::uint64_t start();            // address of the first instruction (image base)
std::uint64_t end();              // just past the bootstrapper's code and data, bss included
std::uint64_t loaded_end();       // just past all the firmware loaded: the module area too
Image_info_record *info_record(); // the record the image builder fills in
// Just past the part of the image's section holding `address` that the
// firmware loaded from the file: where a module area starting at `address`
// ends. `address` itself when no section holds it.
std::uint64_t module_area_end(std::uint64_t address);

#ifdef ZQ_HOST
// The simulated firmware's loading. module_area_end answers
// `module_area_end` (0: `loaded_end`) for every address below it.
void set(std::uint64_t start, std::uint64_t end, Image_info_record *record,
         std::uint64_t loaded_end, std::uint64_t module_area_end = 0);
#endif

}
