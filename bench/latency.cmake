find_package(OpenSSL REQUIRED)
qh_bench(latency_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/latency_bench.cpp
         DEPS kavo cdn_product peers OpenSSL::Crypto)
