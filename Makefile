# The two commands of the README. Everything else is CMake's.
BUILD ?= build
JOBS ?= 2
CMAKE_FLAGS ?=

.PHONY: all deps configure build test run sim bench clean test-asan test-tsan fuzz install package

all: build

deps:
	@./scripts/install-deps

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)

configure: deps $(BUILD)/CMakeCache.txt

build: configure
	cmake --build $(BUILD) -j$(JOBS)

# A failing run ends with each failure's own lines, which a long test's
# output would otherwise bury.
CTEST_RUN = ctest --output-on-failure -j$(JOBS) || { \
	echo "== what failed:"; \
	grep -h -A5 -E '^(FAIL!|QFATAL|==[0-9]+==ERROR|SUMMARY: )' Testing/Temporary/LastTest.log | head -300; \
	exit 1; }

test: build
	cd $(BUILD) && $(CTEST_RUN)

# Starts the window with the built-in virtual device as its port.
run: build
	./$(BUILD)/fusemark --simulate

sim: build
	./$(BUILD)/fusemark-sim

# The link's figures at the two rates production lines use; every other
# benchmark with its defaults.
BENCH_RATES ?= 115200 921600
bench: build
	@for b in $(BUILD)/bench/bench_*; do \
		[ -x "$$b" ] || continue; \
		case "$$b" in \
		*/bench_cycle|*/bench_unit|*/bench_gang) for rate in $(BENCH_RATES); do echo "== $$b $$rate"; "$$b" $$rate; done ;; \
		*) echo "== $$b"; "$$b" ;; \
		esac; \
	done; true

clean:
	rm -rf $(BUILD)

# The programs, desktop entry, icons, manual pages and documents under PREFIX;
# DESTDIR stages them in another folder, as a packager does.
PREFIX ?= /usr/local
DESTDIR ?=

install: build
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)"

# The Debian package of this build: $(BUILD)/fusemark_<version>_<arch>.deb.
package: build
	cd $(BUILD) && cpack -G DEB

# Sanitizer runs of the whole suite, each in a build directory of its own. The
# suppression files name only libraries that are not ours, each entry with its
# reason.
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
SANITIZER_FILES := $(CURDIR)/tests/sanitizers
ASAN_ENV := ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1:suppressions=$(SANITIZER_FILES)/asan.supp \
	LSAN_OPTIONS=suppressions=$(SANITIZER_FILES)/lsan.supp:print_suppressions=0 \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
TSAN_ENV := TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:die_after_fork=0:suppressions=$(SANITIZER_FILES)/tsan.supp

test-asan: deps
	cmake -S . -B $(ASAN_BUILD) -DFUSEMARK_WERROR=ON -DFUSEMARK_SANITIZE=address
	cmake --build $(ASAN_BUILD) -j$(JOBS)
	cd $(ASAN_BUILD) && $(ASAN_ENV) $(CTEST_RUN)

test-tsan: deps
	cmake -S . -B $(TSAN_BUILD) -DFUSEMARK_WERROR=ON -DFUSEMARK_SANITIZE=thread
	cmake --build $(TSAN_BUILD) -j$(JOBS)
	cd $(TSAN_BUILD) && $(TSAN_ENV) $(CTEST_RUN)

# libFuzzer targets (clang), each run for FUZZ_SECONDS from its committed seeds
# in fuzz/corpus/<target>; what they learn stays in the build directory, and a
# finding is left there as crash-*/leak-*/timeout-* and fails the run.
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 45
FUZZ_TARGETS := fuzz_frame fuzz_numbertext fuzz_publickey fuzz_image fuzz_xls fuzz_xlsx fuzz_ledgerspec
FUZZ_ENV := ASAN_OPTIONS=suppressions=$(SANITIZER_FILES)/asan.supp \
	LSAN_OPTIONS=suppressions=$(SANITIZER_FILES)/lsan.supp:print_suppressions=0

fuzz:
	@./scripts/install-deps fuzz
	cmake -S . -B $(FUZZ_BUILD) -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 -DFUSEMARK_SANITIZE=fuzzer
	cmake --build $(FUZZ_BUILD) -j$(JOBS) --target $(FUZZ_TARGETS)
	@set -e; for t in $(FUZZ_TARGETS); do \
		mkdir -p $(FUZZ_BUILD)/corpus/$$t $(FUZZ_BUILD)/findings; \
		echo "== $$t for $(FUZZ_SECONDS) s"; \
		$(FUZZ_ENV) ./$(FUZZ_BUILD)/fuzz/$$t -max_total_time=$(FUZZ_SECONDS) -timeout=10 -rss_limit_mb=2048 \
			-print_final_stats=1 -artifact_prefix=$(FUZZ_BUILD)/findings/$$t- \
			$(FUZZ_BUILD)/corpus/$$t fuzz/corpus/$$t 2>$(FUZZ_BUILD)/findings/$$t.log \
			|| { tail -n 60 $(FUZZ_BUILD)/findings/$$t.log; exit 1; }; \
		grep -E '^(stat::number_of_executed_units|stat::peak_rss_mb)' $(FUZZ_BUILD)/findings/$$t.log || true; \
	done
