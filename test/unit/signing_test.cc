// The certificate table of a signed image as the image builder reads it:
// unsigned images, entries that are not signatures, damaged tables, a
// signed bootstrapper refused for packing; and what sign writes. Signed
// images are checked by sbverify too, in the command-line test
// (zqimage_sign.sh).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include "hostlib/bare_image.h"
#include "formats/le.h"
#include "hostlib/packer.h"
#include "hostlib/pe_image.h"
#include "hostlib/authenticode.h"
#include "hostlib/signing.h"
#include "test/support/made_keys.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Data directory 4 of the stand-in: its optional header follows the PE
// signature at 0x40 and the COFF header.
constexpr std::size_t certificate_directory = 0x40 + 24 + 112 + 8 * 4;

// WIN_CERTIFICATE: length, revision 2.0, type, then the certificate.
Bytes win_certificate(std::uint32_t length, std::uint16_t type, Bytes const &body)
{
  Bytes entry(8 + body.size());
  Le::store(entry.data(), length);
  Le::store<std::uint16_t>(entry.data() + 4, 0x0200);
  Le::store(entry.data() + 6, type);
  std::copy(body.begin(), body.end(), entry.begin() + 8);
  return entry;
}

// The bare stand-in with `table` appended on an 8-byte boundary, as sbsign
// places it, and `size` entered as the table's size.
Bytes with_certificate_table(Bytes const &table, std::uint32_t size)
{
  Bytes f = make_bare_image();
  f.resize((f.size() + 7) & ~std::size_t(7));
  Le::store(f.data() + certificate_directory, std::uint32_t(f.size()));
  Le::store(f.data() + certificate_directory + 4, size);
  f.insert(f.end(), table.begin(), table.end());
  return f;
}

Bytes with_certificate_table(Bytes const &table)
{
  return with_certificate_table(table, std::uint32_t(table.size()));
}

std::string error_of(Bytes const &file)
{
  try
    {
      image_signers(read_pe(file));
    }
  catch (Host_error const &e)
    {
      return e.message;
    }
  return "no error";
}

}

TEST(ZqimageSignature, AnUnsignedImageHasNoSigners)
{
  Bytes bare = make_bare_image();
  EXPECT_TRUE(image_signers(read_pe(bare)).empty());
}

TEST(ZqimageSignature, AnEntryThatIsNoAuthenticodeSignatureIsNamedAsSuch)
{
  Bytes x509 = with_certificate_table(win_certificate(16, 1, Bytes(8, 0x30)));
  std::vector<std::string> signers = image_signers(read_pe(x509));
  ASSERT_EQ(signers.size(), 1u);
  EXPECT_EQ(signers[0],
            "unknown (certificate table entry 1 has type 1, not an Authenticode signature)");
}

TEST(ZqimageSignature, NamesWhatIsWrongWithADamagedTable)
{
  struct Case
  {
    const char *what;
    Bytes file;
    const char *message;
  };
  Bytes entry = win_certificate(16, 2, Bytes(8, 0x30));
  Bytes second_cut = win_certificate(16, 1, Bytes(8, 0x30));
  second_cut.resize(second_cut.size() + 4, 0);
  Bytes zero_after_entry = win_certificate(16, 1, Bytes(8, 0x30));
  Bytes zero = win_certificate(0, 2, Bytes(8, 0x30));
  zero_after_entry.insert(zero_after_entry.end(), zero.begin(), zero.end());
  Case cases[] = {
    {"past the file", with_certificate_table(entry, 17),
     "the certificate table runs past the end of the file"},
    {"header cut", with_certificate_table(Bytes(4, 0)), "certificate table entry 1 is cut short"},
    {"second header cut", with_certificate_table(second_cut),
     "certificate table entry 2 is cut short"},
    {"length below the header", with_certificate_table(win_certificate(4, 2, Bytes(8, 0))),
     "certificate table entry 1 is shorter than its own header (4 bytes)"},
    {"length 0, after a signature", with_certificate_table(zero_after_entry),
     "certificate table entry 2 has length 0 (U-Boot's signature check would loop on it"},
    {"length past the table", with_certificate_table(win_certificate(64, 2, Bytes(8, 0))),
     "certificate table entry 1 runs past the table"},
    {"no PKCS#7", with_certificate_table(entry),
     "signature 1 of the certificate table is not PKCS#7 signed data"},
  };
  for (Case const &c : cases)
    {
      SCOPED_TRACE(c.what);
      EXPECT_NE(error_of(c.file).find(c.message), std::string::npos) << error_of(c.file);
    }
}

TEST(ZqimageSignature, ASignedBootstrapperIsNotPacked)
{
  Bytes signed_bare = with_certificate_table(win_certificate(16, 2, Bytes(8, 0x30)));
  try
    {
      pack_image(signed_bare, Pack_input{});
      ADD_FAILURE() << "packed";
    }
  catch (Host_error const &e)
    {
      EXPECT_NE(e.message.find("the image is signed"), std::string::npos) << e.message;
    }
}

namespace {

// The PE checksum as loaders compute it: every 16-bit word but the
// checksum's own, folded at each step, plus the file's size.
std::uint32_t pe_checksum_of(Bytes const &file, std::size_t checksum_at)
{
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < file.size(); i += 2)
    {
      std::uint32_t word = file[i] | (i + 1 < file.size() ? file[i + 1] << 8 : 0);
      if (i >= checksum_at && i < checksum_at + 4)
        word = 0;
      sum += word;
      sum = (sum & 0xffff) + (sum >> 16);
    }
  return sum + std::uint32_t(file.size());
}

}

// What sign writes, as the readers of signatures take it: a signature over
// the image's Authenticode digest, made by the key's certificate, the
// checksum that of the signed file; signing again adds a signature and
// keeps the first.
TEST(ZqimageSignature, ASignatureCoversTheImageAndASecondIsAdded)
{
  Made_keys keys;
  keys.self_signed("first");
  keys.self_signed("second");
  Pack_input in;
  in.modules.push_back({1, "kernel", "kernel", Bytes(100, 0x4b), {}, {}, {}});
  in.modules.push_back({0, "data", "data", Bytes(5000, 0x64), {}, {}, {}});
  Memory_bytes packed(pack_image(make_bare_image(), in));

  Bytes_sink once, twice;
  sign_image(packed, {keys.file("first.key"), keys.file("first.crt")}, once);
  Memory_bytes signed_once(once.bytes);
  sign_image(signed_once, {keys.file("second.key"), keys.file("second.crt")}, twice);
  for (Bytes const *file : {&once.bytes, &twice.bytes})
    {
      Pe_image pe = read_pe(*file);
      EXPECT_EQ(Le::load<std::uint32_t>(file->data() + pe.headers.checksum_at),
                pe_checksum_of(*file, pe.headers.checksum_at));
      EXPECT_EQ(pe.certificate_table_offset, (packed.bytes().size() + 7) & ~std::size_t(7));
      EXPECT_EQ(pe.certificate_table_offset + pe.certificate_table_size, file->size());
    }
  std::vector<Image_signature> signatures = image_signatures(read_pe(twice.bytes));
  ASSERT_EQ(signatures.size(), 2u);
  std::vector<std::string> subjects;
  for (Image_signature const &s : signatures)
    {
      EXPECT_TRUE(s.intact);
      EXPECT_TRUE(s.covers);
      EXPECT_TRUE(s.signing_time);
      subjects.push_back(image_signers(read_pe(twice.bytes))[s.index - 1]);
    }
  EXPECT_EQ(subjects, (std::vector<std::string>{"CN = first", "CN = second"}));
}
