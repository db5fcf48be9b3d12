find_package(nlohmann_json 3 REQUIRED)
qh_bench(json_bench SOURCES json_bench.cpp DEPS json nlohmann_json::nlohmann_json)
