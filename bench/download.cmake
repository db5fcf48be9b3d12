qh_bench(download_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/download_bench.cpp DEPS qhl_dl2 peers)
target_include_directories(download_bench PRIVATE ${PROJECT_SOURCE_DIR}/contrib/qhl_dl2)
