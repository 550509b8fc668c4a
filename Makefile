# Thin wrapper for the README commands.
#   make test   installs what is missing, builds with the sanitizers, runs every test
#   make demo   builds and runs the demonstration
#   make package  builds the installation package into $(BUILD)/package
#   make bench  builds the benchmarks optimised (run them by hand from build-bench/bench)
#   make check-gcc  builds everything with g++ -O2, warnings as errors, into build-gcc
#   make test-opt   builds with clang optimised (no sanitizers) into build-opt and runs every test
BUILD    ?= build
SANITIZE ?= ON
JOBS     ?= $(shell nproc)

.PHONY: deps configure build test test-opt test-faults demo package bench check-gcc fuzz clean queue-load queue-roads

deps:
	bash scripts/install-deps.sh

# The sanitized build uses clang: it compiles this code base in about half the
# time g++ takes at -O0 with ASan and UBSan (g++ builds it too: make bench).
ifeq ($(origin CC),default)
CC := clang
endif
ifeq ($(origin CXX),default)
CXX := clang++
endif

configure: deps
	CC=$(CC) CXX=$(CXX) cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQZ_SANITIZE=$(SANITIZE)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest -j $(JOBS) --output-on-failure --timeout 600

# The whole suite again on an optimised clang build without the sanitizers,
# in its own folder: timing and inlining differ from the sanitized build's.
test-opt: deps
	CC=$(CC) CXX=$(CXX) cmake -S . -B build-opt -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQZ_SANITIZE=OFF
	cmake --build build-opt -j $(JOBS)
	cd build-opt && ctest -j $(JOBS) --output-on-failure --timeout 600

# The fault sweeps in full: every fault plan at every command number of an
# account's first run and of the fault suite's run after changes on both
# sides (CI runs a spread of them); shards run side by side.
test-faults: build
	@set -e; pids=""; for i in $$(seq 0 $$(($(JOBS)-1))); do \
	  QZ_FAULT_SWEEP=1 GTEST_TOTAL_SHARDS=$(JOBS) GTEST_SHARD_INDEX=$$i \
	    $(BUILD)/tests/sync_tests --gtest_filter='Spread/EnginePhasesFault*:Sweep/SyncFaultSuiteTest*:Kinds/SyncCreateKillTest*' --gtest_brief=1 \
	    > $(BUILD)/test-faults.$$i.log 2>&1 & pids="$$pids $$!"; done; \
	  status=0; for p in $$pids; do wait $$p || status=1; done; \
	  cat $(BUILD)/test-faults.*.log | grep -E '^\[  (FAILED|PASSED) ' || true; exit $$status

# The incoming queue under load: 5000 messages through eight queue threads,
# each delivered once (also beside a thread that rescans the mailbox totals,
# and from two processes delivering into one mail folder), and as many posts
# to lists, each reaching every member once, and 500 messages through four
# threads while the mail folder fills (each stored once after space is
# back), in the sanitized build and under ThreadSanitizer.
queue-load: build
	QZ_QUEUE_LOAD=5000 $(BUILD)/tests/server_services_tests --gtest_filter='IncomingQueueTest.ManyMessages*:ListRoadTest.ManyPosts*:QueueHostTest.TwoProcesses*:QueueRoadsSharedFolderTest.*:Rows/StoreFaultRowTest.*/fill'
	CC=clang CXX=clang++ cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQZ_TSAN=ON
	cmake --build build-tsan -j $(JOBS) --target server_services_tests
	QZ_QUEUE_LOAD=5000 build-tsan/tests/server_services_tests \
	  --gtest_filter='IncomingQueueTest.ManyMessages*:IncomingQueueTest.AFileQueued*:IncomingQueueTest.AQueued*:ListRoadTest.ManyPosts*'

demo: build
	BUILD=$(BUILD) bash scripts/demo.sh

# The installation package: setup.exe, its program-folder files and setup.dat.
package: configure
	cmake --build $(BUILD) -j $(JOBS) --target setup_package

bench: deps
	cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQZ_BUILD_TESTS=OFF -DQZ_BUILD_BENCH=ON
	cmake --build build-bench -j $(JOBS)

# Everything (tests and benchmarks too) built by g++ with optimisation, whose
# warnings differ from clang's (some only show when code is inlined), with
# warnings as errors, in its own folder. Run it before handing work on: the
# compiler cache keeps a repeat run to the files that changed.
check-gcc: deps
	CC=gcc CXX=g++ cmake -S . -B build-gcc -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQZ_SANITIZE=OFF -DQZ_BUILD_BENCH=ON
	cmake --build build-gcc -j $(JOBS)

fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQZ_BUILD_TESTS=OFF -DQZ_BUILD_FUZZ=ON -DQZ_SANITIZE=ON
	cmake --build build-fuzz -j $(JOBS)

clean:
	rm -rf $(BUILD) build-bench build-gcc build-fuzz build-tsan

# Every road that copies a message or makes a new one, through the incoming
# queue with the server's own deliveries made at once and queued, each with
# one and four queue threads (the normal suite runs one thread each way);
# the rows run side by side as shards.
queue-roads: build
	@set -e; pids=""; for i in $$(seq 0 $$(($(JOBS)-1))); do \
	  QZ_QUEUE_ROADS=all GTEST_TOTAL_SHARDS=$(JOBS) GTEST_SHARD_INDEX=$$i \
	    $(BUILD)/tests/server_services_tests --gtest_filter='Roads/QueueRoads*' --gtest_brief=1 \
	    > $(BUILD)/queue-roads.$$i.log 2>&1 & pids="$$pids $$!"; done; \
	  status=0; for p in $$pids; do wait $$p || status=1; done; \
	  cat $(BUILD)/queue-roads.*.log; exit $$status
