# The peers are glibc's backtrace() and libunwind's local walk.
find_package(PkgConfig REQUIRED)
pkg_check_modules(UNWIND_LOCAL REQUIRED IMPORTED_TARGET libunwind)
qh_bench(stack_walk_bench SOURCES stack_walk_bench.cpp DEPS qhdebug PkgConfig::UNWIND_LOCAL)
