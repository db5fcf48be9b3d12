qh_bench(streaming_storage_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/streaming_storage_bench.cpp DEPS streaming peers)
