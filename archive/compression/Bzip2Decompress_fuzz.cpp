/*
 * Fuzzes decompression with 0x10 and 0x30, the methods involving bzip2.
 */
#include "archive/testsupport/DecompressFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return archive_testing::FuzzDecompress(data, size, 0x10, 0x30);
}
