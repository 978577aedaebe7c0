# Front door.
#   make run    build, pack a demo image, boot it on the emulated Raspberry Pi 3
#   make test   every test: host unit tests, tool tests, emulated boots
#   make image  build/bootstrap.efi (bare image) and build/zqimage (image builder)
# Every target runs the setup script first, so each works alone on a fresh machine.

BUILD      := build
HOST_BUILD := $(BUILD)/host
JOBS       ?= $(shell nproc)

.PHONY: setup image host payloads test run clean

setup:
	@bash scripts/setup.sh

host: setup
	@cmake -S . -B $(HOST_BUILD) -DCMAKE_BUILD_TYPE=Debug >/dev/null
	@cmake --build $(HOST_BUILD) -j $(JOBS) -- --no-print-directory

image: host
	@$(MAKE) --no-print-directory -f mk/image.mk BUILD=$(BUILD) -j $(JOBS)
	@cp $(HOST_BUILD)/zqimage $(BUILD)/zqimage

payloads: setup
	@$(MAKE) --no-print-directory -f mk/payloads.mk BUILD=$(BUILD) -j $(JOBS)

test: image payloads
	@cd $(HOST_BUILD) && ctest --output-on-failure -j $(JOBS)

run: image payloads
	@bash test/system/run-demo.sh $(BUILD)

clean:
	rm -rf $(BUILD)
