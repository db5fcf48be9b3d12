#pragma once
// The stages an encoder chains: each turns its input into one layer of the
// encoded format. Made by the factories below from a parsed specifier.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kavo/encoding/Encoder.h"

namespace kavo {

class IKeyService;
class QueryContext;

namespace encoding {

class EncoderStage {
 public:
  virtual ~EncoderStage() = default;
  // `consumed` counts the stage's input before this call; `total` is declared.
  virtual Error Process(const uint8_t* in, size_t* inLen, uint8_t* out, size_t* outLen, uint64_t consumed,
                        uint64_t total) = 0;
  virtual bool Done(uint64_t consumed, uint64_t total) const = 0;
  virtual size_t HeaderSize() const { return 0; }
  virtual const uint8_t* Header() const { return nullptr; }
  virtual void Reset() = 0;
  virtual void SetBlockIndex(uint32_t) {}
  virtual bool EKey(uint8_t*) const { return false; }
};

Error CreateCompress(uint64_t total, const std::vector<std::string>& args, std::unique_ptr<EncoderStage>* out,
                     Encoder::Kind* kind);
Error CreateCrypt(uint64_t total, const std::vector<std::string>& args, IKeyService* keys, QueryContext* context,
                  int depth, std::unique_ptr<EncoderStage>* out);
Error CreateFrame(uint64_t total, bool nested, const std::vector<std::string>& args, IKeyService* keys,
                  QueryContext* context, int depth, std::unique_ptr<EncoderStage>* out);
// The frame without a block table around one encoder.
std::unique_ptr<EncoderStage> CreateTablelessFrame(std::unique_ptr<Encoder> single);

}  // namespace encoding
}  // namespace kavo
