#pragma once
// Keys and certificates made for a test with openssl, efitools and sbsign,
// as an owner makes them (docs/secure-boot.md), in a folder of the test's
// own: NAME.key and NAME.crt for each. Only the tests include this.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>
#include "hostlib/host_io.h"

struct Made_keys
{
  Temp_dir dir{"made-keys"};

  // NAME.key and NAME.crt, self-signed and valid for ten years; `extensions`
  // are more -addext arguments.
  void self_signed(std::string const &name, std::string const &extensions = "") const
  {
    run("openssl req -x509 -newkey rsa:2048 -nodes -subj '/CN=" + name + "/' -days 3650 -keyout "
        + name + ".key -out " + name + ".crt " + extensions + " 2>/dev/null");
  }
  // Self-signed, valid from `from` to `to` (YYYYMMDDHHMMSSZ), through a
  // certificate authority of openssl ca's that keeps no state.
  void self_signed_for(std::string const &name, std::string const &from,
                       std::string const &to) const
  {
    run("mkdir -p ca && : > ca/index.txt && echo 01 > ca/serial && printf '"
        "[ca]\\ndefault_ca = d\\n[d]\\ndatabase = ca/index.txt\\nnew_certs_dir = ca\\n"
        "serial = ca/serial\\ndefault_md = sha256\\npolicy = p\\n[p]\\ncommonName = supplied\\n'"
        " > ca.cnf && openssl req -new -newkey rsa:2048 -nodes -subj '/CN="
        + name + "/' -keyout " + name + ".key -out " + name
        + ".csr 2>/dev/null && openssl ca -batch -config ca.cnf -selfsign -keyfile " + name
        + ".key -in " + name + ".csr -startdate " + from + " -enddate " + to + " -out " + name
        + ".crt 2>/dev/null");
  }
  // NAME.key and NAME.crt issued by the certificate `by`.
  void issued(std::string const &name, std::string const &by) const
  {
    run("openssl req -new -newkey rsa:2048 -nodes -subj '/CN=" + name + "/' -keyout " + name
        + ".key -out " + name + ".csr 2>/dev/null && openssl x509 -req -in " + name + ".csr -CA "
        + by + ".crt -CAkey " + by + ".key -CAcreateserial -days 365 -out " + name
        + ".crt 2>/dev/null");
  }
  // VAR.auth setting VAR to the certificates of `certs` (names, in order),
  // signed with `signer`'s key, as sign-efi-sig-list writes it.
  std::vector<std::uint8_t> auth(std::string const &var, std::vector<std::string> const &certs,
                                 std::string const &signer) const
  {
    std::string esl = "cat";
    for (std::string const &c : certs)
      {
        run("cert-to-efi-sig-list -g 11111111-2222-3333-4444-555555555555 " + c + ".crt " + c
            + ".esl");
        esl += " " + c + ".esl";
      }
    run(esl + " > lists.esl && sign-efi-sig-list -g 11111111-2222-3333-4444-555555555555 -k "
        + signer + ".key -c " + signer + ".crt " + var + " lists.esl out.auth > /dev/null");
    return bytes("out.auth");
  }
  // The image file `image` of the folder signed with `signer`'s key into `out`.
  void sign(std::string const &image, std::string const &signer, std::string const &out) const
  {
    run("sbsign --key " + signer + ".key --cert " + signer + ".crt --output " + out + " " + image
        + " > /dev/null 2>&1");
  }

  void run(std::string const &command) const
  {
    std::string line = "cd '" + dir.path().string() + "' && " + command;
    ASSERT_EQ(std::system(line.c_str()), 0) << line;
  }
  std::string file(std::string const &name) const { return (dir.path() / name).string(); }
  std::vector<std::uint8_t> bytes(std::string const &name) const
  {
    return read_file(file(name), "test file");
  }
};
