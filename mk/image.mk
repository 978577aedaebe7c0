# The AArch64 UEFI image: $(BUILD)/bootstrap.efi, intermediates in $(BUILD)/image.
# Run from the top of the tree: make -f mk/image.mk BUILD=build [V=1]
#
# Every *.cc under src/ and drivers/ but the host-only *.host.cc goes in
# (*.image.cc are the image-only ones). The link is a position-independent
# shared object at 0 that gnu-efi's start-up code relocates itself, then
# copied out as a flat file whose offsets are the image's RVAs.

BUILD ?= build
OUT   := $(BUILD)/image

include mk/steps.mk

CROSS   := aarch64-linux-gnu-
CXX     := $(CROSS)g++
LD      := $(CROSS)ld
OBJCOPY := $(CROSS)objcopy
READELF := $(CROSS)readelf
NM      := $(CROSS)nm
AR      := $(CROSS)ar
OBJDUMP := $(CROSS)objdump

EFI_LIB := /usr/lib
# Unpacked by scripts/setup.sh, always under the top build directory.
FDT     := build/deps/libfdt-arm64
CRT0    := $(EFI_LIB)/crt0-efi-aarch64.o
# The firmware library with its own memcpy and memset made weak: its byte
# loops give way to the image's copy routines, for its own calls as well.
EFI_WEAK := $(OUT)/libefi.a
LIBS    := $(FDT)/usr/lib/aarch64-linux-gnu/libfdt.a $(EFI_WEAK) $(EFI_LIB)/libgnuefi.a
LDS     := mk/bootstrap.lds

# memcpy and memmove: picolibc's optimised AArch64 routines, taken as they
# are from its release archive (assembly on general registers only, no
# thread-local storage, no errno). Its optimised memset fills with SIMD
# registers, which the image does not use: memset is the runtime's own
# (src/runtime/string.image.cc).
PICOLIBC      := /usr/lib/picolibc/aarch64-linux-gnu/lib/release/libc.a
COPY_MEMBERS  := memcpy.S.o memmove.S.o
COPY_ROUTINES := $(COPY_MEMBERS:%=$(OUT)/picolibc/%)

# Freestanding C++ without exceptions or run-time type information. Hidden
# visibility and no GNU_UNIQUE symbols keep every reference inside the link,
# so the only dynamic relocations left are R_AARCH64_RELATIVE, the one kind
# the start-up code applies. No floating-point or SIMD registers: the
# firmware does not promise them to an application.
CODE_FLAGS := -std=c++17 -O2 \
  -ffreestanding -fno-exceptions -fno-rtti -fno-threadsafe-statics \
  -fno-asynchronous-unwind-tables -fpic -fvisibility=hidden -fno-gnu-unique \
  -fshort-wchar -fno-stack-protector -mgeneral-regs-only \
  -ffunction-sections -fdata-sections
# The runtime's own string functions must not be turned into calls of
# themselves.
RUNTIME_FLAGS := -fno-tree-loop-distribute-patterns

CXXFLAGS := $(CODE_FLAGS) $(WARNINGS) \
  -Iinclude -Isrc -Idrivers -I. -I/usr/include/efi -I/usr/include/efi/aarch64 -I$(FDT)/usr/include \
  -MMD -MP

LDFLAGS := -nostdlib -shared -Bsymbolic --no-undefined -z norelro -z noexecstack \
  --no-warn-rwx-segments --gc-sections --exclude-libs ALL --build-id=none -T $(LDS)

SOURCES := $(shell find src drivers -name '*.cc' ! -name '*.host.cc' | LC_ALL=C sort)
BUILD_LINE := $(OUT)/generated/build_info.cc
OBJECTS := $(SOURCES:%.cc=$(OUT)/%.o) $(BUILD_LINE:%.cc=%.o)

.PHONY: all force print-code-flags print-runtime-flags print-copy-routines
all: $(BUILD)/bootstrap.efi

# test/runtime compiles image sources for its AArch64 Linux programs with
# the image's own flags, and tests the same copy routines.
print-code-flags:
	@echo $(CODE_FLAGS)
print-runtime-flags:
	@echo $(RUNTIME_FLAGS)
print-copy-routines:
	@echo $(PICOLIBC) $(COPY_MEMBERS)

$(OUT)/src/runtime/%.o: CXXFLAGS += $(RUNTIME_FLAGS)

$(OUT)/%.o: %.cc
	@mkdir -p $(@D)
	$(call step,CXX,$<)
	$(Q)$(CXX) $(CXXFLAGS) -c $< -o $@

$(BUILD_LINE:%.cc=%.o): $(BUILD_LINE)
	$(call step,CXX,$<)
	$(Q)$(CXX) $(CXXFLAGS) -c $< -o $@

# Rewritten only when the line changes, so it is safe to ask every time.
$(BUILD_LINE): force
	@bash mk/build_line.sh $@ $(CXX)

$(EFI_WEAK): $(EFI_LIB)/libefi.a
	@mkdir -p $(@D)
	$(call step,OBJCOPY,$@)
	$(Q)$(OBJCOPY) --weaken-symbol=memcpy --weaken-symbol=memset $< $@

# Taken out together and checked to stand alone (mk/check_copy_routines.sh).
$(COPY_ROUTINES) &: $(PICOLIBC) mk/check_copy_routines.sh
	@mkdir -p $(OUT)/picolibc
	$(call step,AR,$(COPY_ROUTINES))
	$(Q)cd $(OUT)/picolibc && $(AR) x $(PICOLIBC) $(COPY_MEMBERS)
	@bash mk/check_copy_routines.sh $(READELF) $(NM) $(OBJDUMP) $(COPY_ROUTINES) || \
	  { rm -f $(COPY_ROUTINES); exit 1; }

# Fails when the link holds a dynamic relocation of any kind other than
# R_AARCH64_RELATIVE: the start-up code would skip it silently and leave a
# pointer unrelocated.
$(OUT)/bootstrap.so: $(CRT0) $(OBJECTS) $(COPY_ROUTINES) $(LIBS) $(LDS) mk/check_relocations.sh
	$(call step,LD,$@)
	$(Q)$(LD) $(LDFLAGS) -o $@.tmp $(CRT0) $(OBJECTS) $(COPY_ROUTINES) $(LIBS)
	@bash mk/check_relocations.sh $@.tmp $(READELF) || { rm -f $@.tmp; exit 1; }
	@mv $@.tmp $@

# Padded up to _edata: the firmware refuses an image whose data section runs
# past the end of the file.
$(BUILD)/bootstrap.efi: $(OUT)/bootstrap.so
	$(call step,OBJCOPY,$@)
	$(Q)$(OBJCOPY) -O binary -j .text -j .dynamic -j .data -j .rela.dyn \
	  --pad-to=0x$$($(NM) $< | awk '$$3 == "_edata" { print $$1 }') $< $@

-include $(OBJECTS:.o=.d)
