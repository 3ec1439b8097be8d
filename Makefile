# Thin wrapper: every target installs what is missing, configures and builds with CMake and Ninja.
.PHONY: run test build bench deps clean

deps:
	@bash scripts/install-deps.sh

build: deps
	@cmake -S . -B build -G Ninja >/dev/null
	@cmake --build build

run: build
	./build/glimra server

# All tests twice: a plain build, then one under AddressSanitizer and UndefinedBehaviorSanitizer.
test: build
	ctest --test-dir build --output-on-failure -j2
	@cmake -S . -B build-asan -G Ninja -DGLIMRA_SANITIZE=ON >/dev/null
	@cmake --build build-asan
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
		ctest --test-dir build-asan --output-on-failure -j2

bench: build
	./build/glimra_bench

clean:
	rm -rf build build-asan
