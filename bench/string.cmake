qh_bench(string_bench SOURCES string_bench.cpp DEPS base)
