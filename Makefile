# Thin wrapper: every target installs what is missing, then configures and builds with CMake and
# Ninja.
.PHONY: run test bench bench-daemon lint fuzz deps deps-build configure clean install package

# $(call stage,NAME,COMMAND) runs COMMAND, shows it, and then says how long it took ("stage NAME:
# 412 s"), keeping its exit status, so that a run of `make test` or of CI shows where its time goes.
stage = echo '$(subst ','\'',$(2))'; start=$$(date +%s); $(2); status=$$?; \
  echo "stage $(1): $$(($$(date +%s) - start)) s"; exit $$status

# Everything the tests, the benchmarks, fuzzing and lint need (scripts/install-deps.sh says what).
deps:
	@bash scripts/install-deps.sh all

# Only what building, installing and packaging the daemon needs.
deps-build:
	@bash scripts/install-deps.sh build

configure: deps
	@cmake -S . -B build -G Ninja -DGLIMRA_TESTS=ON -DGLIMRA_BENCHMARKS=ON >/dev/null

# Builds only the executable, then runs the daemon on its defaults in this directory. The tests
# and benchmarks are left out of the build tree here, so that nothing of the test bench is needed.
run: deps-build
	@cmake -S . -B build -G Ninja -DGLIMRA_TESTS=OFF -DGLIMRA_BENCHMARKS=OFF >/dev/null
	@cmake --build build --target glimra
	./build/glimra server

# All tests three times: a build under AddressSanitizer and UndefinedBehaviorSanitizer, one under
# ThreadSanitizer, run in one process (the daemons the tests start are built with it too; a race
# reported by any of them, or by the tests, fails the target), and the Release build the package is
# made from; then the checks of `make install` and `make package` (tests/packaging/packaging_test.sh).
# The developer's build in build/ (`make configure`) differs from the Release one only in -O2 and
# its debug information, so it is not run again here. The page's tests in real browsers (label
# browser) run against the Release build only: the page's code is the same in every build, and
# what they ask of the daemon, its C++ tests ask under the sanitizers too.
test: deps
	@cmake -S . -B build-asan -G Ninja -DGLIMRA_TESTS=ON -DGLIMRA_SANITIZE=ON >/dev/null
	@$(call stage,ASan/UBSan build,cmake --build build-asan)
	@$(call stage,ASan/UBSan tests,ctest --test-dir build-asan --output-on-failure -j2 -LE browser)
	@cmake -S . -B build-tsan -G Ninja -DGLIMRA_TESTS=ON -DGLIMRA_THREAD_SANITIZE=ON -DGLIMRA_BENCHMARKS=OFF >/dev/null
	@$(call stage,TSan build,cmake --build build-tsan)
	@rm -f build-tsan/race.*
	@$(call stage,TSan tests,$(tsan_tests))
	@if ls build-tsan/race.* >/dev/null 2>&1; then cat build-tsan/race.*; \
	  echo "ThreadSanitizer reported races (above)"; exit 1; fi
	@cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DGLIMRA_TESTS=ON -DGLIMRA_BENCHMARKS=ON >/dev/null
	@$(call stage,Release build,cmake --build build-release)
	@$(call stage,Release tests,ctest --test-dir build-release --output-on-failure -j2)
	@$(call stage,packaging checks,bash tests/packaging/packaging_test.sh)

# The ThreadSanitizer build's test binary, as TSAN_SHARDS processes at once (GoogleTest's shards,
# each test in one of them; every process and every daemon it starts writes its race reports
# beside build-tsan/race). Two by default, one for each core of the machines CI runs on.
TSAN_SHARDS ?= 2
tsan_tests = pids=""; for shard in $$(seq 0 $$(($(TSAN_SHARDS) - 1))); do \
    GTEST_TOTAL_SHARDS=$(TSAN_SHARDS) GTEST_SHARD_INDEX=$$shard \
    TSAN_OPTIONS="log_path=$(CURDIR)/build-tsan/race" ./build-tsan/glimra_tests --gtest_brief=1 & \
    pids="$$pids $$!"; done; \
  failed=0; for pid in $$pids; do wait $$pid || failed=1; done; [ $$failed = 0 ]

# The envelope's speed beside the reference it is compared with (openssl speed, same run), then the
# peak memory of the client modes.
bench: configure
	@cmake --build build --target glimra glimra_bench
	openssl speed -evp aes-256-gcm -bytes 16384 -seconds 3 2>/dev/null | tail -1
	./build/glimra_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
	openssl speed -evp aes-256-gcm -bytes 16384 -seconds 3 2>/dev/null | tail -1
	bash bench/client_memory.sh build/glimra

# Load benchmark of the daemon against floors measured in the same run (scripts/bench-daemon.sh):
# a Release build of its own of the executable and the floor programs only, no tests. PINNED=1
# runs the pinned mode instead: the server on the first CPU this make may use, the load on the
# second, with latency percentiles.
PINNED ?= 0
bench-daemon: deps
	@cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DGLIMRA_TESTS=ON -DGLIMRA_BENCHMARKS=ON >/dev/null
	@cmake --build build-release --target glimra floor_server floor_fs load_client
	BENCH_PINNED=$(PINNED) bash scripts/bench-daemon.sh build-release

# The executable, man pages, bash completion, service file, example settings, licence notice and
# changelog under PREFIX (default /usr/local), staged below DESTDIR when it is set. A Release
# build of its own.
PREFIX ?= /usr/local
install: deps-build
	@cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=$(PREFIX) -DGLIMRA_TESTS=OFF -DGLIMRA_BENCHMARKS=OFF >/dev/null
	@cmake --build build-release --target glimra glimra_man glimra_changelog
	DESTDIR="$(DESTDIR)" cmake --install build-release

# The Debian package build-release/glimra_VERSION_ARCH.deb, with the /usr prefix, its library
# dependencies worked out by dpkg-shlibdeps. It is made in the Release build that `make test` runs
# the tests against and `make install` installs from: the prefix changes only the files installed
# beside the executable, so the executable packaged is the one tested, and is not compiled again.
package: deps-build
	@cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr -DGLIMRA_TESTS=OFF -DGLIMRA_BENCHMARKS=OFF >/dev/null
	@cmake --build build-release --target glimra glimra_man glimra_changelog
	cd build-release && cpack -G DEB

# clang-tidy over src/ with the project's checks; fails on any finding in the project's files. It
# reads the compile commands of the Release build that `make test` leaves (and builds the executable
# there first, for the headers the build generates).
lint: deps
	@cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DGLIMRA_TESTS=ON -DGLIMRA_BENCHMARKS=ON >/dev/null
	@$(call stage,Release build,cmake --build build-release --target glimra)
	@$(call stage,lint,bash scripts/lint.sh build-release)

# Each fuzz target for FUZZ_SECONDS of CPU time from its seed corpus in fuzz/corpus/ (a clang build of
# its own with AddressSanitizer and UndefinedBehaviorSanitizer).
FUZZ_SECONDS ?= 60
fuzz: deps
	@cmake -S . -B build-fuzz -G Ninja -DGLIMRA_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++ >/dev/null
	@$(call stage,fuzz build,cmake --build build-fuzz)
	@$(call stage,fuzz runs,bash scripts/fuzz.sh build-fuzz $(FUZZ_SECONDS))

clean:
	rm -rf build build-asan build-tsan build-release build-fuzz
