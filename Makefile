# Entry points: `make test` (install dependencies, build, run every test), `make asan`
# (the same under AddressSanitizer and UndefinedBehaviorSanitizer), `make tsan` (the tests of the
# code that starts threads under ThreadSanitizer), `make bench`, `make fuzz`,
# `make demo` (the whole road of the product in a fresh temporary directory),
# `make release` (the program as it is installed: a Release build, nothing else),
# `make install PREFIX=/usr/local` (that build, installed under PREFIX/bin, its documents under
# PREFIX/share/doc), `make install-check` (that install's document links, checked),
# `make format` and `make format-check`, `make compare` (side by side with restic and borg;
# installs them; takes several minutes).
JOBS ?= $(shell nproc)
WERROR ?= OFF
FUZZ_SECONDS ?= 60
PREFIX ?= /usr/local
# The test build (build/) has the benchmark programs and full debug information unless told
# otherwise: CI builds the same programs with DEBUG_INFO=none, which builds faster.
BENCH ?= ON
DEBUG_INFO ?= default
# lld links the large sanitizer programs several times faster than the default linker.
LINKER ?= lld
CMAKE_FLAGS = -G Ninja -DNORVO_WERROR=$(WERROR) -DNORVO_LINKER=$(LINKER)
BUILD_FLAGS = $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNORVO_BENCH=$(BENCH) \
  -DNORVO_DEBUG_INFO=$(DEBUG_INFO)
# The sanitizer builds: clang, unoptimised with the standard library's assertions (a Debug
# build), line tables only, no benchmarks. One build (build-asan/) serves both the tests under
# ASan and UBSan and the fuzz targets.
SAN_FLAGS = $(CMAKE_FLAGS) -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=Debug -DNORVO_DEBUG_INFO=lines -DNORVO_BENCH=OFF
ASAN_FLAGS = $(SAN_FLAGS) -DNORVO_SANITIZE=ON -DNORVO_FUZZ=ON
# The folders whose code starts threads or runs on them: the parallel helper, the JSON library
# (which decodes long byte arrays on several threads), the AEAD (which seals a large payload on
# several threads), storage, the engine and the program.
TSAN_DIRS = support/base support/json crates/norvocore-crypto crates/norvobackup-storage \
  crates/norvobackup-engine apps/cli
empty :=
space := $(empty) $(empty)
TSAN_FLAGS = $(SAN_FLAGS) -DNORVO_TSAN=ON -DNORVO_TEST_DIRS="$(subst $(space),;,$(TSAN_DIRS))"

.PHONY: all deps build test asan tsan bench compare demo fuzz release install install-check format \
  format-check clean

all: build

deps:
	bash scripts/install-deps.sh

build: deps
	cmake -S . -B build $(BUILD_FLAGS)
	cmake --build build -j $(JOBS)

test: build
	cd build && ctest --output-on-failure -j $(JOBS)

asan: deps
	cmake -S . -B build-asan $(ASAN_FLAGS)
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS)

tsan: deps
	cmake -S . -B build-tsan $(TSAN_FLAGS)
	cmake --build build-tsan -j $(JOBS)
	cd build-tsan && TSAN_OPTIONS=second_deadlock_stack=1 ctest --output-on-failure -j $(JOBS)

bench: deps
	cmake -S . -B build-bench $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=Release -DNORVO_TESTS=OFF
	cmake --build build-bench -j $(JOBS)
	bash scripts/run-benchmarks.sh build-bench

release: deps
	cmake -S . -B build-release $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=Release -DNORVO_TESTS=OFF \
	  -DNORVO_BENCH=OFF
	cmake --build build-release -j $(JOBS) --target zirirariduvudu

install: release
	cmake --install build-release --prefix $(PREFIX)

# What `make install` puts in place, installed into a temporary directory: every relative link of
# its documents, and of the source tree's, must lead to a file and heading that are there.
install-check: release
	tmp=$$(mktemp -d) && trap 'rm -rf "$$tmp"' EXIT && \
	  cmake --install build-release --prefix "$$tmp" >/dev/null && \
	  bash scripts/check-doc-links.sh "$$tmp" && bash scripts/check-doc-links.sh .

compare: deps
	bash scripts/compare.sh

fuzz: deps
	cmake -S . -B build-asan $(ASAN_FLAGS)
	cmake --build build-asan -j $(JOBS) --target norvo_fuzzers
	bash scripts/run-fuzzers.sh build-asan $(FUZZ_SECONDS)

demo: deps
	cmake -S . -B build $(BUILD_FLAGS)
	cmake --build build -j $(JOBS) --target zirirariduvudu
	bash scripts/demo.sh build/apps/cli/zirirariduvudu

format:
	git ls-files '*.cpp' '*.hpp' | xargs clang-format -i

format-check:
	git ls-files '*.cpp' '*.hpp' | xargs clang-format --dry-run -Werror

clean:
	rm -rf build build-asan build-tsan build-bench build-compare build-fuzz build-release
