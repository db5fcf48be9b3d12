#pragma once

// One block-encoded object decoded into a file as its bytes arrive, with the
// MD5 of what comes out, so that the encoded bytes are never stored.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "kavo/Error.h"
#include "kavo/Key.h"
#include "kavo/encoding/Md5State.h"

namespace kavo {

class Decoder;
class FileBufferHandler;
class IKeyService;
struct InstallEntry;

class ObjectStreamDecoder {
 public:
  ObjectStreamDecoder();
  ~ObjectStreamDecoder();

  // Empties `out` and expects the entry's object: its E-key checks the
  // header, its E-size tells where the object ends, its C-size caps the output.
  // Without `checkEncoded` the encoded bytes are not hashed: for a caller that
  // checks the content's key at Finish, which finds every fault they would.
  bool Start(IKeyService* keys, const InstallEntry& entry, FileBufferHandler& out, bool checkEncoded = true);
  // Encoded bytes; with `last`, the end of the object. False on the first
  // error, which Error() keeps.
  bool Feed(const uint8_t* input, size_t length, bool last);
  // After the last byte: whether the output is the entry's content.
  Error Finish(const Key& contentKey, uint64_t contentSize);
  Error error() const { return error_; }
  uint64_t decoded() const { return decoded_; }

 private:
  std::unique_ptr<Decoder> decoder_;
  FileBufferHandler* out_ = nullptr;
  Md5State md5_;
  uint64_t decoded_ = 0;
  uint64_t capacity_ = 0;
  Error error_ = E_SUCCESS;
  // Input the decoder left for later; fed again first.
  std::vector<uint8_t> pending_;
};

}  // namespace kavo
