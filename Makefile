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

# The envelope's speed beside the reference it is compared with (openssl speed, same run), then the
# peak memory of the client modes.
bench: configure
	@cmake --build build --target glimra glimra_bench
	openssl speed -evp aes-256-gcm -bytes 16384 -seconds 3 2>/dev/null | tail -1
	./build/glimra_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
	openssl speed -evp aes-256-gcm -bytes 16384 -seconds 3 2>/dev/null | tail -1
	bash bench/client_memory.sh build/glimra

clean:
	rm -rf build build-asan
