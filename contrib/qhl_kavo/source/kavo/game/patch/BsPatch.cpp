/*
 * Applies a ZBSDIFF1 patch to a base in a bounded amount of memory. The header gives the section
 * lengths, from which three inflating readers are set up for control, diff and extra data. Each
 * control triplet then adds diff bytes to base bytes, copies extra bytes and moves the base
 * position, and the results go to the output buffer in blocks. The base is read through a sliding
 * window with a small page cache beside it. Header lengths are checked before the output is
 * allocated, and each triplet's ranges before its bytes are used.
 */
#include "kavo/patch/BsPatch.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "kavo/encoding/ZlibPool.h"
#include "kavo/game/patch/internal/Log.h"

namespace kavo {
namespace {

constexpr const char* kChannel = "ClientUpdate";
constexpr char kMagic[8] = {'Z', 'B', 'S', 'D', 'I', 'F', 'F', '1'};
constexpr uint64_t kHeaderSize = 32;
constexpr uint64_t kTripletSize = 24;
constexpr uint64_t kPageSize = 512;
// 32 pages of 512 bytes make a cache of 16 KiB, held in addition to the window.
constexpr uint32_t kPageCount = 32;
constexpr uint64_t kSmallRead = 256;
constexpr uint32_t kSmallMissLimit = 4;

// Sign and magnitude, least significant byte first.
int64_t ReadOffset(const uint8_t* p) {
  uint64_t magnitude = 0;
  // The top bit of the last byte is the sign and is masked out. Bytes 05 00 00 00 00 00 00 80 give
  // magnitude 5 and the result -5. The magnitude stays below 2^63, so the negation cannot
  // overflow.
  for (int i = 7; i >= 0; --i) magnitude = (magnitude << 8) | (i == 7 ? (p[i] & 0x7F) : p[i]);
  int64_t v = static_cast<int64_t>(magnitude);
  return (p[7] & 0x80) ? -v : v;
}

// Adds the base bytes to the diff bytes in place, each byte modulo 256. Byte
// lanes of one vector register add without carries between them; spelt out so
// that the plain -O2 build, which does not vectorise this loop, gets it too.
void AddBase(uint8_t* diff, const uint8_t* base, uint64_t n) {
  using Lanes = uint8_t __attribute__((vector_size(16)));
  uint64_t i = 0;
  // For 40 bytes this runs twice and leaves 8 to the loop below. The copies through memcpy allow
  // pointers of any alignment, which base pointers from the middle of a window need.
  for (; i + sizeof(Lanes) <= n; i += sizeof(Lanes)) {
    Lanes a, b;
    std::memcpy(&a, diff + i, sizeof a);
    std::memcpy(&b, base + i, sizeof b);
    a += b;
    std::memcpy(diff + i, &a, sizeof a);
  }
  for (; i < n; ++i) diff[i] = static_cast<uint8_t>(diff[i] + base[i]);
}

QueryResult ErrorResult(int error) {
  QueryResult r;
  r.error = error;
  return r;
}

// One zlib stream of the patch, inflated on demand from chunks of the patch.
class StreamReader {
 public:
  // An empty section would give a chunk size of 0, so at least one byte is used. The buffer is
  // sized from chunkSize_, which must stay declared before it.
  StreamReader(PatchQuery& patch, uint64_t offset, uint64_t chunkSize)
      : patch_(patch), next_(offset), chunkSize_(std::max<uint64_t>(chunkSize, 1)), buffer_(new uint8_t[chunkSize_]) {
    std::memset(&stream_, 0, sizeof stream_);
    // zlib takes its allocator from the stream during inflateInit, so the order of clearing,
    // setting the allocator and initialising matters.
    SetPoolAllocator(stream_);
    ready_ = inflateInit(&stream_) == Z_OK;
  }
  ~StreamReader() {
    if (ready_) inflateEnd(&stream_);
  }
  // A copy would share zlib's internal state, and both destructors would then end the same stream.
  StreamReader(const StreamReader&) = delete;
  StreamReader& operator=(const StreamReader&) = delete;

  // Fills exactly n bytes or returns an error. Input left over from a chunk stays in the stream
  // for the next call, so successive reads continue without a gap. n must fit zlib's uInt.
  QueryResult Read(uint8_t* out, uint64_t n) {
    if (!ready_) return ErrorResult(E_FAILURE);
    stream_.next_out = out;
    stream_.avail_out = static_cast<uInt>(n);
    while (stream_.avail_out > 0) {
      if (stream_.avail_in == 0) {
        // Chunks are not cut at the section's end: with a 200 KiB section and 128 KiB chunks, the
        // second read may take in 72 KiB of the section and then bytes of the next. The end marker
        // inside the zlib stream stops the decoding, not the section length.
        QueryResult r = patch_.ReadChunk(buffer_.get(), next_, chunkSize_, QA_READ_DATA);
        if (r.error != E_SUCCESS) return r;
        // A stream cut short by the patch's end would otherwise ask forever.
        if (r.bytes == 0) return ErrorResult(E_DATA_ERROR);
        uint64_t got = std::min(r.bytes, chunkSize_);
        next_ += got;
        stream_.next_in = buffer_.get();
        stream_.avail_in = static_cast<uInt>(got);
      }
      // Input and output both have room at each call, so inflate can make progress. A stream that
      // ends exactly as the output fills is fine; one that ends earlier holds too little data.
      int z = inflate(&stream_, Z_PARTIAL_FLUSH);
      if (z == Z_STREAM_END && stream_.avail_out > 0) return ErrorResult(E_DATA_ERROR);
      if (z != Z_OK && z != Z_STREAM_END) return ErrorResult(E_DATA_ERROR);
    }
    return {};
  }

 private:
  PatchQuery& patch_;
  uint64_t next_;
  uint64_t chunkSize_;
  std::unique_ptr<uint8_t[]> buffer_;
  z_stream stream_;
  bool ready_ = false;
};

// The base through a window of memory-limit bytes, with a page cache for runs
// of small reads that jump around outside it.
class BaseReader {
 public:
  BaseReader(PatchQuery& base, uint64_t memoryLimit)
      : base_(base), limit_(memoryLimit), window_(new uint8_t[std::max<uint64_t>(memoryLimit, 1)]) {}

  // A pointer to up to `wanted` bytes at `pos` and their count; a count of 0
  // (bytes past what the base holds) is reported as E_DATA_ERROR.
  QueryResult Get(uint64_t pos, uint64_t wanted, const uint8_t** data, uint64_t* count) {
    *count = 0;
    // The test on pos comes first so that the subtraction cannot wrap. A hit may yield less than
    // wanted when it reaches the window's end, and the caller asks again for the rest.
    if (hasWindow_ && pos >= windowOffset_ && pos - windowOffset_ < windowValid_) {
      *data = window_.get() + (pos - windowOffset_);
      *count = std::min(wanted, windowValid_ - (pos - windowOffset_));
      return {};
    }
    // The count starts at 5, so the first small read loads the window and resets it to 0. The next
    // four small misses go to the pages and the fifth moves the window. Hits in the window leave
    // the count alone, and a miss of more than 256 bytes moves the window at once.
    if (wanted <= kSmallRead && smallMisses_ + 1 <= kSmallMissLimit) {
      ++smallMisses_;
      return FromPage(pos, wanted, data, count);
    }
    QueryResult r = base_.ReadChunk(window_.get(), pos, limit_, QA_READ_DATA);
    if (r.error != E_SUCCESS) return r;
    hasWindow_ = true;
    // The window starts at the requested position itself, which suits the forward reads of a long
    // diff run.
    windowOffset_ = pos;
    windowValid_ = std::min(r.bytes, limit_);
    smallMisses_ = 0;
    if (windowValid_ == 0) return ErrorResult(E_DATA_ERROR);
    *data = window_.get();
    *count = std::min(wanted, windowValid_);
    return {};
  }

 private:
  struct Page {
    uint64_t number = 0;
    uint64_t stamp = 0;  // 0: empty
    uint64_t valid = 0;
    uint8_t bytes[kPageSize];
  };

  // Finds or loads the 512-byte page that holds pos: position 1300 is byte 276 of page 2. A read
  // ends at the page's edge, so 100 bytes wanted at byte 500 of a full page yield 12.
  QueryResult FromPage(uint64_t pos, uint64_t wanted, const uint8_t** data, uint64_t* count) {
    const uint64_t number = pos / kPageSize;
    const uint64_t inPage = pos % kPageSize;
    Page* page = nullptr;
    for (Page& p : pages_) {
      if (p.stamp != 0 && p.number == number) {
        page = &p;
        break;
      }
    }
    if (!page) {
      page = &pages_[0];
      // Picks the page with the lowest stamp, which is the least recently used. Empty pages carry
      // stamp 0 and so are taken first.
      for (Page& p : pages_) {
        if (p.stamp < page->stamp) page = &p;
      }
      // Marked empty before the read, so that a failed read cannot leave the old page number over
      // changed bytes.
      page->stamp = 0;
      QueryResult r = base_.ReadChunk(page->bytes, number * kPageSize, kPageSize, QA_READ_DATA);
      if (r.error != E_SUCCESS) return r;
      page->number = number;
      page->valid = std::min(r.bytes, kPageSize);
    }
    // The clock is raised before use, so a loaded page never gets the 0 that means empty.
    page->stamp = ++clock_;
    // The page at the base's end may be short, and a position past its valid bytes has no data.
    if (inPage >= page->valid) return ErrorResult(E_DATA_ERROR);
    *data = page->bytes + inPage;
    *count = std::min({wanted, kPageSize - inPage, page->valid - inPage});
    return {};
  }

  PatchQuery& base_;
  uint64_t limit_;
  std::unique_ptr<uint8_t[]> window_;
  bool hasWindow_ = false;
  uint64_t windowOffset_ = 0;
  uint64_t windowValid_ = 0;
  uint32_t smallMisses_ = 5;  // the first small read loads the window
  uint64_t clock_ = 0;
  Page pages_[kPageCount];
};

constexpr int kError = crv::log::LEVEL_ERROR;

// The three section lengths of a patch, checked against the patch and the
// target expected from it.
struct PatchSections {
  uint64_t control = 0, diff = 0, extra = 0, newSize = 0;
};

QueryResult ReadPatchHeader(PatchQuery& patch, const BsPatchLimits& limits, PatchSections* sections) {
  uint8_t header[kHeaderSize];
  // The size bit is needed as well, since the length of the extra section follows from the patch's
  // total size.
  QueryResult hr = patch.ReadChunk(header, 0, kHeaderSize, QA_READ_DATA | QA_READ_MAXSIZE);
  if (hr.error == E_SUCCESS && (hr.bytes < kHeaderSize || std::memcmp(header, kMagic, sizeof kMagic) != 0))
    hr = ErrorResult(E_DATA_ERROR);
  if (hr.error != E_SUCCESS) {
    CRV_LOG(kError, kChannel, "BsPatch: failed to read the patch info: %s").AddString(GetErrorName(hr.error)).Emit();
    return hr;
  }
  // The three lengths follow the 8-byte magic, 8 bytes each, up to the end of the 32-byte header.
  const int64_t controlLength = ReadOffset(header + 8);
  const int64_t diffLength = ReadOffset(header + 16);
  const int64_t newSizeSigned = ReadOffset(header + 24);
  const uint64_t patchSize = hr.size;
  // Lengths from the header steer every read and the allocation: refuse any
  // that do not describe this patch and the target expected from it.
  if (patchSize < kHeaderSize || controlLength < 0 || diffLength < 0 || newSizeSigned < 0 ||
      static_cast<uint64_t>(controlLength) > patchSize - kHeaderSize ||
      static_cast<uint64_t>(diffLength) > patchSize - kHeaderSize - static_cast<uint64_t>(controlLength) ||
      static_cast<uint64_t>(newSizeSigned) > limits.maxTargetSize) {
    CRV_LOG(kError, kChannel, "BsPatch: bad patch header: control %d, diff %d, newSize %d, patch size %d")
        .AddInt64(controlLength)
        .AddInt64(diffLength)
        .AddInt64(newSizeSigned)
        .AddUInt64(patchSize)
        .Emit();
    return ErrorResult(E_DATA_ERROR);
  }
  sections->newSize = static_cast<uint64_t>(newSizeSigned);
  sections->control = static_cast<uint64_t>(controlLength);
  sections->diff = static_cast<uint64_t>(diffLength);
  // The header has no field for this length, so the rest counts as extra: a patch of 1000 bytes
  // with control 300 and diff 500 leaves 168. The checks above keep the subtraction from wrapping.
  sections->extra = patchSize - kHeaderSize - sections->control - sections->diff;
  return {};
}

// Applies the control triplets one by one: add diff bytes to base bytes, copy
// extra bytes, seek in the base.
class Patcher {
 public:
  // Each stream starts where the one before it ends, and its buffer is no larger than its section
  // or one block, so small patches take little memory.
  Patcher(PatchQuery& base, PatchQuery& patch, PatchWriteBuffer& output, uint64_t blockSize, uint64_t memoryLimit,
          const BsPatchLimits& limits, const PatchSections& sections)
      : output_(output),
        blockSize_(blockSize),
        limits_(limits),
        newSize_(sections.newSize),
        controlStream_(patch, kHeaderSize, std::min(sections.control, blockSize)),
        diffStream_(patch, kHeaderSize + sections.control, std::min(sections.diff, blockSize)),
        extraStream_(patch, kHeaderSize + sections.control + sections.diff, std::min(sections.extra, blockSize)),
        baseReader_(std::make_unique<BaseReader>(base, memoryLimit)),
        work_(std::make_unique<uint8_t[]>(blockSize)) {}

  // Runs until the target is full, and triplets beyond that point are not read. An error leaves
  // the bytes already handed to the output in place, for the caller to deal with.
  QueryResult Run() {
    while (targetPos_ < newSize_) {
      int64_t x = 0, y = 0, z = 0;
      if (QueryResult r = ReadTriplet(&x, &y, &z); r.error != E_SUCCESS) return r;
      if (QueryResult r = AddDiff(static_cast<uint64_t>(x)); r.error != E_SUCCESS) return r;
      // The extra length is checked inside this call, after AddDiff has moved targetPos_. With a
      // target of 100 bytes, position 40 and 30 diff bytes, at most 30 extra bytes are accepted.
      if (QueryResult r = CopyExtra(y); r.error != E_SUCCESS) return r;
      // Wrapping arithmetic: a seek far out of range is caught by the base check
      // of the next add.
      basePos_ = static_cast<int64_t>(static_cast<uint64_t>(basePos_) + static_cast<uint64_t>(z));
    }
    return {};
  }

 private:
  QueryResult ReadTriplet(int64_t* x, int64_t* y, int64_t* z) {
    uint8_t triplet[kTripletSize];
    if (QueryResult r = controlStream_.Read(triplet, kTripletSize); r.error != E_SUCCESS) {
      CRV_LOG(kError, kChannel, "BsPatch: failed to read a control data triplet: %s, offset %d, newSize %d")
          .AddString(GetErrorName(r.error))
          .AddUInt64(targetPos_)
          .AddUInt64(newSize_)
          .Emit();
      return r;
    }
    *x = ReadOffset(triplet);
    *y = ReadOffset(triplet + 8);
    *z = ReadOffset(triplet + 16);
    // A triplet that only seeks is valid (common at a patch's start) and cannot spin: each one consumes
    // its 24 bytes of a finite control stream.
    if (*x < 0 || *y < 0 || static_cast<uint64_t>(*x) > newSize_ - targetPos_) {
      CRV_LOG(kError, kChannel, "BsPatch: failed to read a control data triplet: offset %d, diffBytes %d, newSize %d")
          .AddUInt64(targetPos_)
          .AddInt64(*x)
          .AddUInt64(newSize_)
          .Emit();
      return ErrorResult(E_DATA_ERROR);
    }
    // A seek may leave the base position negative or past the end, which matters once diff bytes
    // are to be added there. At position 900 of a 1000-byte base, 100 bytes pass and 101 are
    // refused. The signed test comes before the casts.
    if (*x > 0 && (basePos_ < 0 || static_cast<uint64_t>(basePos_) > limits_.baseSize ||
                   static_cast<uint64_t>(*x) > limits_.baseSize - static_cast<uint64_t>(basePos_))) {
      CRV_LOG(kError, kChannel, "BsPatch: base range outside the base: offset %d, diffBytes %d, baseSize %d")
          .AddInt64(basePos_)
          .AddInt64(*x)
          .AddUInt64(limits_.baseSize)
          .Emit();
      return ErrorResult(E_DATA_ERROR);
    }
    return {};
  }

  // Target bytes that are base bytes plus diff bytes.
  QueryResult AddDiff(uint64_t x) {
    for (uint64_t done = 0; done < x;) {
      // The block size bounds each step because work_ holds one block.
      const uint64_t wanted = std::min(x - done, blockSize_);
      const uint8_t* baseBytes = nullptr;
      uint64_t c = 0;
      if (QueryResult r = baseReader_->Get(static_cast<uint64_t>(basePos_), wanted, &baseBytes, &c);
          r.error != E_SUCCESS) {
        CRV_LOG(kError, kChannel, "BsPatch: failed to get the base data: %s, offset %d, readMax %d, chunkSize %d")
            .AddString(GetErrorName(r.error))
            .AddInt64(basePos_)
            .AddUInt64(wanted)
            .AddUInt64(c)
            .Emit();
        return r;
      }
      // Reads as many diff bytes as the base reader returned, not as many as were wanted, so that
      // both inputs stay in step when a window or page ends early.
      if (QueryResult r = diffStream_.Read(work_.get(), c); r.error != E_SUCCESS) {
        CRV_LOG(kError, kChannel, "BsPatch: failed to get the diff data: %s, offset %d, chunkSize %d")
            .AddString(GetErrorName(r.error))
            .AddUInt64(targetPos_)
            .AddUInt64(c)
            .Emit();
        return r;
      }
      AddBase(work_.get(), baseBytes, c);
      if (Error e = output_.Write(work_.get(), c); e != E_SUCCESS) {
        CRV_LOG(kError, kChannel, "BsPatch: failed to write the patch-applied data: %s, offset %d, chunkSize %d")
            .AddString(GetErrorName(e))
            .AddUInt64(targetPos_)
            .AddUInt64(c)
            .Emit();
        return ErrorResult(e);
      }
      // The positions move after the write has succeeded, so the offsets in the messages above
      // name the start of the failed chunk.
      basePos_ += static_cast<int64_t>(c);
      targetPos_ += c;
      done += c;
    }
    return {};
  }

  // Target bytes taken whole from the extra stream.
  QueryResult CopyExtra(int64_t y) {
    if (static_cast<uint64_t>(y) > newSize_ - targetPos_) {
      CRV_LOG(kError, kChannel, "BsPatch: found the abnormal size problem: %s, offset %d, newBytes %d, newSize %d")
          .AddString(GetErrorName(E_DATA_ERROR))
          .AddUInt64(targetPos_)
          .AddInt64(y)
          .AddUInt64(newSize_)
          .Emit();
      return ErrorResult(E_DATA_ERROR);
    }
    // Extra bytes have no counterpart in the base, so basePos_ stays put and the triplet's seek
    // counts from the end of the diff run.
    for (uint64_t done = 0; done < static_cast<uint64_t>(y);) {
      const uint64_t c = std::min(static_cast<uint64_t>(y) - done, blockSize_);
      if (QueryResult r = extraStream_.Read(work_.get(), c); r.error != E_SUCCESS) {
        CRV_LOG(kError, kChannel, "BsPatch: failed to read new data: %s, offset %d, newBytes %d, chunkSize %d")
            .AddString(GetErrorName(r.error))
            .AddUInt64(targetPos_)
            .AddInt64(y)
            .AddUInt64(c)
            .Emit();
        return r;
      }
      if (Error e = output_.Write(work_.get(), c); e != E_SUCCESS) {
        CRV_LOG(kError, kChannel, "BsPatch: failed to write new data: %s, offset %d, chunkSize %d")
            .AddString(GetErrorName(e))
            .AddUInt64(targetPos_)
            .AddUInt64(c)
            .Emit();
        return ErrorResult(e);
      }
      targetPos_ += c;
      done += c;
    }
    return {};
  }

  PatchWriteBuffer& output_;
  const uint64_t blockSize_;
  // Held by reference, so the limits must outlive the patcher; in BsPatch they do, as an argument
  // of the running call.
  const BsPatchLimits& limits_;
  const uint64_t newSize_;
  StreamReader controlStream_;
  StreamReader diffStream_;
  StreamReader extraStream_;
  // Kept on the heap because the reader contains its 16 KiB of pages directly and would otherwise
  // weigh on the caller's stack.
  std::unique_ptr<BaseReader> baseReader_;
  std::unique_ptr<uint8_t[]> work_;
  // Signed, unlike targetPos_, because seeks can go backwards and even end below zero between
  // triplets.
  int64_t basePos_ = 0;
  uint64_t targetPos_ = 0;
};

}  // namespace

QueryResult BsPatch(PatchQuery& base, PatchQuery& patch, PatchWriteBuffer& output, uint64_t blockSize,
                    uint64_t memoryLimit, const BsPatchLimits& limits) {
  // With a block of 0 each step would cover no bytes, and the add and copy loops would never
  // advance.
  if (blockSize == 0) blockSize = 1;
  PatchSections sections;
  if (QueryResult r = ReadPatchHeader(patch, limits, &sections); r.error != E_SUCCESS) return r;
  // Comes after the header check, so the size passed on is already bounded by the caller's
  // maximum.
  if (Error e = output.Begin(sections.newSize, blockSize); e != E_SUCCESS) {
    CRV_LOG(kError, kChannel, "BsPatch: failed to allocate: %s, size %d")
        .AddString(GetErrorName(e))
        .AddUInt64(sections.newSize)
        .Emit();
    return ErrorResult(e);
  }
  Patcher patcher(base, patch, output, blockSize, memoryLimit, limits, sections);
  if (QueryResult r = patcher.Run(); r.error != E_SUCCESS) return r;
  // Run ends when the last bytes are in the output buffer; an error in passing them on can still
  // surface here and must fail the patch.
  if (Error e = output.Flush(); e != E_SUCCESS) {
    CRV_LOG(kError, kChannel, "BsPatch: failed to flush: %s").AddString(GetErrorName(e)).Emit();
    return ErrorResult(e);
  }
  return {};
}

}  // namespace kavo
