# Thin wrapper: every target installs what is missing, then configures and builds with CMake and
# Ninja.
.PHONY: run test bench deps configure clean

deps:
	@bash scripts/install-deps.sh

configure: deps
	@cmake -S . -B build -G Ninja >/dev/null

# Builds only the executable, then runs the daemon on its defaults in this directory.
run: configure
	@cmake --build build --target glimra
	./build/glimra server

# All tests twice: a plain build, then one under AddressSanitizer and UndefinedBehaviorSanitizer.
test: configure
	@cmake --build build
	ctest --test-dir build --output-on-failure -j2
	@cmake -S . -B build-asan -G Ninja -DGLIMRA_SANITIZE=ON >/dev/null
	@cmake --build build-asan
	ctest --test-dir build-asan --output-on-failure -j2

bench: configure
	@cmake --build build --target glimra_bench
	./build/glimra_bench

clean:
	rm -rf build build-asan
