qh_bench(patch_bench SOURCES patch_bench.cpp DEPS kavo kavo_testsupport)
