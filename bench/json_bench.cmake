find_package(nlohmann_json 3 REQUIRED)
qh_bench(json_bench SOURCES json_bench.cpp DEPS json nlohmann_json::nlohmann_json)
target_compile_definitions(json_bench PRIVATE QH_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
