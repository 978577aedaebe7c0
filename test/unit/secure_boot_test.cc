// The owner's Secure Boot keys for a card: signature lists from the three
// forms a key directory may hold them in, and U-Boot's key slot filled with
// them as U-Boot reads its variable store back. The boots of such a card are
// the system tests' (test/system/secure-boot-card.sh).
#include <gtest/gtest.h>

#include <zlib.h>
#include <algorithm>
#include <filesystem>
#include <string>
#include "formats/le.h"
#include "tools/host/host_io.h"
#include "tools/host/packer.h"
#include "tools/host/secure_boot.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

// Debian's test certificate (package qemu-efi-aarch64, test/signing-key.sh).
const char test_certificate[] = "/usr/share/qemu-efi-aarch64/PkKek-1-snakeoil.pem";

Bytes certificate() { return read_file(test_certificate, "certificate"); }

Bytes bytes_of(std::string const &s) { return Bytes(s.begin(), s.end()); }

// Takes a plain function pointer, so the lambdas passed in can't capture and build their buffers
// themselves. If nothing is thrown, the "no error" result lacks the text searched for and the
// caller's expectation fails. Exceptions other than Pack_error pass through.
std::string error_of(void (*what)())
{
  try
    {
      what();
    }
  catch (Pack_error const &e)
    {
      return e.message;
    }
  return "no error";
}

// An authenticated variable's file as sign-efi-sig-list writes it: EFI_TIME,
// WIN_CERTIFICATE_UEFI_GUID of `signature` (length, revision, type 0x0ef1,
// the PKCS#7 GUID), then the lists.
Bytes auth_file(Bytes const &lists, Bytes const &signature = Bytes(40, 0x5a))
{
  static const std::uint8_t pkcs7[16] = {0x9d, 0xd2, 0xaf, 0x4a, 0xdf, 0x68, 0xee, 0x49,
                                         0x8a, 0xa9, 0x34, 0x7d, 0x37, 0x56, 0x65, 0xa7};
  // 16 bytes of time, then 24 of certificate header: 8 for length, revision and type, 16 for the
  // GUID.
  Bytes f(16 + 24);
  f[0] = 0xea; // the year's low byte; the time is not looked at
  // The length counts the header and the signature but not the time before them. With the default
  // 40 bytes it is 64, so the lists begin at 16 + 64 = 80.
  Le::store<std::uint32_t>(f.data() + 16, std::uint32_t(24 + signature.size()));
  Le::store<std::uint16_t>(f.data() + 20, 0x0200);
  Le::store<std::uint16_t>(f.data() + 22, 0x0ef1);
  std::copy(pkcs7, pkcs7 + 16, f.begin() + 24);
  f.insert(f.end(), signature.begin(), signature.end());
  f.insert(f.end(), lists.begin(), lists.end());
  return f;
}

// A key directory of the test's own, removed afterwards.
struct Key_dir
{
  Temp_dir dir{"secure-boot-test"};
  void put(std::string const &name, Bytes const &bytes)
  {
    write_temp_file(dir.path() / name, bytes);
  }
  std::string path() const { return dir.path().string(); }
};

TEST(SecureBootKeys, ACertificateBecomesAListOfItAlone)
{
  Bytes list = signature_list_of_certificate(certificate(), "test");
  // The X.509 signature type, the sizes, then owner and certificate.
  EXPECT_EQ(list[0], 0xa1);
  EXPECT_EQ(list[3], 0xa5);
  EXPECT_EQ(Le::load<std::uint32_t>(list.data() + 16), list.size());
  EXPECT_EQ(Le::load<std::uint32_t>(list.data() + 20), 0u);
  // The list header is 28 bytes: a 16-byte type and three 32-bit sizes. One entry, the owner's 16
  // bytes plus the certificate, takes up all the rest.
  EXPECT_EQ(Le::load<std::uint32_t>(list.data() + 24), list.size() - 28);
  // The same certificate makes the same list, and reads back as itself.
  EXPECT_EQ(list, signature_list_of_certificate(certificate(), "test"));
  std::vector<std::string> back = certificates_in(list, "test");
  ASSERT_EQ(back.size(), 1u);
  // Converting the extracted certificate again compares the whole list, header and owner included,
  // not just the certificate's bytes.
  EXPECT_EQ(signature_list_of_certificate(bytes_of(back[0]), "back"), list);
}

TEST(SecureBootKeys, EachFormOfTheDirectoryGivesTheSameList)
{
  Bytes list = signature_list_of_certificate(certificate(), "test");
  Key_dir keys;
  // The reader has to strip the time and the signature here, take the .esl as it stands and
  // convert the .crt, to arrive at the same bytes three times.
  keys.put("PK.auth", auth_file(list));
  keys.put("KEK.esl", list);
  keys.put("db.crt", certificate());
  Secure_boot_keys read = read_secure_boot_keys(keys.path());
  EXPECT_EQ(read.pk, list);
  EXPECT_EQ(read.kek, list);
  EXPECT_EQ(read.db, list);
}

TEST(SecureBootKeys, AnAuthFileIsTakenBeforeACertificate)
{
  Bytes list = signature_list_of_certificate(certificate(), "test");
  // Two lists in the .auth file make its content differ from what db.crt gives; with equal content
  // the test could not tell which file was read.
  Bytes two = list;
  two.insert(two.end(), list.begin(), list.end());
  Key_dir keys;
  // PK and KEK are there because a directory lacking a key is refused, as the missing KEK is in
  // the test below.
  keys.put("PK.crt", certificate());
  keys.put("KEK.crt", certificate());
  keys.put("db.crt", certificate());
  keys.put("db.auth", auth_file(two));
  EXPECT_EQ(read_secure_boot_keys(keys.path()).db, two);
  EXPECT_EQ(certificates_in(two, "two").size(), 2u);
}

TEST(SecureBootKeys, NamesWhatIsWrongWithAKeyFile)
{
  Bytes list = signature_list_of_certificate(certificate(), "test");
  Bytes wrong_type = auth_file(list);
  // Offset 24 is the first byte of the PKCS#7 GUID, after 16 bytes of time and 8 of length,
  // revision and type. The type field at 22 stays valid.
  wrong_type[24] ^= 1;
  Bytes long_signature = auth_file(list);
  Le::store<std::uint32_t>(long_signature.data() + 16, 100000);
  Bytes cut = list;
  // The size field inside still counts the byte removed here, so the list claims one byte more
  // than the file has.
  cut.resize(list.size() - 1);
  Bytes odd = list;
  // One less than the correct entry size of list.size() - 28, so the space behind the header is no
  // whole number of entries.
  Le::store<std::uint32_t>(odd.data() + 24, std::uint32_t(list.size() - 29));
  struct Case
  {
    const char *file;
    Bytes bytes;
    const char *error;
  } const cases[] = {
    {"db.auth", Bytes(30), "is too short for an authenticated variable"},
    {"db.auth", wrong_type, "is no authenticated variable"},
    {"db.auth", long_signature, "is no authenticated variable"},
    {"db.auth", auth_file({}), "holds no signature list"},
    {"db.esl", cut, "has inconsistent sizes"},
    {"db.esl", odd, "has inconsistent sizes"},
    {"db.crt", bytes_of("no certificate"), "is no X.509 certificate"},
  };
  for (Case const &c : cases)
    {
      // A fresh directory per case keeps an earlier db file from being read instead. PK and KEK
      // are valid, so the error can come from db alone.
      Key_dir keys;
      keys.put("PK.esl", list);
      keys.put("KEK.esl", list);
      keys.put(c.file, c.bytes);
      std::string error = "no error";
      try
        {
          read_secure_boot_keys(keys.path());
        }
      catch (Pack_error const &e)
        {
          error = e.message;
        }
      EXPECT_NE(error.find(c.error), std::string::npos) << c.file << ": " << error;
      EXPECT_NE(error.find(c.file), std::string::npos) << error;
    }

  Key_dir missing;
  missing.put("PK.esl", list);
  missing.put("db.esl", list);
  try
    {
      read_secure_boot_keys(missing.path());
      ADD_FAILURE() << "a directory without KEK was read";
    }
  catch (Pack_error const &e)
    {
      EXPECT_NE(e.message.find("no KEK in"), std::string::npos) << e.message;
    }
}

// A stand-in for U-Boot: bytes before and after an empty key slot as
// scripts/setup.sh writes it.
Bytes u_boot_with_slot()
{
  Bytes slot(24);
  Le::store<std::uint64_t>(slot.data() + 8, 0x0161566966456255);
  // A length of 24 is the header alone, a store without variables. The checksum at offset 20 stays
  // 0, which is also the CRC-32 of no bytes.
  Le::store<std::uint32_t>(slot.data() + 16, 24);
  std::string pad = key_slot_pad;
  while (slot.size() < key_slot_size)
    slot.push_back(std::uint8_t(pad[(slot.size() - 24) % pad.size()]));
  Bytes u_boot(5000, 0xc3);
  // The slot lies inside the image, with 1000 bytes before it and 4000 after, so a write past
  // either edge shows up.
  u_boot.insert(u_boot.begin() + 1000, slot.begin(), slot.end());
  return u_boot;
}

// One variable of U-Boot's store, as its restore walks it.
struct Variable
{
  std::string name;
  std::uint32_t attributes;
  Bytes guid, data;
};

// Walks entries of a 32-byte header (data length at 0, attributes at 4, GUID at 16), a
// zero-terminated 16-bit name and the data. Bounds are not checked, so the store must be well
// formed.
std::vector<Variable> variables_in(Bytes const &store)
{
  std::vector<Variable> vars;
  // The end is an offset from the start of the store and includes its 24-byte header, where the
  // first entry begins.
  std::size_t end = Le::load<std::uint32_t>(store.data() + 16);
  for (std::size_t at = 24; at < end;)
    {
      Variable v;
      std::uint32_t length = Le::load<std::uint32_t>(store.data() + at);
      v.attributes = Le::load<std::uint32_t>(store.data() + at + 4);
      v.guid.assign(store.begin() + at + 16, store.begin() + at + 32);
      std::size_t name = at + 32;
      // Keeps the low byte of each 16-bit unit, which is enough for the ASCII names used here.
      while (Le::load<std::uint16_t>(store.data() + name))
        v.name += char(store[name]), name += 2;
      std::size_t data = name + 2;
      v.data.assign(store.begin() + data, store.begin() + data + length);
      vars.push_back(v);
      // Entries start on 8-byte boundaries. For "PK" at 24 the data starts at 62; 100 bytes of it
      // end at 162, and the next entry is at 168.
      at = (data + length + 7) & ~std::size_t(7);
    }
  return vars;
}

TEST(SecureBootKeySlot, HoldsTheKeysAsUBootRestoresThem)
{
  Bytes list = signature_list_of_certificate(certificate(), "test");
  // db holds two lists so that it can't be mistaken for PK or KEK.
  Bytes db = list;
  db.insert(db.end(), list.begin(), list.end());
  Bytes u_boot = u_boot_with_slot();
  Bytes before = u_boot;
  fill_key_slot(u_boot, {list, list, db}, "u-boot.bin");

  ASSERT_EQ(u_boot.size(), before.size());
  EXPECT_TRUE(std::equal(before.begin(), before.begin() + 1000, u_boot.begin()));
  EXPECT_TRUE(std::equal(before.begin() + 1000 + key_slot_size, before.end(),
                         u_boot.begin() + 1000 + key_slot_size));
  Bytes store(u_boot.begin() + 1000, u_boot.begin() + 1000 + key_slot_size);
  EXPECT_EQ(Le::load<std::uint64_t>(store.data()), 0u);
  EXPECT_EQ(Le::load<std::uint64_t>(store.data() + 8), 0x0161566966456255u);
  std::uint32_t length = Le::load<std::uint32_t>(store.data() + 16);
  // Must stop the test on failure, since the length bounds the checksum and the iterators below.
  ASSERT_LE(length, key_slot_size);
  EXPECT_EQ(length % 8, 0u);
  // The checksum covers the entries from offset 24 up to the stored length, not the header or the
  // zeros behind.
  EXPECT_EQ(Le::load<std::uint32_t>(store.data() + 20), crc32(0, store.data() + 24, length - 24));
  EXPECT_TRUE(std::all_of(store.begin() + length, store.end(), [](auto b) { return b == 0; }));

  std::vector<Variable> vars = variables_in(store);
  ASSERT_EQ(vars.size(), 3u);
  // The UEFI global variable GUID, for PK and KEK; db belongs to the image security database GUID
  // instead. Both are in memory order, with the first three fields little-endian.
  Bytes global = {0x61, 0xdf, 0xe4, 0x8b, 0xca, 0x93, 0xd2, 0x11,
                  0xaa, 0x0d, 0x00, 0xe0, 0x98, 0x03, 0x2b, 0x8c};
  Bytes security_db = {0xcb, 0xb2, 0x19, 0xd7, 0x3a, 0x3d, 0x96, 0x45,
                       0xa3, 0xbc, 0xda, 0xd0, 0x0e, 0x67, 0x65, 0x6f};
  EXPECT_EQ(vars[0].name, "PK");
  EXPECT_EQ(vars[0].guid, global);
  EXPECT_EQ(vars[0].data, list);
  EXPECT_EQ(vars[1].name, "KEK");
  EXPECT_EQ(vars[1].guid, global);
  EXPECT_EQ(vars[2].name, "db");
  EXPECT_EQ(vars[2].guid, security_db);
  EXPECT_EQ(vars[2].data, db);
  // 0x27 is non-volatile (1), boot service access (2), runtime access (4) and time-based
  // authenticated write (0x20).
  for (Variable const &v : vars)
    EXPECT_EQ(v.attributes, 0x27u) << v.name;
}

TEST(SecureBootKeySlot, IsFilledOnlyOnceAndOnlyWithWhatFits)
{
  EXPECT_NE(error_of([] {
              Bytes list = signature_list_of_certificate(certificate(), "test");
              Bytes filled = u_boot_with_slot();
              fill_key_slot(filled, {list, list, list}, "u-boot.bin");
              fill_key_slot(filled, {list, list, list}, "u-boot.bin");
            }).find("'u-boot.bin' has no empty key slot"),
            std::string::npos);
  EXPECT_NE(error_of([] {
              // Larger than a slot, so the refusal comes from the missing slot and not from a lack
              // of room.
              Bytes plain(20000, 0);
              fill_key_slot(plain, {}, "plain.bin");
            }).find("'plain.bin' has no empty key slot"),
            std::string::npos);
  EXPECT_NE(error_of([] {
              Bytes list = signature_list_of_certificate(certificate(), "test");
              Bytes db;
              // db alone reaches the slot's size, so headers, PK and KEK push the total past it
              // whatever the certificate's size.
              while (db.size() < key_slot_size)
                db.insert(db.end(), list.begin(), list.end());
              Bytes u_boot = u_boot_with_slot();
              Bytes before = u_boot;
              try
                {
                  fill_key_slot(u_boot, {list, list, db}, "u-boot.bin");
                }
              catch (Pack_error const &)
                {
                  // A refused fill must leave the image untouched. The rethrow then hands the
                  // message to error_of, which would otherwise report "no error".
                  EXPECT_EQ(u_boot, before);
                  throw;
                }
            }).find("more than the 12288 of the key slot"),
            std::string::npos);
}

}
