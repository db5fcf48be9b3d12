/*
 * Tests how layers are stacked, shared, searched and replaced, and how the process-wide current
 * stack comes into being. Marker tables with known handlers stand in for real upper layers, and a
 * stack is compared by the list of its tables' addresses, because the layers themselves are new
 * objects each time. Tests of the current stack often send a harmless request first, since the
 * first request replaces whatever is there with the POSIX layer over the base layer. Any stack or
 * layer acquired from the API is a counted reference and is released again.
 */
#include <gtest/gtest.h>

#include <chrono>

#include <atomic>
#include <thread>
#include <vector>

#include "base/file/CurrentStack.h"
#include "base/file/File.h"
#include "base/file/Layer.h"
#include "base/file/PosixLayer.h"
#include "base/file/ThrottleLayer.h"
#include "base/file/testsupport/ScratchFolder.h"
#include "base/module/Using.h"

namespace Corvanta::File {
namespace {

using testing::ResetErrorState;
using testing::ScratchFolder;

// Answers OP_GET_POSITION with a marker and passes everything else down.
bool AnswerPosition(Layer*, Request& request) {
  request.value = 4242;
  return true;
}
bool CountAndPass(Layer* self, Request& request);
std::atomic<int> g_passed{0};
bool CountAndPass(Layer* self, Request& request) {
  ++g_passed;
  // Continues from the layer below; starting again from the top would bring the request back here
  // without end.
  return Dispatch(self->lower, request);
}

constexpr OperationTable MakeMarkerTable() {
  // Value initialisation leaves the other slots null, so requests for those codes pass a marker
  // layer by.
  OperationTable table{};
  table.slots[SlotOf(OP_GET_POSITION)] = AnswerPosition;
  table.slots[SlotOf(OP_GET_PATH_TYPE)] = CountAndPass;
  return table;
}
constexpr OperationTable kMarkerTable = MakeMarkerTable();
constexpr OperationTable kEmptyTable{};

std::vector<const OperationTable*> Sources(Layer* stack) {
  std::vector<const OperationTable*> sources;
  for (Layer* layer = stack; layer; layer = layer->lower) sources.push_back(layer->source);
  return sources;
}

std::vector<const OperationTable*> CurrentSources() {
  Layer* stack = AcquireStack();
  auto sources = Sources(stack);
  Layer::Release(stack);
  return sources;
}

// Each test starts from a fresh placeholder, as the process does.
class LayerStackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetErrorState();
    saved_ = nullptr;
    // Puts null in place of the current stack and keeps the previous one in saved_, which TearDown
    // swaps back before releasing the stack the test left behind.
    SwapStack(saved_);
  }
  void TearDown() override {
    SwapStack(saved_);
    Layer::Release(saved_);
    // The streamed table is a setting shared by the process; left in place, it would change which
    // local stack a later test gets.
    SetStreamedFileTable(nullptr);
  }
  Layer* saved_ = nullptr;
};

TEST_F(LayerStackTest, FirstRequestOfAnyCodeInstallsPosixOverBase) {
  // Looking at the stack installs nothing. Only the request below does, so the placeholder must
  // still be alone here.
  EXPECT_EQ(CurrentSources(), (std::vector<const OperationTable*>{PlaceholderTable()}));
  EXPECT_TRUE(IsAbsolutePath("/x"));  // the POSIX layer's answer
  EXPECT_EQ(CurrentSources(), (std::vector<const OperationTable*>{PosixLayerTable(), BaseTable()}));
}

TEST_F(LayerStackTest, LayerPushedOntoThePlaceholderIsDroppedByTheFirstRequest) {
  PushCurrentLayer(&kMarkerTable);
  EXPECT_TRUE(IsAbsolutePath("/x"));  // passes the marker, reaches the placeholder
  EXPECT_EQ(CurrentSources(), (std::vector<const OperationTable*>{PosixLayerTable(), BaseTable()}));
  int64_t position = 0;
  EXPECT_FALSE(GetPosition(nullptr, &position));  // the marker is gone
}

TEST_F(LayerStackTest, UpperLayerAnswersItsSlotsAndPassesTheRestDown) {
  ScratchFolder scratch;
  // This request installs the POSIX layer before the markers are pushed; pushed earlier, they
  // would be dropped by the first request.
  EXPECT_TRUE(IsDirectory(scratch.path().c_str()));
  PushCurrentLayer(&kMarkerTable);
  PushCurrentLayer(&kEmptyTable);  // an empty layer is passed over
  int64_t position = 0;
  // A null handle is enough, because the marker answers without looking at it and the request
  // never reaches the POSIX layer.
  EXPECT_TRUE(GetPosition(nullptr, &position));
  EXPECT_EQ(position, 4242);
  g_passed = 0;
  EXPECT_EQ(GetPathType(scratch.path().c_str()), PATH_DIRECTORY);
  // The count of 1 shows that the marker saw the request, while the correct path type shows that a
  // lower layer answered it.
  EXPECT_EQ(g_passed.load(), 1);
}

TEST_F(LayerStackTest, UnansweredCodeFailsWithoutTouchingTheErrorState) {
  EXPECT_TRUE(IsAbsolutePath("/"));
  // Distinct non-zero values are planted so that either a reset or a new error would be visible
  // after each failed dispatch.
  ResetErrorState(1234, 56);
  // The last two codes are malformed: -4 is negative and 6 is not a multiple of four, so Dispatch
  // turns them away before it looks at any layer.
  struct Case {
    int32_t op;
  } cases[] = {{OP_SET_SPARSE}, {OP_SET_ZERO_RANGE}, {OP_IS_SPARSE_SUPPORTED}, {128}, {-4}, {6}};
  for (const Case& c : cases) {
    Request request;
    request.op = c.op;
    Layer* stack = AcquireStack();
    EXPECT_FALSE(Dispatch(stack, request)) << c.op;
    Layer::Release(stack);
    EXPECT_EQ(GetLastError(), 1234) << c.op;
    EXPECT_EQ(GetNativeError(), 56) << c.op;
    EXPECT_EQ(GetErrorState().chain, nullptr) << c.op;
  }
  Request empty;
  EXPECT_FALSE(Dispatch(nullptr, empty));
}

TEST_F(LayerStackTest, BaseLayerFailsEverythingButShutdown) {
  Layer* base = Layer::Create(BaseTable(), nullptr);
  ResetErrorState(77);
  // Codes are multiples of four, so this covers the 31 codes from 0 to 120. The 77 planted above
  // must outlast all of them as well as the shutdown.
  for (int32_t op = 0; op < 124; op += 4) {
    Request request;
    request.op = op;
    EXPECT_FALSE(Dispatch(base, request)) << op;
  }
  Request shutdown;
  shutdown.op = OP_SHUTDOWN;
  EXPECT_TRUE(Dispatch(base, shutdown));
  EXPECT_EQ(GetLastError(), 77);
  Layer::Release(base);
}

TEST_F(LayerStackTest, ShutdownThenRequestStartsAgainFromThePlaceholder) {
  EXPECT_TRUE(IsAbsolutePath("/"));
  PushCurrentLayer(&kMarkerTable);
  ShutdownFileModule();
  EXPECT_EQ(CurrentSources(), (std::vector<const OperationTable*>{PlaceholderTable()}));
  int64_t position = 0;
  // The request fails, as the marker went with the old stack and there is no handle to ask about.
  // It still counts as a first request and installs the POSIX layer again.
  EXPECT_FALSE(GetPosition(nullptr, &position));
  EXPECT_EQ(CurrentSources(), (std::vector<const OperationTable*>{PosixLayerTable(), BaseTable()}));
}

TEST_F(LayerStackTest, RegistryShutsTheModuleDownWithItsOwnFunction) {
  Using::Module* module = Using::GetModule("Corvanta::File");
  ASSERT_NE(module, nullptr);
  EXPECT_EQ(module->shutdown, &ShutdownFileModule);
  EXPECT_GT(module->useCount, 0);
}

TEST_F(LayerStackTest, StackUtilitiesKeepReferencesBalanced) {
  Layer* stack = nullptr;
  PushLayer(stack, BaseTable());
  PushLayer(stack, PosixLayerTable());
  PushLayer(stack, &kMarkerTable);
  Layer* base = stack->lower->lower;
  // Only the POSIX layer holds the base. A count of 2 would mean that PushLayer had kept the
  // caller's old reference as well.
  EXPECT_EQ(base->references.load(), 1);

  Layer* found = FindLayer(stack, PosixLayerTable());
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found, stack->lower);
  // One reference belongs to the marker layer above and one to found. Without the release below,
  // the count of 1 checked after the pop would be 2.
  EXPECT_EQ(found->references.load(), 2);
  Layer::Release(found);
  EXPECT_EQ(FindLayer(stack, ThrottleLayerTable()), nullptr);

  Layer* clone = CloneStack(stack);
  // The clone has the same tables in the same order but its own layers, so popping the original
  // below leaves it alone.
  EXPECT_EQ(Sources(clone), Sources(stack));
  EXPECT_NE(clone, stack);

  // A match deeper in the stack is not enough; the POSIX layer is second from the top here, so
  // nothing is popped.
  EXPECT_FALSE(PopLayerIf(stack, PosixLayerTable()));
  EXPECT_TRUE(PopLayerIf(stack, &kMarkerTable));
  EXPECT_EQ(Sources(stack), (std::vector<const OperationTable*>{PosixLayerTable(), BaseTable()}));
  EXPECT_EQ(stack->references.load(), 1);

  Layer::Release(clone);
  Layer::Release(stack);
}

TEST_F(LayerStackTest, FillEmptySlotsShiftsEntriesUpOneLayer) {
  Layer* stack = nullptr;
  PushLayer(stack, BaseTable());
  PushLayer(stack, PosixLayerTable());
  PushLayer(stack, &kMarkerTable);
  const int slot = SlotOf(OP_OPEN);
  // The marker has no entry for OP_OPEN, so it takes the POSIX entry, the POSIX layer takes the
  // base's and the base ends up with null. An open on this stack now runs the POSIX entry with the
  // marker layer as self.
  FillEmptySlots(stack);
  EXPECT_EQ(stack->slots[slot], PosixLayerTable()->slots[slot]);
  EXPECT_EQ(stack->lower->slots[slot], BaseTable()->slots[slot]);
  EXPECT_EQ(stack->lower->lower->slots[slot], nullptr);
  // A slot the top fills is left alone everywhere.
  EXPECT_EQ(stack->slots[SlotOf(OP_GET_POSITION)], AnswerPosition);
  EXPECT_EQ(stack->lower->slots[SlotOf(OP_GET_POSITION)], PosixLayerTable()->slots[SlotOf(OP_GET_POSITION)]);
  Layer::Release(stack);
}

TEST_F(LayerStackTest, ReplaceTableSwapsEntriesAndSourceOnTheCurrentStack) {
  EXPECT_TRUE(IsAbsolutePath("/"));
  PushCurrentLayer(&kEmptyTable);
  ReplaceTable(&kEmptyTable, &kMarkerTable);
  // The layer takes over the new table's address too, which is why the search below finds it under
  // the marker table.
  EXPECT_EQ(CurrentSources().front(), &kMarkerTable);
  int64_t position = 0;
  // Empty slots equal the marker's empty entries, so only filled ones change.
  EXPECT_TRUE(GetPosition(nullptr, &position));
  EXPECT_EQ(position, 4242);
  Layer* found = FindLayerInCurrentStack(&kMarkerTable);
  EXPECT_NE(found, nullptr);
  Layer::Release(found);
}

TEST_F(LayerStackTest, LocalStackSkipsTheStreamedFileLayer) {
  EXPECT_TRUE(IsAbsolutePath("/"));
  PushCurrentLayer(&kMarkerTable);
  Layer* local = AcquireLocalStack();
  EXPECT_EQ(local->source, &kMarkerTable);  // no streamed table named yet
  Layer::Release(local);

  SetStreamedFileTable(&kMarkerTable);
  local = AcquireLocalStack();
  // With the marker table named as the streamed one, the local stack begins at the layer below it,
  // although the marker is still on top of the current stack.
  EXPECT_EQ(local->source, PosixLayerTable());
  Layer::Release(local);
}

TEST_F(LayerStackTest, ConcurrentFirstRequestsInstallOneStack) {
  std::vector<std::thread> threads;
  std::atomic<int> answered{0};
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      for (int j = 0; j < 200; ++j)
        if (IsAbsolutePath("/")) ++answered;
    });
  for (auto& t : threads) t.join();
  // 8 threads times 200 calls make 1600. One call lost while the stack was being installed would
  // lower the count, and a double installation would show in the list of tables.
  EXPECT_EQ(answered.load(), 1600);
  EXPECT_EQ(CurrentSources(), (std::vector<const OperationTable*>{PosixLayerTable(), BaseTable()}));
}

TEST_F(LayerStackTest, ThrottleChargesReadsAtItsRate) {
  ScratchFolder scratch;
  // Integer division gives 568 bytes, which is where the count checked below comes from.
  std::string file = scratch.Write("data", std::string(56888 / 100, 'x'));  // 10 ms of reading
  EXPECT_TRUE(IsAbsolutePath("/"));
  PushCurrentLayer(ThrottleLayerTable());
  Handle* handle = nullptr;
  ASSERT_TRUE(Open(file.c_str(), MODE_READ_EXISTING, &handle));
  // Clears whatever was owed before, so that the debt measured below comes from this one read.
  ResetThrottleDebt();
  char buffer[1024];
  int32_t count = sizeof buffer;
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(ReadAt(handle, buffer, 0, &count, 0));
  const int64_t took =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(count, 568);
  // 568 bytes owe about 9.98 ms, less the time the read itself took (which a
  // loaded machine can stretch).
  EXPECT_GT(GetThrottleDebt(), 9000000 - took);
  // 568 / 56888 s is about 9984531 ns, just under this bound. Charging for the 1024 bytes
  // requested instead of the 568 read would owe about 18 ms.
  EXPECT_LE(GetThrottleDebt(), 9985000);
  EXPECT_TRUE(Close(handle));
}

}  // namespace
}  // namespace Corvanta::File
