# Single entry point for building Drelmo.
#   make test   install what is missing, configure, build and run every test
#   make demo   build the tool and plug-in and write the demo images into drelmo-demo/
# Warnings are errors when CI is set (as in CI) or with WERROR=ON.

BUILD_DIR ?= build
BUILD_TYPE ?= Release
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
WERROR ?= $(if $(CI),ON,OFF)

.PHONY: all deps configure build test demo clean

all: build

deps:
	@scripts/install-deps.sh

configure: deps
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DDRELMO_WERROR=$(WERROR)

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

demo: build
	$(BUILD_DIR)/bin/drelmo demo -o drelmo-demo

clean:
	rm -rf $(BUILD_DIR)
