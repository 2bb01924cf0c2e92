# LatchKeep: `make run` to start the application, `make test` to run every test.
BUILD ?= build
JOBS ?= $(shell nproc)
PREFIX ?= $(if $(filter 0,$(shell id -u)),/usr/local,$(HOME)/.local)
CMAKE_FLAGS ?=
ifeq ($(CI),true)
CMAKE_FLAGS += -DLATCHKEEP_WERROR=ON
endif

# What the window needs to run: itself, and the tools it starts.
APP_TARGETS = latchkeep latchkeep-cli latchkeep-image

.PHONY: deps configure build app test test-vm test-debian13 run install uninstall bench bench-vm screenshots clean

deps:
	@scripts/install-deps

configure: deps
	@scripts/configure $(BUILD) -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=$(PREFIX) $(CMAKE_FLAGS)

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

app: configure
	@cmake --build $(BUILD) -j $(JOBS) --target $(APP_TARGETS)

test: build
	@ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) --timeout 600

# The kernel's path for opened items (udisks2, loop device, dm-crypt, ext4),
# tested inside a Debian 12 guest under qemu: it needs what only a desktop
# has. As root; the guest is built once and kept (scripts/test-vm).
test-vm: build
	@scripts/test-vm $(BUILD) test

# make bench inside the guest: the kernel's path beside our own server and gocryptfs.
bench-vm: build
	@scripts/test-vm $(BUILD) bench

# The same suite inside a Debian 13 system made from the archive, built in
# build-debian13/; needs root and mmdebstrap (scripts/container says all).
test-debian13:
	@scripts/container trixie make --no-print-directory test BUILD=build-debian13

# Checked before anything is built: without a display the window can't open.
run:
	@if [ -z "$${DISPLAY:-}$${WAYLAND_DISPLAY:-}$${QT_QPA_PLATFORM:-}" ]; then \
	  echo "make run: there is no display to show the LatchKeep window on (neither DISPLAY nor" \
	       "WAYLAND_DISPLAY is set). Start it from a desktop session, or use the command line," \
	       "which needs none: make app, then $(BUILD)/bin/latchkeep-cli --help." >&2; \
	  exit 1; \
	fi
	@$(MAKE) --no-print-directory app
	@exec $(BUILD)/bin/latchkeep

install: build
	@cmake --install $(BUILD) --prefix $(PREFIX)
	@scripts/post-install $(PREFIX)

uninstall:
	@scripts/uninstall $(BUILD) $(PREFIX)

bench: build
	@bench/run $(BUILD)

screenshots: build
	@scripts/screenshots $(BUILD)

clean:
	rm -rf $(BUILD)

# build/latchkeep_<version>_<arch>.deb; install it with `apt install ./build/latchkeep_*.deb`.
.PHONY: deb
deb: build
	@cd $(BUILD) && cpack -G DEB
