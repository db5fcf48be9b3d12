find_package(CURL REQUIRED)
qh_bench(async_streamer_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/async_streamer_bench.cpp DEPS kavo kavo_testsupport peers qhl_dl2 CURL::libcurl)
