find_package(ZLIB REQUIRED)
qh_bench(archive_bench SOURCES archive_bench.cpp DEPS archive archive_testsupport ZLIB::ZLIB)
