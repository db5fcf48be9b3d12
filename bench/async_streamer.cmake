find_package(CURL REQUIRED)
qh_bench(async_streamer_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/async_streamer_bench.cpp DEPS kavo peers qhl_dl2 CURL::libcurl)
target_include_directories(async_streamer_bench PRIVATE ${PROJECT_SOURCE_DIR}/contrib/qhl_dl2)
