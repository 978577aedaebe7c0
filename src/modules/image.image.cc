// Where the image lies, from the linker script's symbols, and the image
// info record that the image builder fills in.

#include "modules/image.h"

#include "formats/module_image.h"
#include "formats/pe.h"

// Hidden, so that they are reached PC-relative: their addresses are then the
// ones the firmware loaded the image at.
extern "C" char _text[] __attribute__((visibility("hidden")));
extern "C" char _edata[] __attribute__((visibility("hidden")));

namespace {

constexpr Image_info_record unprocessed_record()
{
  Image_info_record r{};
  for (std::size_t i = 0; i < sizeof Image_info_record::magic_text; ++i)
    r.bytes[Image_info_record::magic + i]
      = static_cast<unsigned char>(Image_info_record::magic_text[i]);
  return r;
}

// In initialised data, so that it lies in the file where the image builder
// looks for its magic; kept by the linker script even though the code only
// reaches it through info_record().
__attribute__((used, section(".data.image_info"))) Image_info_record image_info_record
  = unprocessed_record();

}

std::uint64_t Image::start() { return reinterpret_cast<std::uintptr_t>(_text); }

std::uint64_t Image::end() { return reinterpret_cast<std::uintptr_t>(_edata); }

namespace {

// The image's own PE header lies at its start, where the firmware copied it;
// it is read by the reader the image builder uses.
bool own_headers(Pe::Headers *headers)
{
  return Pe::read_headers(reinterpret_cast<const unsigned char *>(_text),
                          Image::end() - Image::start(), headers)
           .code
         == Boot_status::Ok;
}

}

// SizeOfImage covers the sections, the module area the builder appended
// included.
std::uint64_t Image::loaded_end()
{
  Pe::Headers headers;
  return own_headers(&headers) ? start() + headers.size_of_image : end();
}

// The module area lies in the section the builder grew over it.
std::uint64_t Image::module_area_end(std::uint64_t address)
{
  Pe::Headers headers;
  std::uint64_t const base = start();
  if (address < base || !own_headers(&headers))
    return address;
  std::uint64_t const loaded = headers.loaded_end(address - base);
  return loaded ? base + loaded : address;
}

Image_info_record *Image::info_record() { return &image_info_record; }
