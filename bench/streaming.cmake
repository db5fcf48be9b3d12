qh_bench(streaming_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/streaming_bench.cpp DEPS streaming peers)
