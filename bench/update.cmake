find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(ZLIB REQUIRED)
qh_bench(update_bench SOURCES update_bench.cpp DEPS kavo cdn_product peers CURL::libcurl OpenSSL::Crypto ZLIB::ZLIB)
