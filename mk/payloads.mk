# The AArch64 test payloads the emulated hand-over tests pack: $(BUILD)/payloads/.
# Run from the top of the tree: make -f mk/payloads.mk BUILD=build [V=1]
#
#   test-kernel.elf      the test kernel: reports what it was handed, then resets
#   test-kernel-hyp.elf  the same with the feature "arm:hyp"
#   root-pager.elf       a root pager at fixed addresses
#   root-task.elf        a root task linked at 0 as a static position-independent
#                        executable, so the bootstrapper must move it
#   bad.elf              the root pager marked 32-bit: a file the loader refuses
#   data/*               data modules, the same bytes on every build
#   demo.toml            the README's demo image description, beside them

BUILD ?= build
OUT   := $(BUILD)/payloads
SRC   := test/payloads

include mk/steps.mk

CROSS   := aarch64-linux-gnu-
CXX     := $(CROSS)g++
CC      := $(CROSS)gcc
LD      := $(CROSS)ld
READELF := $(CROSS)readelf

# Freestanding, at fixed addresses (the cross compiler builds
# position-independent executables unless told otherwise).
FREESTANDING := -O2 $(WARNINGS) -ffreestanding -fno-stack-protector \
  -fno-asynchronous-unwind-tables -mgeneral-regs-only -MMD -MP
CXXFLAGS := -std=c++17 $(FREESTANDING) -fno-exceptions -fno-rtti -fno-threadsafe-statics \
  -fno-pic -fno-pie -Iinclude -Isrc
CFLAGS   := -std=c11 $(FREESTANDING) -fPIE
LDFLAGS  := -nostdlib -static -z max-page-size=4096 -z noexecstack --no-warn-rwx-segments \
  --build-id=none

OBJ  := $(OUT)/obj
DATA := $(OUT)/data/config.txt $(OUT)/data/small.bin $(OUT)/data/large.bin

.PHONY: all
all: $(OUT)/test-kernel.elf $(OUT)/test-kernel-hyp.elf $(OUT)/root-pager.elf \
     $(OUT)/root-task.elf $(OUT)/bad.elf $(DATA) $(OUT)/demo.toml

$(OBJ)/%.o: $(SRC)/%.cc
	@mkdir -p $(@D)
	$(call step,CXX,$<)
	$(Q)$(CXX) $(CXXFLAGS) -c $< -o $@

$(OBJ)/%-hyp.o: $(SRC)/%.cc
	@mkdir -p $(@D)
	$(call step,CXX,$<)
	$(Q)$(CXX) $(CXXFLAGS) -DTEST_KERNEL_HYP -c $< -o $@

$(OBJ)/%.o: $(SRC)/%.S
	@mkdir -p $(@D)
	$(call step,CC,$<)
	$(Q)$(CC) -c $< -o $@

$(OBJ)/task.o: $(SRC)/task.c
	@mkdir -p $(@D)
	$(call step,CC,$<)
	$(Q)$(CC) $(CFLAGS) -c $< -o $@

$(OUT)/test-kernel.elf: $(OBJ)/start.o $(OBJ)/kernel.o $(OBJ)/report.o $(SRC)/kernel.ld
	$(call step,LD,$@)
	$(Q)$(LD) $(LDFLAGS) -T $(SRC)/kernel.ld -o $@ $(filter %.o,$^)

$(OUT)/test-kernel-hyp.elf: $(OBJ)/start.o $(OBJ)/kernel-hyp.o $(OBJ)/report.o $(SRC)/kernel.ld
	$(call step,LD,$@)
	$(Q)$(LD) $(LDFLAGS) -T $(SRC)/kernel.ld -o $@ $(filter %.o,$^)

$(OUT)/root-pager.elf: $(OBJ)/pager.o $(SRC)/pager.ld
	$(call step,LD,$@)
	$(Q)$(LD) $(LDFLAGS) -T $(SRC)/pager.ld -o $@ $(OBJ)/pager.o

# The test depends on the root task having to move: refuse a link that is
# not a position-independent executable with a dynamic section placed at 0.
$(OUT)/root-task.elf: $(OBJ)/task.o
	$(call step,LD,$@)
	$(Q)$(LD) -nostdlib -pie --no-dynamic-linker -z max-page-size=4096 -z norelro -z noexecstack \
	  --build-id=none -e _start -o $@.tmp $<
	@$(READELF) -hlW $@.tmp | awk ' \
	  /Type:/ { dyn = ($$2 == "DYN") } \
	  $$1 == "DYNAMIC" { has_dynamic = 1 } \
	  $$1 == "LOAD" && !seen_load { seen_load = 1; at_zero = ($$3 == "0x0000000000000000") } \
	  END { if (!(dyn && has_dynamic && at_zero)) { \
	          print "payloads: root-task.elf is not a static PIE linked at 0" > "/dev/stderr"; exit 1 } }'
	@mv $@.tmp $@

# Byte 4 of the identification: class 1, a 32-bit file.
$(OUT)/bad.elf: $(OUT)/root-pager.elf
	$(call step,GEN,$@)
	$(Q)cp $< $@.tmp
	$(Q)printf '\001' | dd of=$@.tmp bs=1 seek=4 conv=notrunc status=none
	@mv $@.tmp $@

# Data modules: a text file, one smaller than a 1 KiB block, one spanning
# several pages with a size that is not a multiple of 4 KiB.
$(OUT)/data/config.txt:
	@mkdir -p $(@D)
	$(call step,GEN,$@)
	$(Q)seq 1 400 | sed 's/^/config line /' >$@

$(OUT)/data/small.bin:
	@mkdir -p $(@D)
	$(call step,GEN,$@)
	$(Q)head -c 128 /dev/zero | tr '\0' 'Q' >$@

$(OUT)/data/large.bin:
	@mkdir -p $(@D)
	$(call step,GEN,$@)
	$(Q)seq 1 20000 | tr '\n' ':' | head -c 70001 >$@

$(OUT)/demo.toml: $(SRC)/demo.toml
	@mkdir -p $(@D)
	$(call step,GEN,$@)
	$(Q)cp $< $@

-include $(wildcard $(OBJ)/*.d)
