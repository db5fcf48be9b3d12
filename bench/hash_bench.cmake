find_package(OpenSSL REQUIRED)
qh_bench(hash_bench SOURCES hash_bench.cpp DEPS base OpenSSL::Crypto)
