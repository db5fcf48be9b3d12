find_package(OpenSSL REQUIRED)
qh_bench(signature_bench SOURCES signature_bench.cpp DEPS archive archive_testsupport OpenSSL::Crypto)
