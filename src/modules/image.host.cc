// Where the simulated board put the bootstrapper's image.
#include "modules/image.h"

namespace {
// All zero until set() runs; until then module_area_end() returns each address unchanged, as none
// lies below 0.
std::uint64_t image_start, image_end, image_loaded_end, image_module_area_end;
Image_info_record *image_record;
}

std::uint64_t Image::start() { return image_start; }
std::uint64_t Image::end() { return image_end; }
std::uint64_t Image::loaded_end() { return image_loaded_end; }
Image_info_record *Image::info_record() { return image_record; }

std::uint64_t Image::module_area_end(std::uint64_t address)
{
  // The end is exclusive: with 0x5000 stored, 0x4fff gives 0x5000 and 0x5000 gives itself.
  return address < image_module_area_end ? image_module_area_end : address;
}

void Image::set(std::uint64_t start, std::uint64_t end, Image_info_record *record,
                std::uint64_t loaded_end, std::uint64_t module_area_end)
{
  image_loaded_end = loaded_end;
  // Resolving the default here spares the lookup a case for 0.
  image_module_area_end = module_area_end ? module_area_end : loaded_end;
  image_start = start;
  image_end = end;
  image_record = record;
}
