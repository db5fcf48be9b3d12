qh_bench(download_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/download_bench.cpp DEPS qhl_dl2 peers)
