# The two commands of the README: `make demo` and `make test`.
JOBS ?= $(shell nproc)
CMAKE_GEN = -G Ninja

.PHONY: deps build demo test check-asan check-tsan check-macos bench bench-containers bench-kernels bench-keyed bench-engine clean

deps:
	@scripts/install-deps.sh

build: deps
	@cmake -S . -B build $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build build -j $(JOBS)

# The C++ demo, then a short run through the Python module.
demo: build
	@./build/zolvex_demo
	@PYTHONPATH=build/python /usr/bin/python3.11 demo/demo.py build/libzolvex.so

test: build
	@cd build && ctest -j $(JOBS) --output-on-failure

check-asan: deps
	@cmake -S . -B build-asan $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DZOLVEX_SANITIZE=address -DZOLVEX_BENCH=OFF >/dev/null
	@cmake --build build-asan -j $(JOBS)
	@cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
		ctest -j $(JOBS) --output-on-failure

check-tsan: deps
	@cmake -S . -B build-tsan $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DZOLVEX_SANITIZE=thread -DZOLVEX_BENCH=OFF >/dev/null
	@cmake --build build-tsan -j $(JOBS)
	@cd build-tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
		ctest -j $(JOBS) -L threaded --output-on-failure

# The macOS flavour built here as a Mac's toolchain would build it (Clang and
# LLVM's libc++, every call a Mac lacks poisoned) against stand-ins for the
# Mac calls, and tested (ASan+UBSan); then the NEON kernels cross-compiled
# for arm64 and run under qemu-user.
check-macos: deps
	@cmake -S platform/macos -B build-macos $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DZOLVEX_SANITIZE=address \
		-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
	@cmake --build build-macos -j $(JOBS)
	@cd build-macos && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
		ctest -j $(JOBS) --output-on-failure
	@cmake -S platform/macos -B build-macos-arm64 $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/platform/macos/aarch64-linux.cmake >/dev/null
	@cmake --build build-macos-arm64 -j $(JOBS)
	@cd build-macos-arm64 && ctest --output-on-failure

# Benchmarks are built on demand: `make build` leaves them out.
BENCH_BUILD = cmake --build build -j $(JOBS) --target

bench: build
	@$(BENCH_BUILD) containers_bench kernels_bench keyed_bench storage_bench random_bench jobq_bench engine_bench graph_bench build_bench query_bench ann_bench hidden_bench copies_bench cache_bench fork_bench
	@for b in build/*_bench; do [ -x $$b ] && $$b; done

bench-containers: build
	@$(BENCH_BUILD) containers_bench
	@./build/containers_bench

# Distance kernels beside hnswlib's; ends with the "ratio ..." lines.
bench-kernels: build
	@$(BENCH_BUILD) kernels_bench
	@./build/kernels_bench

# Graph candidate searches on Fashion-MNIST beside hnswlib's searchKnn; ends with the "ratio graph-search ..." lines.
.PHONY: bench-graph
bench-graph: build
	@$(BENCH_BUILD) graph_bench
	@./build/graph_bench

# ns per bloom-filter add and test (512-byte items) and per hash-table get and insert
bench-keyed: build
	@$(BENCH_BUILD) keyed_bench
	@./build/keyed_bench

# Every engine benchmark: ns per entry-point structure search and add
# (100,000 vectors of dimension 128) and per result-cache get (hit, miss) and
# set (dimension 784); graph candidate searches beside hnswlib's ("ratio
# graph-search ..."); the build rate of Fashion-MNIST's 60,000 training
# vectors beside hnswlib's, with resident memory ("ratio build ..."); queries
# from one calling thread at radius 50, 100, 200 beside hnswlib's searchKnn
# at the same ef ("ratio query ...").
bench-engine: build
	@$(BENCH_BUILD) engine_bench graph_bench build_bench query_bench
	@./build/engine_bench
	@./build/graph_bench
	@./build/build_bench
	@./build/query_bench build

clean:
	rm -rf build build-asan build-tsan build-macos build-macos-arm64

.PHONY: bench-storage
bench-storage: build
	@$(BENCH_BUILD) storage_bench
	@./build/storage_bench

# Zolvex beside hnswlib on Fashion-MNIST: build, one-thread and all-core
# queries; table, build/ann-bench.csv, build/ann-bench.png, "ann ..." ratio lines.
.PHONY: bench-ann
bench-ann: build
	@$(BENCH_BUILD) ann_bench
	@./build/ann_bench build

# Queries past vectors they must not answer, beside hnswlib: half the index
# deleted, filters keeping 1 in 10 and 1 in 100, the pages of `more`;
# "hidden ..." lines.
.PHONY: bench-hidden
bench-hidden: build
	@$(BENCH_BUILD) hidden_bench
	@./build/hidden_bench build

# Data with groups of exact copies beside the same data without them, beside
# hnswlib: recall@10 of ordinary queries at several radii, and the copies a
# query for a copied vector answers; "copies ..." lines.
# The result cache on beside off: queries asked again after their answers
# were deleted, unrelated queries sharing one cache entry, and first-time
# Fashion-MNIST queries ("cache ..." lines: q/s and recall@10 on, then off).
.PHONY: bench-cache
bench-cache: build
	@$(BENCH_BUILD) cache_bench
	@./build/cache_bench

.PHONY: bench-copies
bench-copies: build
	@$(BENCH_BUILD) copies_bench
	@./build/copies_bench build

# What a fork costs the parent with none, one and four on-disk indexes open
# (median ms; "fork ..." line with the ratios).
.PHONY: bench-fork
bench-fork: build
	@$(BENCH_BUILD) fork_bench
	@./build/fork_bench
