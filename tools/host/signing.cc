// Signing through sbsign.
#include "tools/host/signing.h"

#include "tools/host/host_io.h"
#include "tools/host/image_reader.h"
#include "tools/host/run_program.h"

void sign_image(Byte_source const &packed, Signing_key const &key, Image_sink &out)
{
  Temp_dir scratch("zqimage-sign");
  std::string in = scratch.path() / "packed.efi";
  std::string signed_path = scratch.path() / "signed.efi";
  write_temp_file(in, packed.bytes(), &packed);
  // sbsign's messages are shown only when it fails: on success they are
  // chatter ("Signing Unsigned original image").
  run_program({"sbsign", "--key", key.key, "--cert", key.cert, "--output", signed_path, "--", in},
              scratch.path() / "sbsign.log", Program_input::ours);

  Mapped_file result(signed_path, "signed image");
  // The size is taken from the finished file, since signing makes the image larger than the packed
  // one.
  out.set_size(result.bytes().size());
  write_pieces(out, 0, result.bytes(), &result);
}

void sign_image_file(std::string const &path, Signing_key const &key, std::string const &out_path)
{
  // The image is read before the output is opened, so a bad input fails first. If signing throws,
  // commit is not reached.
  Packed_image image = read_packed_image_file(path);
  Output_file out(out_path);
  sign_image(*image.source, key, out);
  out.commit();
}
