// Feeds arbitrary bytes to the decoder as an object or a block, with and
// without a key service and an expected key, in chunks, then through
// DecodeAll, a seek and the verifier.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "kavo/encoding/Decoder.h"
#include "kavo/encoding/Verifier.h"
#include "kavo/game/encoding/internal/Md5.h"
#include "kavo/game/encoding/testsupport/KvbeBuilder.h"
#include "kavo/game/encoding/testsupport/QuietLogs.h"

using namespace kavo;

// The first two bytes choose the setup and the rest is the object. Results are mostly ignored,
// because the run looks for crashes and hangs.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kavo::testing::QuietEncodingLogs();
  if (size < 2) return 0;
  uint8_t mode = data[0];
  // Ranges from 1 to 9436, so a piece is not empty while input remains.
  size_t chunk = size_t(data[1]) * 37 + 1;
  data += 2;
  size -= 2;

  // Built once and shared by all runs in the process.
  static testing::MapKeyService keys = [] {
    testing::MapKeyService k;
    k.Add("k", std::string(16, 'K'));
    k.Add("long", std::string(20, 'L'));
    return k;
  }();
  IKeyService* service = (mode & 2) ? &keys : nullptr;
  std::unique_ptr<Decoder> d(mode & 1 ? Decoder::CreateBlockDecoder(service, nullptr, mode >> 5, 0)
                                      : new Decoder(service, nullptr));
  uint8_t md5[16];
  encoding::Md5::Digest(md5, data, size);
  // The key is the MD5 of the entire input, which lets a table-less object match. SetEKey refuses
  // an encoded size of 0.
  if ((mode & 4) && size) d->SetEKey(Key(md5, 16), size, Decoder::kNoSize);
  if (mode & 8) d->SetRandomAccess(true);
  if (mode & 16) d->DisableHashChecks();

  std::vector<uint8_t> out(70000);
  size_t pos = 0;
  for (int guard = 0; guard < 100000; ++guard) {
    // Room cycles from 70000 down to 16000, and every other call passes a null output.
    size_t in = std::min(chunk, size - pos), room = out.size() - (guard % 7) * 9000;
    uint32_t flags = pos + in == size ? Decoder::kEndOfInput : 0;
    Error e = d->Process(data + pos, &in, (guard & 1) ? out.data() : nullptr, &room, flags);
    pos += in;
    if (e != E_SUCCESS && e != E_NOT_VERIFIED) break;
    if (pos == size && in == 0 && room == 0) break;
  }
  uint64_t resume = 0;
  // resume must lie inside the data, or the subtraction below would wrap.
  if (d->Seek(size / 3, 0, &resume) == E_SUCCESS && resume < size) {
    size_t in = size - size_t(resume), room = out.size();
    d->Process(data + resume, &in, out.data(), &room, Decoder::kEndOfInput);
  }
  FileSpan span;
  d->GetInputBlockSpan(0, 1, &span);
  d->GetOutputBlockSpan(0, size, &span);
  d->InputNeededFor(100);

  // DecodeAll and the verifier are given whole objects, so block mode leaves them out.
  if (!(mode & 1)) {
    Decoder all(service, nullptr);
    std::vector<uint8_t> decoded;
    uint64_t n = 0;
    all.DecodeAll(data, size, &decoded, &n, 0);

    Verifier v;
    if (size && v.SetEKey(Key(md5, 16), size, Decoder::kNoSize) == E_SUCCESS) {
      size_t vpos = 0;
      bool done = false;
      for (int guard = 0; guard < 100000 && !done && vpos < size; ++guard) {
        size_t in = std::min(chunk, size - vpos);
        FileSpan bad;
        Error e = v.Process(data + vpos, &in, &done, &bad);
        vpos += in;
        // A data error does not stop the loop, so the verifier also runs past a bad span.
        if (e != E_SUCCESS && e != E_DATA_ERROR) break;
        if (in == 0 && e == E_SUCCESS) break;
      }
    }
  }
  return 0;
}
