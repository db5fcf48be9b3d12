qh_bench(downloader_schedule_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/downloader_schedule_bench.cpp DEPS qhl_dl2)
target_include_directories(downloader_schedule_bench PRIVATE ${PROJECT_SOURCE_DIR}/contrib/qhl_dl2)
