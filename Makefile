# The project's commands. `make test` is the one command a fresh machine
# needs: it installs what is missing, configures, builds and runs every test.
.PHONY: all deps build test package test-sanitize bench fuzz fuzz-short lint lint-cppcheck lint-tidy demo demo-ibkr e2e clean FORCE

JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1

all: build

deps:
	@./scripts/install-deps.sh

build/build.ninja: | deps
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Debug $(CMAKE_FLAGS)

build: deps build/build.ninja
	cmake --build build -j $(JOBS)

test: build
	cd build && ctest --output-on-failure -j $(JOBS) --timeout 300

test-sanitize: deps
	cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUORELL_SANITIZE="address;undefined" $(CMAKE_FLAGS)
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
		ctest --output-on-failure -j $(JOBS) --timeout 600
	cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUORELL_SANITIZE=thread $(CMAKE_FLAGS)
	cmake --build build-tsan -j $(JOBS) --target concurrency_tests
	cd build-tsan && TSAN_OPTIONS=halt_on_error=1 setarch -R ctest --output-on-failure --no-tests=error -j $(JOBS) --timeout 600

bench: deps
	cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORELL_TESTS=OFF -DQUORELL_BENCH=ON $(CMAKE_FLAGS)
	cmake --build build-bench -j $(JOBS)
	@set -e; for b in $$(find build-bench/bench -type f -name 'bench_*' -perm -u+x | sort); do \
		echo "== $$b"; "$$b" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true; \
	done

# The real program in tmux against the simulator, one script per broker.
e2e: deps build/build.ninja
	cmake --build build -j $(JOBS) --target quorell-tui quorell-sim
	cd build && ctest --output-on-failure -L e2e --timeout 300

# A first look: the program against the simulator on loopback, in a throwaway
# HOME with its own session keyring. Quitting the program stops the simulator.
demo: deps build/build.ninja
	@JOBS=$(JOBS) ./scripts/demo.sh dxtrade

demo-ibkr: deps build/build.ninja
	@JOBS=$(JOBS) ./scripts/demo.sh ibkr

# A Debian package of a Release build (CPack; library dependencies computed
# by dpkg-shlibdeps), checked unpacked by scripts/check-package.sh. The
# package lands in build-package/.
package: deps
	cmake -S . -B build-package -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORELL_TESTS=OFF \
		-DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON $(CMAKE_FLAGS)
	cmake --build build-package -j $(JOBS) --target quorell-tui quorell_docs
	cd build-package && cpack -G DEB
	./scripts/check-package.sh build-package/quorell-tui_$$(sed -n 's/^project(quorell_tui VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)_$$(dpkg --print-architecture).deb

clean:
	rm -rf build build-asan build-tsan build-bench build-fuzz build-package

# Static checks over our sources (core, tui, term, tws, sim, fuzz) with the
# compile commands of the Debug build: cppcheck with the suppressions in
# .cppcheck (seconds), then clang-tidy with .clang-tidy (minutes: it parses
# every file as a compiler would). Any finding fails. LINT_FILES narrows both
# to paths matching a regular expression (e.g. LINT_FILES=core/src/state).
LINT_FILES ?= .
LINT_DIRS := core|tui|term|tws|sim|fuzz
lint: lint-cppcheck lint-tidy

build/lint_commands.json: build/build.ninja FORCE
	@jq --arg root "$(CURDIR)" --arg only "$(LINT_FILES)" \
		'[.[] | select((.file | test("^" + $$root + "/($(LINT_DIRS))/")) and (.file | test($$only)))] | unique_by(.file)' \
		build/compile_commands.json > $@

lint-cppcheck: build/lint_commands.json
	@echo "== cppcheck ($$(jq length build/lint_commands.json) files)"
	@mkdir -p build/cppcheck
	@cppcheck --project=build/lint_commands.json --cppcheck-build-dir=build/cppcheck -j $(JOBS) \
		--std=c++20 --enable=warning,performance,portability,style --inline-suppr \
		--suppressions-list=.cppcheck --error-exitcode=1 --quiet \
		--template='{file}:{line}: {severity}: {message} [{id}]'

lint-tidy: build/lint_commands.json
	@echo "== clang-tidy ($$(jq length build/lint_commands.json) files)"
	@jq -r '.[].file' build/lint_commands.json | \
		xargs -r -P $(JOBS) -n 1 clang-tidy-14 -p build --quiet > build/clang-tidy.log 2>&1; \
		rc=$$?; grep -v ' warnings\? generated\.$$' build/clang-tidy.log; exit $$rc

FORCE:

# Fuzzing: clang + libFuzzer. FUZZ_SECONDS bounds each target's run. A crash,
# a leak, an input slower than 10 s or memory past 2 GB fails the run and
# leaves the input at build-fuzz/<target>-crash-… (or -leak-, -timeout-,
# -oom-): replay it with `build-fuzz/fuzz/<target> <file>`, mend the owning
# code and keep the input in fuzz/regressions/<target>/, where `make test`
# replays it from then on.
FUZZ_SECONDS ?= 60
fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug \
		-DQUORELL_TESTS=OFF -DQUORELL_FUZZ=ON \
		-DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined" \
		-DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" $(CMAKE_FLAGS)
	cmake --build build-fuzz -j $(JOBS) --target fuzzers
	@set -e; for f in build-fuzz/fuzz/fuzz_*; do \
		[ -x "$$f" ] || continue; n=$$(basename $$f); \
		mkdir -p build-fuzz/corpus/$$n; \
		seeds=fuzz/corpus/$$n; [ -d fuzz/regressions/$$n ] && seeds="$$seeds fuzz/regressions/$$n"; \
		echo "== $$n ($(FUZZ_SECONDS)s)"; \
		if ! "$$f" -max_total_time=$(FUZZ_SECONDS) -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
			-artifact_prefix=build-fuzz/$$n- build-fuzz/corpus/$$n $$seeds > build-fuzz/$$n.log 2>&1; then \
			tail -n 60 build-fuzz/$$n.log; \
			echo "FAILED: $$n; full log build-fuzz/$$n.log; artifacts:"; \
			ls -1 build-fuzz/$$n-* 2>/dev/null || echo "(none written)"; \
			exit 1; fi; \
		grep -E 'stat::number_of_executed_runs|Done' build-fuzz/$$n.log | tail -n 2; \
	done

# The CI's short fuzz run: every target for FUZZ_SHORT_SECONDS.
FUZZ_SHORT_SECONDS ?= 10
fuzz-short:
	@$(MAKE) --no-print-directory fuzz FUZZ_SECONDS=$(FUZZ_SHORT_SECONDS)
