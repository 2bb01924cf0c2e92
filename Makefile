# LatchKeep: `make run` to start the application, `make test` to run every test.
BUILD ?= build
JOBS ?= $(shell nproc)
PREFIX ?= $(if $(filter 0,$(shell id -u)),/usr/local,$(HOME)/.local)
CMAKE_FLAGS ?=
ifeq ($(CI),true)
CMAKE_FLAGS += -DLATCHKEEP_WERROR=ON
endif

.PHONY: deps configure build test run install uninstall bench screenshots clean

deps:
	@scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=$(PREFIX) $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	@ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) --timeout 600

run: build
	@if [ -x $(BUILD)/bin/latchkeep ]; then exec $(BUILD)/bin/latchkeep; \
	else exec $(BUILD)/bin/latchkeep-cli --help; fi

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
