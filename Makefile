# Front door.
#   make run    build, pack a demo image, boot it on the emulated Raspberry Pi 3
#   make run BOARD=rpi3|rpi4|virt IMAGE=FILE [UNTIL=TEXT] [TIMEOUT=SECONDS]
#               boot a packed image of your own (without IMAGE: the demo) on
#               that emulated board; see the README
#   make test   every test: host unit tests, tool tests, emulated boots
#   make bench  speed and memory figures (bench/run.sh)
#   make install  the tools, the bare image, documentation and man pages under
#               PREFIX (default /usr/local), staged below DESTDIR when given
#   make fuzz   every fuzz harness for FUZZ_SECONDS each (fuzz/run.sh), in build/fuzz
#   make image  build/bootstrap.efi (bare image), build/zqimage (image builder)
#               and build/host/zqsim (simulator); also what plain "make" does
#   make examples  the example kernel, build/examples/hello-kernel/hello-kernel.elf
# Every target runs the setup script first, so each works alone on a fresh machine.
# V=1 shows the full commands of every step.

# WARNINGS: the warnings setting of every target of ours (mk/warnings.cmake).
include mk/steps.mk

BUILD      := build
HOST_BUILD := $(BUILD)/host
JOBS       ?= $(shell nproc)

.PHONY: setup configure image host tools payloads examples test run bench fuzz clean
.DEFAULT_GOAL := image

# Quiet by default: a line per target or step, no "Nothing to be done" chatter.
ifeq ($(V),1)
SUBMAKE_QUIET :=
CMAKE_VERBOSE := --verbose
else
SUBMAKE_QUIET := -s
CMAKE_VERBOSE :=
endif

setup:
	@bash scripts/setup.sh

# Configured once: the build reruns cmake by itself whenever a CMake file or a
# globbed source list changes, and a needless reconfigure would rewrite
# generated headers and rebuild what includes them. A build folder configured
# with another build type is configured again. The tools ship optimised, with
# debugging information kept; the tests run on the same build.
HOST_BUILD_TYPE := RelWithDebInfo
configure: setup
	@grep -qx 'CMAKE_BUILD_TYPE:STRING=$(HOST_BUILD_TYPE)' $(HOST_BUILD)/CMakeCache.txt 2>/dev/null && \
	  [ -f $(HOST_BUILD)/Makefile ] || \
	  cmake -S . -B $(HOST_BUILD) -DCMAKE_BUILD_TYPE=$(HOST_BUILD_TYPE) -DCMAKE_RULE_MESSAGES=OFF >/dev/null

# Everything of the host build: the core, the tools and every test.
host: configure
	@cmake --build $(HOST_BUILD) -j $(JOBS) $(CMAKE_VERBOSE) -- --no-print-directory

# Only the image builder and the simulator, for image and run.
tools: configure
	@cmake --build $(HOST_BUILD) -j $(JOBS) $(CMAKE_VERBOSE) --target zqimage zqsim -- --no-print-directory

# build/zqimage is a link to the host build's program, so that both find
# zqimage's data directory build/share/zqimage (tools/host/sdcard.h).
image: tools
	@$(MAKE) --no-print-directory $(SUBMAKE_QUIET) -f mk/image.mk BUILD=$(BUILD) -j $(JOBS)
	@ln -sfn $(HOST_BUILD:$(BUILD)/%=%)/zqimage $(BUILD)/zqimage

payloads: setup
	@$(MAKE) --no-print-directory $(SUBMAKE_QUIET) -f mk/payloads.mk BUILD=$(BUILD) -j $(JOBS)

# The example kernel (examples/hello-kernel), built by its own Makefile as a
# user who copies it builds it, against this tree's header through the
# uninstalled pkg-config file the host build's configuration writes.
examples: configure
	@PKG_CONFIG_PATH=$(abspath $(HOST_BUILD))/pkgconfig \
	  $(MAKE) --no-print-directory $(SUBMAKE_QUIET) -C examples/hello-kernel \
	  OUT=$(abspath $(BUILD))/examples/hello-kernel WARNINGS="$(WARNINGS)"

# --progress keeps a terminal to one running line plus every failure in full;
# into a pipe or a file each test still gets its own line. In a
# continuous-integration run (CI=true) a test that skips fails the run.
TEST_RESULTS := $(abspath $(HOST_BUILD))/test-results.xml
test: host image payloads examples
	@cd $(HOST_BUILD) && ctest --progress --output-on-failure -j $(JOBS) --output-junit $(TEST_RESULTS)
	@$(if $(filter true,$(CI)),bash mk/check_no_skips.sh $(TEST_RESULTS))

# The command line's values, each one shell word; an image of your own needs
# only the image builder, which writes the disk it boots from.
shell_word = '$(subst ','\'',$(1))'
RUN_ARGS = $(if $(BOARD),--board $(call shell_word,$(BOARD))) \
           $(if $(IMAGE),--image $(call shell_word,$(abspath $(IMAGE)))) \
           $(if $(UNTIL),--until $(call shell_word,$(UNTIL))) \
           $(if $(TIMEOUT),--timeout $(call shell_word,$(TIMEOUT))) \
           $(if $(CPU),--cpu $(call shell_word,$(CPU)))

run: $(if $(IMAGE),tools,image payloads)
	@bash test/system/run-demo.sh $(BUILD) $(RUN_ARGS)

# Figures of speed and memory, measured side by side; never part of test.
bench: host image payloads
	@bash bench/run.sh $(BUILD)

install: image
	@PREFIX=$(PREFIX) DESTDIR=$(DESTDIR) bash scripts/install.sh $(HOST_BUILD)/zqimage \
	  $(HOST_BUILD)/zqsim $(BUILD)/bootstrap.efi $(BUILD)/man

# The fuzz harnesses of fuzz/, built with clang for libFuzzer, ASan and UBSan
# in a build of their own; never part of test (which replays their saved
# inputs). Seeds come from the image, the payloads and the board trees.
FUZZ_BUILD   := $(BUILD)/fuzz
FUZZ_SECONDS ?= 180
fuzz: image payloads host
	@[ -f $(FUZZ_BUILD)/Makefile ] || \
	  CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -DZQ_FUZZ=ON \
	    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_RULE_MESSAGES=OFF >/dev/null
	@cmake --build $(FUZZ_BUILD) -j $(JOBS) $(CMAKE_VERBOSE) --target fuzzers -- --no-print-directory
	@bash fuzz/run.sh $(BUILD) $(FUZZ_SECONDS) $(FUZZ_HARNESSES)

clean:
	rm -rf $(BUILD)
