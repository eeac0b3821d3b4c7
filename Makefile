# Thin wrapper over CMake.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: all build test demo bench bench-maint clean sanitize install fuzz deb

all: build

# WERROR=ON (as CI builds) makes compiler warnings errors (-DTARKEL_WERROR=ON) in the build
# folders of make build, test, sanitize and fuzz; WERROR=OFF turns that off again.
WERROR ?=
WERROR_FLAG = $(if $(WERROR),-DTARKEL_WERROR=$(WERROR))

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(WERROR_FLAG)

build: $(BUILD)/CMakeCache.txt
ifneq ($(WERROR),)
	cmake -S . -B $(BUILD) $(WERROR_FLAG) >/dev/null
endif
	cmake --build $(BUILD) -j $(JOBS)

# The Debian packages the tests use: the build tools, the archivers, faketime, the peers
# crashmail and binkd, python3, and util-linux (flock, setpriv). Run as root, make test installs
# the missing ones first (as make demo does); anyone else is told which are missing, and the
# tests that need them are skipped (never under CI) and counted after ctest's summary.
TEST_PACKAGES = cmake g++ make libgtest-dev libgmock-dev arc zip unzip faketime crashmail binkd \
	python3 util-linux fuse3 libfuse3-dev pkg-config
test:
	./demo/install-deps $(TEST_PACKAGES)
	$(MAKE) build
	./scripts/run-tests $(BUILD) $(JOBS) $(TEST_PACKAGES)

# Every test again, on a build with AddressSanitizer and UndefinedBehaviorSanitizer (build-asan):
# a report from any program a test runs fails the test sanitizer_reports, which prints it
# (cmake/sanitize.cmake).
sanitize:
	cmake -S . -B build-asan -DTARKEL_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug $(WERROR_FLAG)
	cmake --build build-asan -j $(JOBS)
	./scripts/run-tests build-asan $(JOBS) $(TEST_PACKAGES)

# The demonstration node (demo/). Missing Debian packages are installed first (as root), so
# the build can run at all; then the build, then the demonstration itself.
demo:
	./demo/install-deps
	$(MAKE) build
	BUILD=$(BUILD) ./demo/run-demo

# Benchmark: tarkel IMPORT and EXPORT against the floor program on three generated workloads
# (bench/README.md). Release build in its own folder; workloads, run copies and logs under
# ${TMPDIR:-/tmp}/tarkel-bench. Quick subset: make bench BENCH_ARGS="--only small --runs 3"
BENCH_BUILD ?= build-release
BENCH_ARGS ?=
bench:
	cmake -S . -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BENCH_BUILD) -j $(JOBS) --target tarkel tarkmaint bench_floor
	python3 bench/run-bench --build $(BENCH_BUILD) $(BENCH_ARGS)
	python3 bench/run-maint-bench --build $(BENCH_BUILD) $(MAINT_BENCH_ARGS)

# The upkeep alone: tarkmaint purging and packing an area of 30,000 messages to 5,000 against
# the floor doing the same deletes and renames (bench/run-maint-bench).
MAINT_BENCH_ARGS ?=
bench-maint:
	cmake -S . -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BENCH_BUILD) -j $(JOBS) --target tarkmaint bench_floor
	python3 bench/run-maint-bench --build $(BENCH_BUILD) $(MAINT_BENCH_ARGS)

# Fuzzing: every parser of outside input under libFuzzer with AddressSanitizer and
# UndefinedBehaviorSanitizer (clang, build-fuzz), FUZZ_SECONDS each after replaying its
# regressions; seeds in fuzz/corpus/, crashes kept in a scratch dir (fuzz/run-fuzz).
FUZZ_SECONDS ?= 60
fuzz:
	FUZZ_SECONDS=$(FUZZ_SECONDS) TARKEL_WERROR=$(WERROR) bash fuzz/run-fuzz

clean:
	rm -rf $(BUILD) build-asan $(DEB_BUILD)

# make deb: the Debian package tarkel_<version>_<arch>.deb in this folder (CPack's DEB
# generator, cmake/package.cmake): a release build of the programs alone in $(DEB_BUILD), with
# Debian's hardening flags (dpkg-buildflags), stripped. Install it with
# sudo apt-get install ./tarkel_*.deb; scripts/check-package checks it.
DEB_BUILD ?= build-deb
deb: export DEB_BUILD_MAINT_OPTIONS = hardening=+all
deb:
	cmake -S . -B $(DEB_BUILD) -DCMAKE_BUILD_TYPE=Release -DTARKEL_PACKAGE=ON \
	  -DCMAKE_CXX_FLAGS="$$(dpkg-buildflags --get CPPFLAGS) $$(dpkg-buildflags --get CXXFLAGS)" \
	  -DCMAKE_EXE_LINKER_FLAGS="$$(dpkg-buildflags --get LDFLAGS)"
	cmake --build $(DEB_BUILD) -j $(JOBS)
	cd $(DEB_BUILD) && cpack -G DEB

# make install [PREFIX=dir]: tarkel, pkxarc and pkarc into $(PREFIX)/bin and the manual page into
# $(PREFIX)/share/man/man1; PREFIX is /usr/local unless given.
install:
	cmake -S . -B $(BUILD) -DCMAKE_INSTALL_PREFIX=$(abspath $(or $(PREFIX),/usr/local))
	cmake --build $(BUILD) -j $(JOBS) --target tarkel pkxarc pkarc tarkmaint tarkpost
	cmake --install $(BUILD)
