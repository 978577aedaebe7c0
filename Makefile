# Front door (make help shows this): the README's commands over the one CMake
# build graph (CMakeLists.txt), configured in BUILD/host with every output in BUILD.
#   make run    build, pack a demo image, boot it on the emulated Raspberry Pi 3
#   make run BOARD=rpi3|rpi4|virt IMAGE=FILE [FIRMWARE=NAME] [UNTIL=TEXT] [TIMEOUT=SECONDS]
#            [CPU=NAME] [VARS=FILE]
#               boot a packed image of your own (without IMAGE: the demo) on
#               that emulated board under that firmware; see the README
#   make run CARD=FILE [BOARD=rpi3|rpi4] [UNTIL=TEXT] [TIMEOUT=SECONDS]
#               boot a card that zqimage sdcard wrote as it is: its own
#               U-Boot and tree (Secure Boot cards too)
#   make run NET=1 BOARD=virt FIRMWARE=u-boot-2023.01 [IMAGE=FILE]
#               the network boot of a card of zqimage sdcard --netboot, with
#               its script, on virt under U-Boot qemu_arm64: the image comes
#               by TFTP from QEMU's user-mode network
#   make run ... GDB=1|wait|bootstrap [KERNEL=ELF]
#               the same board halted under the debugger: on the kernel's
#               entry with the symbols of KERNEL, in the bootstrapper's
#               boot steps, or waiting for a debugger of your own
#               (docs/debugging.md)
#   make test   every test: host unit tests, tool tests, emulated boots
#   make image  build/bootstrap.efi (bare image), build/zqimage (image builder)
#               and build/host/zqsim (simulator); also what plain "make" does
#   make payloads  the test payloads and the demo's description, build/payloads
#   make examples  the example kernel, build/examples/hello-kernel/hello-kernel.elf
#   make install  the tools, the bare image, the kernel contract header with its
#               pkg-config file, the example kernel, documentation and man
#               pages under PREFIX (default /usr/local), staged below DESTDIR
#               when given
#   make bench  speed and memory figures (bench/run.sh)
#   make fuzz   every fuzz harness for FUZZ_SECONDS each (fuzz/run.sh), in BUILD/fuzz
#   make clean  removes BUILD
#   make help   this text
# Every target that builds runs the setup script first, so each works alone on
# a fresh machine. BUILD=DIR puts everything in DIR instead of build (the
# downloads of the setup script in DIR/deps too). V=1 shows the full commands
# of every step; JOBS=N runs N of them at once (default: one per processor).

BUILD      := build
HOST_BUILD := $(BUILD)/host
JOBS       ?= $(shell nproc)

.PHONY: setup configure build image payloads examples test run bench install fuzz clean help
.DEFAULT_GOAL := image

ifeq ($(V),1)
CMAKE_VERBOSE := --verbose
else
CMAKE_VERBOSE :=
endif

setup:
	@JOBS=$(JOBS) bash scripts/setup.sh $(BUILD)/deps

# Configured once: the build reruns cmake by itself whenever a CMake file
# changes (each folder's CMakeLists.txt names its sources), and a needless reconfigure would rewrite
# generated headers and rebuild what includes them. A build folder configured
# otherwise (another build type, other output folders) is configured again.
# The tools ship optimised, with debugging information kept; the tests run on
# the same build, with every option (tests, emulated boots, benchmarks) at
# its default, on.
HOST_CONFIGURATION := -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZQ_OUTPUT_DIR=$(abspath $(BUILD)) \
                      -DZQ_DEPS_DIR=$(abspath $(BUILD))/deps
configured = sed -n 's/^\(CMAKE_BUILD_TYPE\|ZQ_OUTPUT_DIR\|ZQ_DEPS_DIR\):[A-Z]*=/-D\1=/p' \
               $(HOST_BUILD)/CMakeCache.txt 2>/dev/null | LC_ALL=C sort | tr '\n' ' '
configure: setup
	@[ "$$($(configured))" = "$(sort $(HOST_CONFIGURATION)) " ] && [ -f $(HOST_BUILD)/Makefile ] || \
	  cmake -S . -B $(HOST_BUILD) $(HOST_CONFIGURATION) -DCMAKE_RULE_MESSAGES=OFF >/dev/null

# What each command needs of the graph ("aarch64": the bare image, the
# payloads and the example). The commands given together are built by one
# cmake --build, so that even make -j never runs two builds in one folder.
needs.image    := zqimage zqsim aarch64
needs.payloads := aarch64
needs.examples := aarch64
needs.run      := zqimage $(if $(IMAGE)$(CARD),$(if $(GDB),zqsim aarch64),zqsim aarch64)
needs.install  := zqimage zqsim aarch64
needs.test     := all
needs.bench    := all benchmarks
needs.fuzz     := all
BUILD_TARGETS  := $(sort $(foreach goal,$(or $(MAKECMDGOALS),$(.DEFAULT_GOAL)),$(needs.$(goal))))

build: configure
	@cmake --build $(HOST_BUILD) -j $(JOBS) $(CMAKE_VERBOSE) --target $(BUILD_TARGETS) \
	  -- --no-print-directory

image payloads examples: build

# --progress keeps a terminal to one running line plus every failure in full;
# into a pipe or a file each test still gets its own line. In a
# continuous-integration run (CI=true) a test that skips fails the run.
TEST_RESULTS := $(abspath $(HOST_BUILD))/test-results.xml
test: build
	@cd $(HOST_BUILD) && ctest --progress --output-on-failure -j $(JOBS) --output-junit $(TEST_RESULTS)
	@$(if $(filter true,$(CI)),bash mk/check_no_skips.sh $(TEST_RESULTS))

# The command line's values, each one shell word; an image of your own needs
# only the image builder, which writes the disk it boots from.
shell_word = '$(subst ','\'',$(1))'
RUN_ARGS = $(if $(BOARD),--board $(call shell_word,$(BOARD))) \
           $(if $(IMAGE),--image $(call shell_word,$(abspath $(IMAGE)))) \
           $(if $(CARD),--card $(call shell_word,$(abspath $(CARD)))) \
           $(if $(FIRMWARE),--firmware $(call shell_word,$(FIRMWARE))) \
           $(if $(UNTIL),--until $(call shell_word,$(UNTIL))) \
           $(if $(TIMEOUT),--timeout $(call shell_word,$(TIMEOUT))) \
           $(if $(CPU),--cpu $(call shell_word,$(CPU))) \
           $(if $(VARS),--vars $(call shell_word,$(abspath $(VARS)))) \
           $(if $(GDB),--gdb $(call shell_word,$(GDB))) \
           $(if $(NET),--net $(call shell_word,$(NET))) \
           $(if $(KERNEL),--kernel $(call shell_word,$(abspath $(KERNEL))))

run: build
	@ZQ_DEPS_DIR=$(abspath $(BUILD))/deps bash test/system/run-demo.sh $(BUILD) $(RUN_ARGS)

# Figures of speed and memory, measured side by side; never part of test.
bench: build
	@bash bench/run.sh $(BUILD)

install: build
	@PREFIX=$(PREFIX) DESTDIR=$(DESTDIR) bash scripts/install.sh $(HOST_BUILD)/zqimage \
	  $(HOST_BUILD)/zqsim $(BUILD)/bootstrap.efi $(BUILD)/man

# The fuzz harnesses of fuzz/, built with clang for libFuzzer, ASan and UBSan
# in a build of their own (the harnesses alone); never part of test (which
# replays their saved inputs). Seeds come from the image, the payloads and
# the board trees of the main build.
FUZZ_BUILD   := $(BUILD)/fuzz
FUZZ_SECONDS ?= 180
fuzz: build
	@[ -f $(FUZZ_BUILD)/Makefile ] || \
	  CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -DZQ_FUZZ=ON -DZQ_IMAGE=OFF -DZQ_TESTS=OFF \
	    -DZQ_SYSTEM_TESTS=OFF -DZQ_BENCHMARKS=OFF -DZQ_OUTPUT_DIR=$(abspath $(FUZZ_BUILD)) \
	    -DZQ_DEPS_DIR=$(abspath $(BUILD))/deps \
	    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_RULE_MESSAGES=OFF >/dev/null
	@cmake --build $(FUZZ_BUILD) -j $(JOBS) $(CMAKE_VERBOSE) --target fuzzers -- --no-print-directory
	@bash fuzz/run.sh $(BUILD) $(FUZZ_SECONDS) $(FUZZ_HARNESSES)

clean:
	rm -rf $(BUILD)

# The front-door comment at the top of this file.
help:
	@sed -n '1,/^$$/s/^# \{0,1\}//p' $(firstword $(MAKEFILE_LIST))
