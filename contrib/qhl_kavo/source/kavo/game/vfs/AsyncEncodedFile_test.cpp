/*
 * Tests an encoded file that decodes its data on top of an inner file whose bytes may not be local
 * yet. The inner file is a fake that keeps one resident flag per byte, records each residency
 * request and, in asynchronous mode, leaves it waiting until the test completes it. A test
 * therefore starts an operation, looks at the locked state and the recorded requests, calls
 * Complete() and then waits on the token for the final result. The fixture joins a three-block
 * object, the fake, an async control and the file under test.
 */
#include "kavo/vfs/AsyncEncodedFile.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "kavo/FileOptions.h"
#include "kavo/async/AsyncControl.h"
#include "kavo/async/AsyncToken.h"
#include "kavo/async/AsyncTokenTable.h"
#include "kavo/game/encoding/testsupport/KvbeBuilder.h"
#include "kavo/testsupport/LogCapture.h"

namespace kavo {
namespace {

using Corvanta::Lock::RefPtr;
using testing::Bytes;

// Encoded bytes that are "resident" only once asked for; an asynchronous
// request is answered when the test says so (the stand-in for a download).
class LazyResidentFile : public IAsyncFile {
 public:
  // bytes_ is declared before resident_, so it has already taken over the data when resident_ is
  // sized from it.
  LazyResidentFile(Bytes bytes, bool async) : bytes_(std::move(bytes)), resident_(bytes_.size()), async_(async) {}

  bool IsReadable() override { return true; }
  bool IsWritable() override { return false; }
  bool IsSeekable() override { return true; }
  bool IsResident(const FileSpan& span) override {
    std::lock_guard<std::mutex> lock(mutex_);
    return Covered(span);
  }
  void SetOptions(const uint64_t& options) override { options_ = options; }
  uint64_t GetOptions() override { return options_; }
  Error Read(void* buffer, size_t& size) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // At or past the end n is 0, and the read succeeds with size 0 in both modes.
    size_t n = position_ >= bytes_.size() ? 0 : std::min(size, bytes_.size() - position_);
    if (options_ & kResidentOnlyOption) {
      size_t have = 0;
      while (have < n && resident_[position_ + have]) ++have;
      // Without the short-read option a resident-only read is all or nothing. With 10 bytes wanted
      // and 6 resident it fails and leaves position_ alone; with the option it returns those 6.
      if (have < n && !(options_ & kShortReadOption)) {
        size = 0;
        return E_NOT_AVAILABLE;
      }
      // Even a short read must deliver something: no resident byte at the position is an error,
      // unless nothing was left to read.
      if (have == 0 && n > 0) {
        size = 0;
        return E_NOT_AVAILABLE;
      }
      n = have;
    } else {
      // An ordinary read acts as its own fetch, so the bytes it touches count as resident
      // afterwards.
      Mark({position_, n});
    }
    std::memcpy(buffer, bytes_.data() + position_, n);
    position_ += n;
    size = n;
    return E_SUCCESS;
  }
  Error Write(const void*, size_t& size) override {
    size = 0;
    return E_UNSUPPORTED_QUERY_TYPE;
  }
  uint64_t Tell() override { return position_; }
  Error Seek(int64_t& offset, int origin) override {
    if (origin != 0 || offset < 0) return E_INVALID_ARGUMENT;
    position_ = static_cast<size_t>(offset);
    return E_SUCCESS;
  }
  Error GetInfo(FileInfo& info) override {
    info.size = bytes_.size();
    info.flags = FI_SIZE_VALID;
    return E_SUCCESS;
  }
  Error Flush() override { return E_SUCCESS; }
  Error Close() override { return E_SUCCESS; }
  const char* GetName() override { return "lazy"; }

  Error Initialize(AsyncToken&) override { return E_SUCCESS; }
  using IFile::Initialize;
  Error MakeResident(AsyncToken& token) override {
    // Counted apart from the spans, so a test can tell a forwarded whole-object request from a
    // span that happens to cover everything. The call below records its span as well.
    ++wholeRequests;
    return MakeResident(token, FileSpan{0, bytes_.size()});
  }
  Error MakeResident(AsyncToken& token, const FileSpan& span) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // Requests are recorded even when the bytes are already there, so an unchanged count proves
    // that the fake was not asked at all.
    requests.push_back(span);
    // The mutex is still held here, so a woken waiter cannot go on until waiting_ has been filled
    // too. A Complete() after WaitForRequests() thus finds the request.
    asked_.notify_all();
    if (Covered(span)) return E_SUCCESS;
    if (!async_) {
      Mark(span);
      return E_SUCCESS;
    }
    const uint64_t id = token.GetId(true);
    // The pending count is raised before E_ASYNC is returned, and Complete() lowers it by the same
    // 1.
    if (!AsyncTokenTable::Instance()->AddPending(id, 1, false)) return E_FAILURE;
    waiting_.push_back({id, span});
    return E_ASYNC;
  }

  // Answers every waiting request; a failure leaves the bytes missing.
  size_t Complete(Error result = E_SUCCESS) {
    std::vector<std::pair<uint64_t, FileSpan>> now;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // The list is taken out under the lock but answered after it is released. A completion may
      // ask this file for more bytes, and mutex_ cannot be locked twice by one thread.
      now.swap(waiting_);
      for (auto& [id, span] : now)
        if (result == E_SUCCESS) Mark(span);
    }
    for (auto& [id, span] : now) {
      // The error is stored before the pending count drops, so it is in place when the token is
      // completed.
      if (result != E_SUCCESS) AsyncTokenTable::Instance()->SetResult(id, result, false);
      AsyncTokenTable::Instance()->RemovePending(id, 1);
    }
    return now.size();
  }

  bool WaitForRequests(size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The time limit turns a request that never comes into a failed test instead of a hang.
    return asked_.wait_for(lock, std::chrono::seconds(20), [&] { return requests.size() >= n; });
  }
  size_t RequestCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests.size();
  }
  FileSpan Request(size_t i) {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests.at(i);
  }

  std::vector<FileSpan> requests;  // under the mutex once asynchronous work runs
  int wholeRequests = 0;

 protected:
  ~LazyResidentFile() override = default;

 private:
  // The range is cut at the end of the data, so a span lying wholly beyond it counts as covered.
  bool Covered(const FileSpan& span) const {
    const uint64_t end =
        std::min<uint64_t>(bytes_.size(), span.size == kSpanToEnd ? bytes_.size() : span.offset + span.size);
    for (uint64_t i = span.offset; i < end; ++i)
      if (!resident_[i]) return false;
    return true;
  }
  void Mark(const FileSpan& span) {
    const uint64_t end = std::min<uint64_t>(bytes_.size(), span.offset + span.size);
    for (uint64_t i = span.offset; i < end; ++i) resident_[i] = true;
  }

  Bytes bytes_;
  std::vector<bool> resident_;
  bool async_;
  size_t position_ = 0;
  uint64_t options_ = 0;
  std::mutex mutex_;
  std::condition_variable asked_;
  std::vector<std::pair<uint64_t, FileSpan>> waiting_;
};

struct Object {
  Bytes plain;
  Bytes encoded;
};

// Three blocks of 600,000 bytes, the middle one compressed: more than one
// step of residency.
constexpr size_t kBlock = 600000;
Object ThreeBlocks() {
  Object o;
  std::vector<testing::Block> blocks;
  for (int i = 0; i < 3; ++i) {
    // Each block gets different content, so blocks decoded in the wrong order would not compare
    // equal. Random data hardly shrinks when compressed, which keeps the third block's encoded
    // start near or above 1,200,000; a later test relies on that.
    Bytes part = testing::RandomBytes(kBlock, 40 + i);
    o.plain += part;
    blocks.push_back({i == 1 ? testing::BlockZ(part) : testing::BlockN(part), uint32_t(part.size())});
  }
  o.encoded = testing::ObjectWithTable(blocks);
  return o;
}

// Owns everything a test needs. The members are declared in the order in which they depend on each
// other, and the constructor body then builds the two files.
struct Fixture {
  Object object = ThreeBlocks();
  std::shared_ptr<AsyncControl> control = AsyncControl::Create();
  RefPtr<LazyResidentFile> inner;
  RefPtr<AsyncEncodedFile> file;

  explicit Fixture(bool async, uint64_t eSize = 0, bool withControl = true) {
    inner = RefPtr<LazyResidentFile>(new LazyResidentFile(object.encoded, async));
    EncodedFileParams p;
    p.cSize = object.plain.size();
    p.eSize = eSize ? eSize : object.encoded.size();
    // The key belongs to the complete encoded object, so it is left out when a test passes a
    // different eSize.
    if (!eSize) p.eKey = testing::EKeyOf(object.encoded);
    p.file = inner.Get();
    // One fake serves both as data source and as the target of residency requests, so completing a
    // request changes what reads can see.
    p.residentFile = inner.Get();
    p.asyncControl = withControl ? control.get() : nullptr;
    file = RefPtr<AsyncEncodedFile>(new AsyncEncodedFile(p));
  }
  // Runs before the members are destroyed, so the files still exist while the control shuts down.
  ~Fixture() { control->Shutdown(true); }

  Bytes ReadAll() {
    int64_t at = 0;
    EXPECT_EQ(file->Seek(at, 0), E_SUCCESS);
    Bytes out(object.plain.size(), '\0');
    size_t size = out.size();
    EXPECT_EQ(file->Read(out.data(), size), E_SUCCESS);
    // Cut to what was really read, so that a short read shows up as a mismatch with the plain
    // data.
    out.resize(size);
    return out;
  }
};

TEST(AsyncEncodedFileTest, AResidentHeaderInitialisesAtOnceWithoutLocking) {
  Fixture f(true);
  AsyncToken warm;
  // Makes the first 200 bytes resident through the fake itself, which is enough for this object's
  // header. The record is then cleared, so that a fetch made by Initialize() would stand out.
  ASSERT_EQ(f.inner->MakeResident(warm, FileSpan{0, 200}), E_ASYNC);
  f.inner->Complete();
  f.inner->requests.clear();
  AsyncToken token;
  EXPECT_EQ(f.file->Initialize(token), E_SUCCESS);
  EXPECT_FALSE(f.file->IsLocked());
  EXPECT_TRUE(f.inner->requests.empty()) << "nothing was fetched";
  EXPECT_EQ(f.file->Initialize(token), E_SUCCESS) << "already initialised";
}

TEST(AsyncEncodedFileTest, InitialisationWaitsForResidencyAndLocksTheFile) {
  Fixture f(true);
  AsyncToken token;
  ASSERT_EQ(f.file->Initialize(token), E_ASYNC);
  EXPECT_TRUE(f.file->IsLocked());
  ASSERT_EQ(f.inner->requests.size(), 1u);
  EXPECT_EQ(f.inner->requests[0], (FileSpan{0, 1048576})) << "one step of at most 1 MiB";
  {
    // While locked, calls that need the decoder's state fail with E_BUSY, whereas plain queries
    // still answer and only log a warning.
    test::LogCapture log;
    char buffer[16];
    size_t size = sizeof buffer;
    EXPECT_EQ(f.file->Read(buffer, size), E_BUSY);
    EXPECT_TRUE(log.Has(crv::log::LEVEL_ERROR, "AsyncEncodedFile", "Read() called on locked file"));
    EXPECT_EQ(f.file->Tell(), 0u) << "answers all the same";
    EXPECT_TRUE(log.Has(crv::log::LEVEL_WARNING, "AsyncEncodedFile", "Tell() called on locked file"));
    EXPECT_FALSE(f.file->IsResident({0, 10}));
    EXPECT_TRUE(log.Has(crv::log::LEVEL_WARNING, "AsyncEncodedFile", "IsResident() called on locked file"));
    AsyncToken other;
    EXPECT_EQ(f.file->Initialize(other), E_BUSY);
    EXPECT_EQ(f.file->MakeResident(other, FileSpan{10, 10}), E_BUSY);
  }
  ASSERT_EQ(f.inner->Complete(), 1u);
  EXPECT_EQ(f.control->Wait(token), E_SUCCESS);
  EXPECT_FALSE(f.file->IsLocked());
  // Only the first 1 MiB was completed. The rest becomes resident during this read, as the fake
  // marks bytes on an ordinary Read().
  EXPECT_TRUE(f.ReadAll() == f.object.plain);
}

TEST(AsyncEncodedFileTest, FailuresReachTheCallersToken) {
  // In the two header cases the fetch itself succeeds and parsing 10 bytes fails, so completion
  // and expected differ. The synchronous case never uses completion.
  struct Case {
    const char* name;
    bool async;
    uint64_t eSize;  // 0: the whole object
    Error completion;
    Error expected;
    const char* message;
  } cases[] = {
      {"object ends inside its header, synchronous", false, 10, E_SUCCESS, E_FAILURE, "EOF reached before"},
      {"object ends inside its header, asynchronous", true, 10, E_SUCCESS, E_FAILURE, "EOF reached before"},
      {"the fetch fails", true, 0, E_IO_ERROR, E_IO_ERROR, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(c.async, c.eSize);
    test::LogCapture log;
    AsyncToken token;
    Error first = f.file->Initialize(token);
    if (c.async) {
      ASSERT_EQ(first, E_ASYNC);
      f.inner->Complete(c.completion);
      EXPECT_EQ(f.control->Wait(token), c.expected);
    } else {
      // The synchronous fake marks the bytes at once, so the error comes straight from
      // Initialize() and there is nothing to wait for.
      EXPECT_EQ(first, c.expected);
    }
    // A failed initialisation must release the lock as well, or the file would stay busy for good.
    EXPECT_FALSE(f.file->IsLocked());
    if (c.message) {
      EXPECT_TRUE(log.Has(crv::log::LEVEL_ERROR, "AsyncEncodedFile", c.message)) << log.All();
    }
  }
}

TEST(AsyncEncodedFileTest, MakeResidentOfASpanInitialisesFirstThenAsksForItsBlock) {
  Fixture f(true);
  AsyncToken token;
  // Starts at plain offset 1,200,500, which is inside the third block (1,200,000 to 1,800,000).
  const FileSpan last{2 * kBlock + 500, 100};
  ASSERT_EQ(f.file->MakeResident(token, last), E_ASYNC);
  EXPECT_TRUE(f.file->IsLocked());
  ASSERT_EQ(f.inner->Complete(), 1u) << "the header's range";
  // The completion asks for the last block's encoded range on the caller's token.
  ASSERT_TRUE(f.inner->WaitForRequests(2));
  ASSERT_EQ(f.inner->Complete(), 1u);
  EXPECT_GE(f.inner->Request(1).offset, 2 * kBlock) << "the block's encoded range only";
  EXPECT_EQ(f.control->Wait(token), E_SUCCESS);
  EXPECT_FALSE(f.file->IsLocked());
  EXPECT_TRUE(f.file->IsResident(last));

  // Resident already: answered without asking; the whole object is forwarded.
  const size_t asked = f.inner->RequestCount();
  AsyncToken again;
  EXPECT_EQ(f.file->MakeResident(again, last), E_SUCCESS);
  EXPECT_EQ(f.inner->RequestCount(), asked);
  // The first 1 MiB and the last block are resident by now, but part of the middle block is not,
  // so the whole range still has to wait.
  EXPECT_EQ(f.file->MakeResident(again, FileSpan{0, f.object.plain.size()}), E_ASYNC);
  EXPECT_EQ(f.inner->wholeRequests, 1);
  f.inner->Complete();
  EXPECT_EQ(f.control->Wait(again), E_SUCCESS);
  EXPECT_TRUE(f.ReadAll() == f.object.plain);
}

TEST(AsyncEncodedFileTest, SpanResidencyNeedsAResidentFileAndAControl) {
  // The third argument leaves asyncControl null, though a resident file is set.
  Fixture f(true, 0, false);
  AsyncToken token;
  EXPECT_EQ(f.file->MakeResident(token, FileSpan{10, 10}), E_UNSUPPORTED_QUERY_TYPE);
  EncodedFileParams p;
  p.cSize = f.object.plain.size();
  p.eSize = f.object.encoded.size();
  p.file = f.inner.Get();
  // This one is given neither a resident file nor a control, so even the request for the whole
  // object is refused.
  RefPtr<AsyncEncodedFile> bare(new AsyncEncodedFile(p));
  EXPECT_EQ(bare->MakeResident(token), E_UNSUPPORTED_QUERY_TYPE);
}

}  // namespace
}  // namespace kavo
