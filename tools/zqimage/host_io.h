#pragma once
// Input and output helpers shared by the host tools (zqimage, zqsim).

#include <cstdint>
#include <string>
#include <vector>

// The whole file at path. Throws Pack_error "cannot read WHAT 'PATH': REASON"
// when it cannot be opened or read, a directory included.
std::vector<std::uint8_t> read_file(std::string const &path, std::string const &what);

// Bytes from an image or from simulated memory as text for a terminal: every
// byte that is not printable ASCII shows as \xNN.
std::string printable(std::string const &bytes);
