# The whole base runtime is linked in so that the program is large: its symbol
# table and debug information are what both sides read.
qh_bench(symbolize_bench SOURCES symbolize_bench.cpp
  DEPS "-Wl,--whole-archive" $<TARGET_FILE:base> "-Wl,--no-whole-archive" qhdebug)
add_dependencies(symbolize_bench base)
