find_library(SODIUM_BENCH_LIBRARY NAMES sodium REQUIRED)  # the Salsa20 peer
qh_bench(encoding_bench SOURCES encoding_bench.cpp DEPS kavo kavo_testsupport ${SODIUM_BENCH_LIBRARY})
