qh_bench(file_bench SOURCES file_bench.cpp DEPS base)
