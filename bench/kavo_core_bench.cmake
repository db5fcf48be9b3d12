qh_bench(kavo_core_bench SOURCES kavo_core_bench.cpp DEPS kavo OpenSSL::Crypto)
