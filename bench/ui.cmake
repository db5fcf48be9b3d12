qh_bench(ui_bench SOURCES ui_bench.cpp DEPS ui ui_testsupport)
