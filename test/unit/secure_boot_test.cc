// The owner's Secure Boot keys for a card: signature lists from the three
// forms a key directory may hold them in (.auth files only when signed as
// the card would take them, certificate files with every certificate), and
// U-Boot's key slot filled with them as U-Boot reads its variable store back. The boots of such a card are
// the system tests' (test/system/secure-boot-card.sh).
#include <gtest/gtest.h>

#include <zlib.h>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include "formats/le.h"
#include "hostlib/host_io.h"
#include "hostlib/packer.h"
#include "test/support/made_keys.h"
#include "hostlib/certificates.h"
#include "hostlib/secure_boot.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

// Debian's test certificate (package qemu-efi-aarch64, test/signing-key.sh).
const char test_certificate[] = "/usr/share/qemu-efi-aarch64/PkKek-1-snakeoil.pem";

Bytes certificate() { return read_file(test_certificate, "certificate"); }

Bytes bytes_of(std::string const &s) { return Bytes(s.begin(), s.end()); }

std::string error_of(void (*what)())
{
  try
    {
      what();
    }
  catch (Host_error const &e)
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
  Bytes list = signature_lists_of_certificates(certificate(), "test");
  // The X.509 signature type, the sizes, then owner and certificate.
  EXPECT_EQ(list[0], 0xa1);
  EXPECT_EQ(list[3], 0xa5);
  EXPECT_EQ(Le::load<std::uint32_t>(list.data() + 16), list.size());
  EXPECT_EQ(Le::load<std::uint32_t>(list.data() + 20), 0u);
  EXPECT_EQ(Le::load<std::uint32_t>(list.data() + 24), list.size() - 28);
  // The same certificate makes the same list, and reads back as itself.
  EXPECT_EQ(list, signature_lists_of_certificates(certificate(), "test"));
  std::vector<X509_ptr> back = certificates_in(list, "test");
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(signature_lists_of_certificates(der_of(back[0].get()), "back"), list);
}

// What read_secure_boot_keys says of the directory; "no error" when it reads.
std::string keys_error(std::string const &dir)
{
  try
    {
      read_secure_boot_keys(dir);
    }
  catch (Host_error const &e)
    {
      return e.message;
    }
  return "no error";
}

// Keys made for the test, one self-signed certificate for each name.
struct Owner_keys : Made_keys
{
  explicit Owner_keys(std::vector<std::string> const &names)
  {
    for (std::string const &name : names)
      self_signed(name);
  }
  Bytes list(std::string const &name) const
  {
    return signature_lists_of_certificates(bytes(name + ".crt"), name);
  }
};

// The certificates of signature lists, in DER.
std::vector<Bytes> ders(Bytes const &lists)
{
  std::vector<Bytes> out;
  for (X509_ptr const &cert : certificates_in(lists, "lists"))
    out.push_back(der_of(cert.get()));
  return out;
}

TEST(SecureBootKeys, EachFormOfTheDirectoryGivesTheSameList)
{
  Owner_keys made({"PK", "KEK", "db"});
  Key_dir keys;
  keys.put("PK.auth", made.auth("PK", {"PK"}, "PK"));
  made.run("cert-to-efi-sig-list KEK.crt KEK.esl");
  keys.put("KEK.esl", made.bytes("KEK.esl"));
  keys.put("db.crt", made.bytes("db.crt"));
  Secure_boot_keys read = read_secure_boot_keys(keys.path());
  // efitools' lists carry the owner GUID given, ours the certificate's
  // digest: the certificates are the same.
  EXPECT_EQ(ders(read.pk), ders(made.list("PK")));
  EXPECT_EQ(ders(read.kek), ders(made.list("KEK")));
  EXPECT_EQ(read.db, made.list("db"));
  EXPECT_TRUE(read.dbx.empty());
  EXPECT_EQ(read.pk_file, keys.path() + "/PK.auth");
  EXPECT_EQ(read.kek_file, keys.path() + "/KEK.esl");
  EXPECT_EQ(read.db_file, keys.path() + "/db.crt");
  EXPECT_EQ(read.dbx_file, "");
}

TEST(SecureBootKeys, AnAuthFileIsTakenBeforeACertificate)
{
  Owner_keys made({"PK", "KEK", "db", "db2"});
  Key_dir keys;
  for (const char *k : {"PK", "KEK", "db"})
    keys.put(std::string(k) + ".crt", made.bytes(std::string(k) + ".crt"));
  keys.put("db.auth", made.auth("db", {"db", "db2"}, "KEK"));
  keys.put("dbx.auth", made.auth("dbx", {"db2"}, "PK"));
  Secure_boot_keys read = read_secure_boot_keys(keys.path());
  EXPECT_EQ(read.db_file, keys.path() + "/db.auth");
  std::vector<Bytes> db = ders(read.db);
  ASSERT_EQ(db.size(), 2u);
  EXPECT_EQ(db[1], ders(made.list("db2"))[0]);
  EXPECT_EQ(read.dbx_file, keys.path() + "/dbx.auth");
  EXPECT_EQ(ders(read.dbx), ders(made.list("db2")));
}

// An .auth file counts only when signed as the card's U-Boot would take the
// change: PK by itself, KEK by the PK, db and dbx by a KEK or the PK, each
// for its own variable and over the lists it holds. A db.auth planted with
// a stranger's KEK would otherwise put the stranger's certificate into db.
TEST(SecureBootKeys, AnAuthFileSignedWithAnotherKeyIsRefused)
{
  Owner_keys made({"PK", "KEK", "db", "Stranger"});
  Bytes changed = made.auth("db", {"db"}, "KEK");
  changed.back() ^= 1; // a byte of the certificate in the list
  struct Case
  {
    const char *what, *file;
    Bytes bytes;
    const char *error; // nullptr: taken
  } const cases[] = {
    {"db by KEK", "db.auth", made.auth("db", {"Stranger"}, "KEK"), nullptr},
    {"db by PK", "db.auth", made.auth("db", {"db"}, "PK"), nullptr},
    {"db by a stranger", "db.auth", made.auth("db", {"Stranger"}, "Stranger"),
     "is not signed for db by a KEK of"},
    {"db by db", "db.auth", made.auth("db", {"db"}, "db"), "is not signed for db by a KEK of"},
    {"db changed", "db.auth", changed, "is not signed for db by a KEK of"},
    {"KEK's signature as db", "db.auth", made.auth("KEK", {"db"}, "KEK"),
     "is not signed for db by a KEK of"},
    {"dbx by a stranger", "dbx.auth", made.auth("dbx", {"db"}, "Stranger"),
     "is not signed for dbx by a KEK of"},
    {"KEK by PK", "KEK.auth", made.auth("KEK", {"KEK"}, "PK"), nullptr},
    {"KEK by KEK", "KEK.auth", made.auth("KEK", {"KEK"}, "KEK"), "is not signed for KEK by the PK of"},
    {"PK by itself", "PK.auth", made.auth("PK", {"PK"}, "PK"), nullptr},
    {"PK by a stranger", "PK.auth", made.auth("PK", {"PK"}, "Stranger"),
     "is not signed for PK by the PK it sets"},
  };
  for (Case const &c : cases)
    {
      SCOPED_TRACE(c.what);
      Key_dir keys;
      for (const char *k : {"PK", "KEK", "db"})
        keys.put(std::string(k) + ".crt", made.bytes(std::string(k) + ".crt"));
      keys.put(c.file, c.bytes);
      std::string error = keys_error(keys.path());
      if (!c.error)
        EXPECT_EQ(error, "no error");
      else
        {
          EXPECT_NE(error.find(c.error), std::string::npos) << error;
          EXPECT_NE(error.find(keys.path() + "/" + c.file), std::string::npos) << error;
        }
    }
}

// A PEM bundle gives a list for each of its certificates; anything else in
// a certificate file is refused rather than left out.
TEST(SecureBootKeys, ACertificateFileGivesEveryCertificateOrIsRefused)
{
  Owner_keys made({"one", "two"});
  Bytes one = made.bytes("one.crt"), two = made.bytes("two.crt");
  Bytes bundle = one;
  bundle.insert(bundle.end(), two.begin(), two.end());
  Bytes lists = signature_lists_of_certificates(bundle, "bundle");
  Bytes expected = made.list("one");
  Bytes second = made.list("two");
  expected.insert(expected.end(), second.begin(), second.end());
  EXPECT_EQ(lists, expected);

  made.run("openssl x509 -in one.crt -outform DER -out one.der");
  Bytes der = made.bytes("one.der");
  EXPECT_EQ(signature_lists_of_certificates(der, "der"), made.list("one"));

  Bytes with_key = one;
  Bytes key = made.bytes("two.key");
  with_key.insert(with_key.end(), key.begin(), key.end());
  Bytes der_and_more = der;
  der_and_more.insert(der_and_more.end(), der.begin(), der.end());
  Bytes damaged = bundle;
  damaged[one.size() + 100] ^= 0x04; // inside the second block's base64
  struct Case
  {
    const char *what;
    Bytes bytes;
    const char *error;
  } const cases[] = {
    {"a private key", with_key, "PEM block 2 of 'file' is a PRIVATE KEY, not a CERTIFICATE"},
    {"two DER certificates", der_and_more, "'file' holds"},
    {"a damaged second certificate", damaged, "PEM block 2 of 'file' does not read as"},
    {"no certificate", bytes_of("-----BEGIN nothing"), "'file' holds no PEM certificate"},
    {"text", bytes_of("no certificate"), "'file' is no X.509 certificate (PEM or DER)"},
  };
  for (Case const &c : cases)
    {
      std::string error = "no error";
      try
        {
          signature_lists_of_certificates(c.bytes, "file");
        }
      catch (Host_error const &e)
        {
          error = e.message;
        }
      EXPECT_NE(error.find(c.error), std::string::npos) << c.what << ": " << error;
    }
}

TEST(SecureBootKeys, NamesWhatIsWrongWithAKeyFile)
{
  Bytes list = signature_lists_of_certificates(certificate(), "test");
  Bytes wrong_type = auth_file(list);
  wrong_type[24] ^= 1;
  Bytes long_signature = auth_file(list);
  Le::store<std::uint32_t>(long_signature.data() + 16, 100000);
  Bytes cut = list;
  cut.resize(list.size() - 1);
  Bytes odd = list;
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
    {"db.auth", auth_file(list), "is not signed for db by"},
    {"db.esl", cut, "has inconsistent sizes"},
    {"db.esl", odd, "has inconsistent sizes"},
    {"db.crt", bytes_of("no certificate"), "is no X.509 certificate"},
  };
  for (Case const &c : cases)
    {
      Key_dir keys;
      keys.put("PK.esl", list);
      keys.put("KEK.esl", list);
      keys.put(c.file, c.bytes);
      std::string error = keys_error(keys.path());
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
  catch (Host_error const &e)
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

Secure_boot_keys keys_of(Bytes const &pk, Bytes const &kek, Bytes const &db, Bytes const &dbx = {})
{
  Secure_boot_keys keys;
  keys.pk = pk;
  keys.kek = kek;
  keys.db = db;
  keys.dbx = dbx;
  return keys;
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
  Bytes list = signature_lists_of_certificates(certificate(), "test");
  Bytes db = list;
  db.insert(db.end(), list.begin(), list.end());
  Bytes u_boot = u_boot_with_slot();
  Bytes before = u_boot;
  fill_key_slot(u_boot, keys_of(list, list, db), "u-boot.bin");

  ASSERT_EQ(u_boot.size(), before.size());
  EXPECT_TRUE(std::equal(before.begin(), before.begin() + 1000, u_boot.begin()));
  EXPECT_TRUE(std::equal(before.begin() + 1000 + key_slot_size, before.end(),
                         u_boot.begin() + 1000 + key_slot_size));
  Bytes store(u_boot.begin() + 1000, u_boot.begin() + 1000 + key_slot_size);
  EXPECT_EQ(Le::load<std::uint64_t>(store.data()), 0u);
  EXPECT_EQ(Le::load<std::uint64_t>(store.data() + 8), 0x0161566966456255u);
  std::uint32_t length = Le::load<std::uint32_t>(store.data() + 16);
  ASSERT_LE(length, key_slot_size);
  EXPECT_EQ(length % 8, 0u);
  EXPECT_EQ(Le::load<std::uint32_t>(store.data() + 20), crc32(0, store.data() + 24, length - 24));
  EXPECT_TRUE(std::all_of(store.begin() + length, store.end(), [](auto b) { return b == 0; }));

  std::vector<Variable> vars = variables_in(store);
  ASSERT_EQ(vars.size(), 3u);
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
  for (Variable const &v : vars)
    EXPECT_EQ(v.attributes, 0x27u) << v.name;

  // A dbx follows db, as a variable of the same database.
  Bytes dbx = u_boot_with_slot();
  fill_key_slot(dbx, keys_of(list, list, db, list), "u-boot.bin");
  std::vector<Variable> with_dbx
    = variables_in(Bytes(dbx.begin() + 1000, dbx.begin() + 1000 + key_slot_size));
  ASSERT_EQ(with_dbx.size(), 4u);
  EXPECT_EQ(with_dbx[2].data, db);
  EXPECT_EQ(with_dbx[3].name, "dbx");
  EXPECT_EQ(with_dbx[3].guid, security_db);
  EXPECT_EQ(with_dbx[3].data, list);
  EXPECT_EQ(with_dbx[3].attributes, 0x27u);
}

TEST(SecureBootKeySlot, IsFilledOnlyOnceAndOnlyWithWhatFits)
{
  EXPECT_NE(error_of([] {
              Bytes list = signature_lists_of_certificates(certificate(), "test");
              Bytes filled = u_boot_with_slot();
              fill_key_slot(filled, keys_of(list, list, list), "u-boot.bin");
              fill_key_slot(filled, keys_of(list, list, list), "u-boot.bin");
            }).find("'u-boot.bin' has no empty key slot"),
            std::string::npos);
  EXPECT_NE(error_of([] {
              Bytes plain(20000, 0);
              fill_key_slot(plain, {}, "plain.bin");
            }).find("'plain.bin' has no empty key slot"),
            std::string::npos);
  EXPECT_NE(error_of([] {
              Bytes list = signature_lists_of_certificates(certificate(), "test");
              Bytes db;
              while (db.size() < key_slot_size)
                db.insert(db.end(), list.begin(), list.end());
              Bytes u_boot = u_boot_with_slot();
              Bytes before = u_boot;
              try
                {
                  fill_key_slot(u_boot, keys_of(list, list, db), "u-boot.bin");
                }
              catch (Host_error const &)
                {
                  EXPECT_EQ(u_boot, before);
                  throw;
                }
            }).find("more than the 12288 of the key slot"),
            std::string::npos);
}

}
