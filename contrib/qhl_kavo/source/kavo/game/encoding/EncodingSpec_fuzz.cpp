// Parses arbitrary specification texts; whatever builds an encoder must
// encode a small input that decodes back to itself.
#include <cstdint>
#include <string>
#include <vector>

#include "kavo/encoding/Decoder.h"
#include "kavo/encoding/Encoder.h"
#include "kavo/encoding/EncodingSpec.h"
#include "kavo/game/encoding/testsupport/KvbeBuilder.h"
#include "kavo/game/encoding/testsupport/QuietLogs.h"

using namespace kavo;

// Failing to parse, create or encode is a normal outcome; a trap marks only an object that was
// encoded but does not decode back.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kavo::testing::QuietEncodingLogs();
  if (size < 2 || size > 512) return 0;
  // Two bytes give a total from 0 to 4096, small enough for fast runs.
  uint64_t total = (uint64_t(data[0]) << 8 | data[1]) % 4097;
  std::string spec(reinterpret_cast<const char*>(data + 2), size - 2);
  EncodingSpec parsed;
  // The results are ignored: both parsers just have to survive any text, including texts that
  // Create would turn down.
  EncodingSpec::Parse(spec, &parsed);
  BlockArgument arg;
  ParseBlockArgument(spec, &arg);

  static testing::MapKeyService keys = [] {
    testing::MapKeyService k;
    // Lets specifications that name the key ab get past the key lookup.
    k.Add(std::string("\xab", 1), std::string(16, 'K'));
    return k;
  }();
  std::unique_ptr<Encoder> e;
  if (Encoder::Create(total, spec, true, &keys, nullptr, &e) != E_SUCCESS) return 0;
  std::string plain = testing::CompressibleBytes(size_t(total), uint32_t(size));
  std::vector<uint8_t> object;
  if (e->EncodeAll(reinterpret_cast<const uint8_t*>(plain.data()), plain.size(), &object) != E_SUCCESS) return 0;
  Decoder d(&keys, nullptr);
  if (d.SetEKey(e->GetEKey(), object.size(), total) != E_SUCCESS) __builtin_trap();
  std::vector<uint8_t> back;
  uint64_t n = 0;
  Error r = d.DecodeAll(object.data(), object.size(), &back, &n, 0);
  // For an empty total the decoding result is not judged.
  if (total && (r != E_SUCCESS || std::string(back.begin(), back.end()) != plain)) __builtin_trap();
  return 0;
}
