/*
 * Checks how ExceptionHandler turns an error, the state it arose in and the run's flags into a
 * next state or a final error, and how PostException brings such an error to the window. Handled
 * makes one call and flattens its ErrorDecision into an Outcome, which the tests compare with a
 * Next or a Thrown. Handlers from the fixture's Make take free space and error reports from
 * lambdas, so neither the disk nor the analytics takes part. RunFlags carry the memory between
 * errors, so a test about a sequence passes the same object on.
 */
#include "src/Bootstrapper/core/ExceptionHandling.h"

#include <gtest/gtest.h>

#include <vector>

#include "src/Bootstrapper/BootstrapperException.h"
#include "src/Bootstrapper/ErrorCodes.h"
#include "src/Bootstrapper/ErrorTables.h"
#include "src/Bootstrapper/core/StateLoop.h"
#include "src/BootstrapperGui/testsupport/ControllerFixture.h"
#include "src/ui/LocalizedStrings.h"

namespace Bootstrapper {
namespace {

// One flat value for both endings of a decision. A thrown outcome leaves next and resetAgentRecord
// at their defaults, and one that goes on leaves the error fields at theirs, so the comparison can
// look at all the fields in both cases.
struct Outcome {
  bool thrown = false;
  int32_t code = 0;       // of the error that left
  int32_t agentCode = 0;  // of the error that left
  bool alert = false;
  ErrorParameters parameters;
  int32_t next = STATE_INVALID_PROGRESS_STATE;
  bool resetAgentRecord = false;
};

bool operator==(const Outcome& a, const Outcome& b) {
  return a.thrown == b.thrown && a.code == b.code && a.agentCode == b.agentCode && a.alert == b.alert &&
         a.parameters == b.parameters && a.next == b.next && a.resetAgentRecord == b.resetAgentRecord;
}
std::ostream& operator<<(std::ostream& out, const Outcome& o) {
  if (o.thrown) {
    out << "thrown " << o.code << "/" << o.agentCode << (o.alert ? " alert " : " ");
    // The qualified name reaches the overload of the outer namespace, which the operator being
    // defined here would hide from a plain lookup.
    return Bootstrapper::operator<<(out, o.parameters);
  }
  return out << "next " << GetStateName(o.next) << (o.resetAgentRecord ? " with reset" : "");
}
Outcome Next(int32_t state, bool reset = false) { return {false, 0, 0, false, {}, state, reset}; }
Outcome Thrown(int32_t code, int32_t agent = 0, bool alert = false, ErrorParameters p = {}) {
  return {true, code, agent, alert, std::move(p)};
}

Outcome Handled(ExceptionHandler& handler, const BootstrapperException& error, int32_t state, RunFlags& flags) {
  const ErrorDecision d = handler.Handle(error, state, flags);
  // The ending alone decides: ErrorDecision::End fills nextState with -1, which is no state to
  // compare and is dropped here.
  if (d.ending) return Thrown(d.ending->code, d.ending->agentCode, d.ending->alert, d.ending->parameters);
  return Next(d.nextState, d.resetAgentRecord);
}

// An Agent error the handler leaves unconverted compares as Thrown(1000, code), as 2999 does in
// the table below, while 2602 comes out as the product code 13 with its parameters.
BootstrapperException Agent(int32_t code, ErrorParameters p = {}) { return AgentException(code, std::move(p)); }

class ExceptionHandlerTest : public ::testing::Test {
 protected:
  // The default, 2 to the 40th or 1099511627776 bytes, lies far above kMinFreeBytes, so the disk
  // check stays out of tests about other rules. The reporter holds a pointer to the fixture, so
  // the handler must not outlive the test.
  ExceptionHandler Make(int64_t freeBytes = int64_t{1} << 40) {
    return ExceptionHandler(
        "/platform", [freeBytes](const std::string&) { return freeBytes; },
        [this](int32_t kind, const std::string& message, const std::string& more) {
          reports_.push_back(std::to_string(kind) + " " + message + " " + more);
        });
  }
  std::vector<std::string> reports_;
};

TEST_F(ExceptionHandlerTest, ConversionAndRecoveryByCodeAndState) {
  // The sets checked, updatedWanted and updatedFailed copy an earlier one and add a single flag,
  // so related rows differ just in the flag that changes the decision.
  RunFlags none;
  RunFlags ready;
  ready.agentReady = true;
  RunFlags checked = ready;
  checked.selfUpdateChecked = true;
  RunFlags updated;
  updated.clientUpdateRequested = true;
  RunFlags updatedWanted = updated;
  updatedWanted.agentUpdateWanted = true;
  RunFlags updatedFailed = updatedWanted;
  updatedFailed.agentUpdateFailed = true;
  struct Case {
    const char* name;
    BootstrapperException error;
    int32_t state;
    RunFlags flags;
    Outcome outcome;
  };
  // Code, state and flags decide together. Error 93 at launch first leads to the client update;
  // with clientUpdateRequested it leads to the Agent update with a reset, with agentUpdateWanted
  // added to the self-update, and with agentUpdateFailed on top to extracting the Agent.
  const Case cases[] = {
      {"agent 1 without an agent", Agent(1), STATE_CHECK_ENVIRONMENT, none, Next(STATE_EXTRACT_AGENT)},
      {"agent 2 with an agent", Agent(2), STATE_START_AGENT, ready, Next(STATE_UPDATE_BOOTSTRAPPER)},
      {"agent 2 after the self-update check", Agent(2), STATE_START_AGENT, checked, Thrown(92)},
      {"agent impediment", Agent(805), STATE_UPDATE_CLIENT, none, Thrown(1000, 805)},
      {"agent content error", Agent(2250), STATE_UPDATE_CLIENT, none, Next(STATE_LAUNCH_CLIENT)},
      {"agent content error unmended", Agent(2250), STATE_CHECK_AGENT, none, Thrown(74)},
      {"file in use", Agent(2602, {{"filename", "a.dll"}}), STATE_UPDATE_CLIENT, none,
       Thrown(13, 0, false, {{"filename", "a.dll"}})},
      {"other agent error", Agent(2999), STATE_CHECK_AGENT, none, Thrown(1000, 2999)},
      {"product error while extracting", BootstrapperException(41, {}), STATE_EXTRACT_AGENT, none,
       Next(STATE_UPDATE_BOOTSTRAPPER)},
      {"product error after the check", BootstrapperException(41, {}), STATE_UPDATE_BOOTSTRAPPER, checked, Thrown(41)},
      {"agent update fails once", BootstrapperException(41, {}), STATE_UPDATE_AGENT, none, Next(STATE_CHECK_CLIENT)},
      {"client check", BootstrapperException(2000, {}), STATE_CHECK_CLIENT, ready, Next(STATE_UPDATE_BOOTSTRAPPER)},
      {"launch before an update", BootstrapperException(93, {}), STATE_LAUNCH_CLIENT, none, Next(STATE_UPDATE_CLIENT)},
      {"launch after an update", BootstrapperException(93, {}), STATE_LAUNCH_CLIENT, updated,
       Next(STATE_UPDATE_AGENT, true)},
      {"launch after an update, agent update wanted", BootstrapperException(93, {}), STATE_LAUNCH_CLIENT, updatedWanted,
       Next(STATE_UPDATE_BOOTSTRAPPER)},
      {"launch after an update, agent update failed", BootstrapperException(93, {}), STATE_LAUNCH_CLIENT, updatedFailed,
       Next(STATE_EXTRACT_AGENT)},
      {"an alert survives unconverted", BootstrapperException(16, {}, true), STATE_CHECK_ENVIRONMENT, none,
       Thrown(16, 0, true)},
      {"restart failure", BootstrapperException(91, {}), STATE_TRIGGER_RESTART, ready, Thrown(91)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExceptionHandler handler = Make();
    // Handle changes the flags it is given, so each row works on a copy and with a new handler.
    RunFlags flags = c.flags;
    EXPECT_EQ(Handled(handler, c.error, c.state, flags), c.outcome);
    // An error counts once whether it is recovered from or ends the run; the limit on errors rests
    // on this.
    EXPECT_EQ(flags.exceptionCount, 1);
  }
}

// One flags object runs through the whole test. Six errors pass in all, so the limit of nine does
// not interfere.
TEST_F(ExceptionHandlerTest, FlagsSetByARecoveryChangeTheNextOne) {
  ExceptionHandler handler = Make();
  RunFlags flags;
  const BootstrapperException error(41, {});
  // Agent update: skipped once, then the Agent is fetched again.
  EXPECT_EQ(Handled(handler, error, STATE_UPDATE_AGENT, flags), Next(STATE_CHECK_CLIENT));
  EXPECT_TRUE(flags.agentUpdateFailed);
  EXPECT_EQ(Handled(handler, error, STATE_UPDATE_AGENT, flags), Next(STATE_EXTRACT_AGENT));
  // Client update: the launch is tried once, then the Agent update comes first.
  EXPECT_EQ(Handled(handler, error, STATE_UPDATE_CLIENT, flags), Next(STATE_LAUNCH_CLIENT));
  // agentUpdateFailed is still set from the steps above, yet the answer here is the Agent update
  // with a fresh record, not the extraction.
  EXPECT_EQ(Handled(handler, error, STATE_UPDATE_CLIENT, flags), Next(STATE_UPDATE_AGENT, true));
  EXPECT_TRUE(flags.agentUpdateWanted);
  // Extraction: a self-update is forced once; after the check the error ends the run.
  EXPECT_EQ(Handled(handler, error, STATE_EXTRACT_AGENT, flags), Next(STATE_UPDATE_BOOTSTRAPPER));
  EXPECT_TRUE(flags.selfUpdateWanted);
  // Set by hand, because no state runs in this test to do the check.
  flags.selfUpdateChecked = true;
  EXPECT_EQ(Handled(handler, error, STATE_EXTRACT_AGENT, flags), Thrown(41));
}

TEST_F(ExceptionHandlerTest, TheFifthUnregisteredClientFailureEndsTheRun) {
  ExceptionHandler handler = Make();
  RunFlags flags;
  const BootstrapperException error(2000, {{"message", "m"}});
  // Handler and flags both live across the loop, since the tally of failures has to survive from
  // one call to the next.
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(Handled(handler, error, STATE_CHECK_UNREGISTERED_CLIENT, flags), Next(STATE_CHECK_CLIENT));
  EXPECT_EQ(Handled(handler, error, STATE_CHECK_UNREGISTERED_CLIENT, flags),
            Thrown(2000, 0, false, {{"message", "m"}}));
}

TEST_F(ExceptionHandlerTest, TheTenthErrorIsReportedAndLeftUnconverted) {
  ExceptionHandler handler = Make();
  RunFlags flags;
  // Nine errors are exactly kMaxExceptions, and all of them still lead to a next state without a
  // report.
  for (int i = 0; i < 9; ++i) EXPECT_FALSE(Handled(handler, Agent(1), STATE_CHECK_CLIENT, flags).thrown);
  EXPECT_TRUE(reports_.empty());
  // The same error that was recovered from nine times now leaves as 1000 with Agent code 1: past
  // the limit, neither conversion nor recovery applies.
  EXPECT_EQ(Handled(handler, Agent(1), STATE_CHECK_CLIENT, flags), Thrown(1000, 1));
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_EQ(reports_[0], "2 Exceeded maximum exception count " + GetBootstrapperErrorCode(1000));
}

TEST_F(ExceptionHandlerTest, LowDiskSpaceReplacesTheError) {
  struct Case {
    int64_t free;
    Outcome outcome;
  };
  // 99999999 is one byte short of kMinFreeBytes, so 12 takes the place of 41. Exactly 100000000 is
  // enough, and 41 recovers as usual for the Agent update. Zero is a known amount and counts as
  // full, unlike -1.
  const Case cases[] = {{99999999, Thrown(12)}, {100000000, Next(STATE_CHECK_CLIENT)}, {0, Thrown(12)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.free);
    ExceptionHandler handler = Make(c.free);
    RunFlags flags;
    EXPECT_EQ(Handled(handler, BootstrapperException(41, {}), STATE_UPDATE_AGENT, flags), c.outcome);
  }
}

// Free space that cannot be told is no full disk: the error handled stays.
TEST_F(ExceptionHandlerTest, UnknownFreeSpaceKeepsTheError) {
  {
    // -1 is smaller than kMinFreeBytes, so a bare comparison would turn the error into 12.
    ExceptionHandler handler = Make(-1);
    RunFlags flags;
    EXPECT_EQ(Handled(handler, BootstrapperException(91, {}), STATE_TRIGGER_RESTART, flags), Thrown(91));
  }
  // The file API's own query cannot tell the free space of a folder that is no absolute path.
  for (const char* folder : {"", "Quillhaven"}) {
    SCOPED_TRACE(folder);
    // The empty query selects the default one; the reporter is given so that the analytics default
    // is not used.
    ExceptionHandler handler(folder, {}, [](int32_t, const std::string&, const std::string&) {});
    RunFlags flags;
    EXPECT_EQ(Handled(handler, BootstrapperException(91, {}), STATE_TRIGGER_RESTART, flags), Thrown(91));
  }
}

// The expected texts come from the error tables, so these are loaded for the current locale before
// a test body runs and cleared before the base fixture is torn down.
class PostExceptionTest : public testing::GuiControllerTest {
 protected:
  void SetUp() override {
    GuiControllerTest::SetUp();
    ErrorTables::Initialize(LocalizedStrings::GetCurrentLocale());
  }
  void TearDown() override {
    ErrorTables::Clear();
    GuiControllerTest::TearDown();
  }
};

TEST_F(PostExceptionTest, TheWindowGetsTheCodeTextMessageAndAlert) {
  struct Case {
    BootstrapperException error;
    std::string code, message;
  };
  const Case cases[] = {
      {Agent(2999), GetAgentErrorCode(2999), GetAgentErrorMessage(2999, {})},
      {BootstrapperException(15, {{"directory", "/x"}}, true), GetBootstrapperErrorCode(15),
       GetBootstrapperErrorMessage(15, {{"directory", "/x"}})},
      {BootstrapperException(1000, {}), GetBootstrapperErrorCode(1000), GetBootstrapperErrorMessage(1000, {})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    testing::RecordingController& controller = Make();
    PostException(c.error, controller);
    Tick(2);
    EXPECT_EQ(controller.ErrorCodeText(), c.code);
    EXPECT_EQ(controller.ErrorMessage(), c.message);
    // Code 1000 without an Agent code has no text of its own.
    if (c.error.agentCode || c.error.code != 1000) {
      // Two empty texts would compare equal above and hide a missing entry.
      EXPECT_FALSE(c.message.empty());
    }
    EXPECT_EQ(controller.Saw("ShowAlert"), c.error.alert);
  }
}

}  // namespace
}  // namespace Bootstrapper
