qh_bench(http_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/http_bench.cpp DEPS qhl_dl2 peers)
