qh_bench(container_bench SOURCES container_bench.cpp DEPS kavo)
