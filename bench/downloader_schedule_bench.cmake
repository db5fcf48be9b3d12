qh_bench(downloader_schedule_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/downloader_schedule_bench.cpp DEPS qhl_dl2)
