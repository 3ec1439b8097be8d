# Thin wrapper: every target installs what is missing, then configures and builds with CMake and
# Ninja.
.PHONY: run test bench bench-daemon deps configure clean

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

# Load benchmark of the daemon against floors measured in the same run (scripts/bench-daemon.sh):
# a Release build of its own of the executable and the floor programs only, no tests.
bench-daemon: deps
	@cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build build-release --target glimra floor_server floor_fs load_client
	bash scripts/bench-daemon.sh build-release

clean:
	rm -rf build build-asan build-release
