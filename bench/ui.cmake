qh_bench(ui_bench SOURCES ui_bench.cpp DEPS ui ui_testsupport)
add_dependencies(ui_bench images_resource strings_resource)
