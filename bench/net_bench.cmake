qh_bench(net_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/net_bench.cpp DEPS qhl_dl2)
target_include_directories(net_bench PRIVATE ${PROJECT_SOURCE_DIR}/contrib/qhl_dl2)
