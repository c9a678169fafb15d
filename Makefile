# Entry points: `make test` (install dependencies, build, run every test), `make asan`
# (the same under AddressSanitizer and UndefinedBehaviorSanitizer), `make bench`, `make fuzz`,
# `make demo` (the whole road of the product in a fresh temporary directory),
# `make install PREFIX=/usr/local` (a release build of the program, installed under PREFIX/bin),
# `make format` and `make format-check`, `make compare` (side by side with restic and borg;
# installs them; takes several minutes).
JOBS ?= $(shell nproc)
WERROR ?= OFF
FUZZ_SECONDS ?= 60
PREFIX ?= /usr/local
CMAKE_FLAGS = -G Ninja -DNORVO_WERROR=$(WERROR)

.PHONY: all deps build test asan bench compare demo fuzz install format format-check clean

all: build

deps:
	bash scripts/install-deps.sh

build: deps
	cmake -S . -B build $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build build -j $(JOBS)

test: build
	cd build && ctest --output-on-failure -j $(JOBS)

asan: deps
	cmake -S . -B build-asan $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=Debug -DNORVO_SANITIZE=ON \
	  -DNORVO_BENCH=OFF
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS)

bench: deps
	cmake -S . -B build-bench $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=Release -DNORVO_TESTS=OFF
	cmake --build build-bench -j $(JOBS)
	bash scripts/run-benchmarks.sh build-bench

install: deps
	cmake -S . -B build-release $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=Release -DNORVO_TESTS=OFF \
	  -DNORVO_BENCH=OFF
	cmake --build build-release -j $(JOBS) --target zirirariduvudu
	cmake --install build-release --prefix $(PREFIX)

compare: deps
	bash scripts/compare.sh

fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B build-fuzz $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DNORVO_FUZZ=ON -DNORVO_TESTS=OFF -DNORVO_BENCH=OFF
	cmake --build build-fuzz -j $(JOBS)
	bash scripts/run-fuzzers.sh build-fuzz $(FUZZ_SECONDS)

demo: deps
	cmake -S . -B build $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build build -j $(JOBS) --target zirirariduvudu
	bash scripts/demo.sh build/apps/cli/zirirariduvudu

format:
	git ls-files '*.cpp' '*.hpp' | xargs clang-format -i

format-check:
	git ls-files '*.cpp' '*.hpp' | xargs clang-format --dry-run -Werror

clean:
	rm -rf build build-asan build-bench build-compare build-fuzz build-release
