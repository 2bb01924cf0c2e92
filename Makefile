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

.PHONY: deps configure build app test test-vm test-debian13 test-packages test-packages-debian13 run install uninstall bench bench-vm screenshots clean

deps:
	@scripts/install-deps

configure: deps
	@scripts/configure $(BUILD) -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=$(PREFIX) $(CMAKE_FLAGS)

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

app: configure
	@cmake --build $(BUILD) -j $(JOBS) --target $(APP_TARGETS)

# Each test that skips itself (as an ordinary user: those that need root)
# is named afterwards with its reason.
test: build
	@status=0; ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) --timeout 600 || status=$$?; \
	  scripts/test-skips $(BUILD); exit $$status

# The packages of `make deb`, installed in a fresh system of this release
# and used by an ordinary user; the same for Debian 13's, built there.
# Both need root and mmdebstrap, like test-debian13.
RELEASE := $(shell . /etc/os-release && echo $$VERSION_CODENAME)
test-packages: deb
	@scripts/container --bare $(RELEASE) sh tests/app/packages-test.sh $(BUILD)

test-packages-debian13:
	@scripts/container trixie make --no-print-directory deb BUILD=build-debian13
	@scripts/container --bare trixie sh tests/app/packages-test.sh build-debian13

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
	@scripts/install-deps bench/deps.txt
	@bench/run $(BUILD)

screenshots: build
	@scripts/screenshots $(BUILD)

clean:
	rm -rf $(BUILD)

# build/latchkeep-cli_<version>_<arch>.deb and build/latchkeep_<version>_<arch>.deb, for the
# release this system runs; install them with `apt install ./build/latchkeep*.deb`.
.PHONY: deb
deb: build
	@rm -f $(BUILD)/latchkeep*.deb
	@cd $(BUILD) && cpack -G DEB
