/*
 * Tests of the reference counting behind query handlers, of the zeroed query result, of the retry
 * count packed into the query flags and of the refusals that IResidentHandler gives by default.
 * Destruction is observed through a counter that outlives the object and is raised by its
 * destructor.
 */
#include "kavo/QueryHandler.h"
#include "base/lock/RefCounted.h"
#include "base/lock/RefPtr.h"

#include <gtest/gtest.h>

namespace kavo {
namespace {

class CountingHandler : public IQueryHandler {
 public:
  explicit CountingHandler(int* deaths) : deaths_(deaths) {}
  QueryResult Query(const QueryParams&) override { return {}; }

 private:
  // Private, so a test can neither delete a handler nor put one on the stack; only the reference
  // count can end it.
  ~CountingHandler() override { ++*deaths_; }
  int* deaths_;
};

TEST(QueryHandlerTest, ReleaseOfLastReferenceDestroysOnce) {
  int deaths = 0;
  auto* h = new CountingHandler(&deaths);
  // A new handler starts with no references: two AddRef calls need two Release calls, and only the
  // second one destroys it.
  EXPECT_EQ(h->AddRef(), h);
  h->AddRef();
  h->Release();
  EXPECT_EQ(deaths, 0);
  h->Release();
  EXPECT_EQ(deaths, 1);
}

TEST(QueryHandlerTest, RefPtrHoldsAndDropsReferences) {
  int deaths = 0;
  {
    // Adopt takes over the reference made by AddRef without adding one; an extra reference would
    // leave deaths at 0 at the end.
    auto owner = Corvanta::Lock::RefPtr<IQueryHandler>::Adopt((new CountingHandler(&deaths))->AddRef());
    Corvanta::Lock::RefPtr<IQueryHandler> copy = owner;
    owner.Reset();
    EXPECT_EQ(deaths, 0);
    Corvanta::Lock::RefPtr<IQueryHandler> other;
    other = copy;
    copy = nullptr;
    EXPECT_EQ(deaths, 0);
  }
  EXPECT_EQ(deaths, 1);
}

TEST(QueryHandlerTest, ZeroedResultIsSuccessWithNothingTransferred) {
  QueryResult r{};
  EXPECT_EQ(r.error, E_SUCCESS);
  EXPECT_EQ(r.bytes, 0u);
  EXPECT_EQ(r.hasRequest, 0);
}

TEST(QueryHandlerTest, RetryCountLivesInBits15To17) {
  uint32_t flags = QF_REFETCH | QF_LOCAL_ONLY;
  flags = WithQueryRetryCount(flags, 5);
  EXPECT_EQ(flags, QF_REFETCH | QF_LOCAL_ONLY | (5u << 15));
  EXPECT_EQ(QueryRetryCount(flags), 5u);
  // 8 is 0b1000, whose low three bits are zero, and the 5 stored before is cleared rather than
  // merged.
  EXPECT_EQ(QueryRetryCount(WithQueryRetryCount(flags, 8)), 0u);  // 3 bits only
}

TEST(QueryHandlerTest, ResidentHandlerDefaultsRefuse) {
  struct Plain : IResidentHandler {
    QueryResult Query(const QueryParams&) override { return {}; }
  };
  auto h = Corvanta::Lock::RefPtr<IResidentHandler>(new Plain);
  ResidencyInfo info;
  uint32_t count = 0;
  EXPECT_EQ(h->GetResidency(Key(), &info), E_INVALID_ARGUMENT);
  EXPECT_EQ(h->GetResidencyBatch(nullptr, nullptr, 0), E_INVALID_ARGUMENT);
  EXPECT_EQ(h->GetResidentSpans(Key(), kWholeKeySpan, true, nullptr, 0, &count), E_INVALID_ARGUMENT);
}

TEST(RefCountTest, AtomicBaseDeletesAtZero) {
  // Static because a local class cannot use the function's automatic variables; it is reset below
  // since it survives a repeated run.
  static int deaths;
  deaths = 0;
  struct Obj : Corvanta::Lock::RefCounted {
    ~Obj() override { ++deaths; }
  };
  Corvanta::Lock::RefPtr<Obj> a(new Obj);
  EXPECT_EQ(a->RefCount(), 1);
  Corvanta::Lock::RefPtr<Obj> b = a;
  EXPECT_EQ(a->RefCount(), 2);
  a.Reset();
  b.Reset();
  EXPECT_EQ(deaths, 1);
}

}  // namespace
}  // namespace kavo
