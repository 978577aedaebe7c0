#pragma once
// What the fuzz harnesses share: splitting one input into parts, the sound
// payloads a part replaces when the input has none, packing, and whole boots
// on a small simulated board whose memory is reused from run to run.
//
// Every harness defines LLVMFuzzerTestOneInput. Under `make fuzz` libFuzzer
// drives it (clang, ASan and UBSan); in `make test` replay_main.cc feeds it
// the saved inputs of fuzz/corpus and fuzz/crashes, built with the normal
// compiler. A harness stops the process (abort) only where the code broke a
// promise it makes; every clean ending of a boot is an ordinary result.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>
#include "hostlib/packer.h"
#include "sim/sim_board.h"

using Bytes = std::vector<std::uint8_t>;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size);

namespace Fuzz {

// Parts of an input are separated by this marker, so that seeds are plain
// concatenations of real files.
constexpr char part_marker[] = "\n--zq-fuzz-part--\n";
std::vector<Bytes> split_parts(const std::uint8_t *data, std::size_t size);
// The reverse, for writing seeds.
Bytes join_parts(std::vector<Bytes> const &parts);

std::string text_of(Bytes const &part); // up to its first NUL

// Sound ELF images of the test payloads' shape: a kernel with info page and
// options record, a root pager and a root task.
Bytes test_kernel();
Bytes test_root_pager();
Bytes test_root_task();

// A packed image of the stand-in bare bootstrapper with these modules.
Pack_input payload_input(Bytes kernel, Bytes root_pager, Bytes root_task,
                         std::string bootstrap_cmdline = "",
                         std::string kernel_cmdline = "ombrel -nokdx");
Bytes pack(Pack_input const &input);

// One whole boot of a packed image on a small board of the given model; the
// memory is made once per model and cleared for every run. Returns how it
// ended; an image the firmware would not load ends as Returned.
Sim_board::Outcome boot(Board_model model, Bytes const &image, Bytes const &dtb = {});

// The same board with the image loaded, handed to `run`; false without
// calling it when the firmware would not load the image.
bool on_board(Board_model model, Bytes const &image, std::function<void(Sim_board &)> const &run);

}
