#include "src/BootstrapperAnalytics/EventApi.h"

#include <chrono>
#include <limits>
#include <mutex>
#include <sstream>

#include "base/hash/Fnv.h"
#include "base/log/qhav/Message.h"
#include "platform/bundle/PropertyList.h"
#include "platform/preferences/Preferences.h"
#include "src/Bootstrapper/PlatformHelpers.h"
#include "src/BootstrapperAnalytics/AnalyticsEvent.h"
#include "src/BootstrapperAnalytics/LogChannels.h"
#include "src/BootstrapperAnalytics/ProgramVersion.h"
#include "src/ui/Settings.h"

namespace qha::analytics {
namespace {

constexpr const char kPreferencesFile[] = "/quillhaven.plist";
constexpr const char kAnalyticsEnabledKey[] = "AnalyticsEnabled";
constexpr const char kSeedBase[] = "seedBase";
// 2^32 - 1 marks "not yet", both for the seed cache and the session id.
constexpr uint64_t kUnset = 4294967295ull;
constexpr const char kUnknown[] = "Unknown";
constexpr const char kSelfUpdateStep[] = "selfupdate";
constexpr const char* kErrorTypes[] = {
    "bootstrapper error-impression",
    "bootstrapper error-click-through",
    "bootstrapper error-invisible",
};

struct State {
  State() { Reset(); }
  void Reset() {
    context = AnalyticsContext();
    context.session_id = kUnset;
    stateName.clear();
    lastStep = kUnknown;
    gameUid = kUnknown;
    setup = true;
    seedCache = kUnset;
  }

  AnalyticsContext context;
  std::string stateName;
  std::string lastStep;
  std::string gameUid;
  bool setup = true;
  uint64_t seedCache = kUnset;
};

// The analytics mutex guards every item of the state. It is not recursive:
// code that already holds it uses the *Locked helpers, never the public
// functions, which take it themselves.
std::mutex& StateMutex() {
  static std::mutex mutex;
  return mutex;
}

State& GetState() {
  static State state;
  return state;
}

uint64_t RandomSeedLocked(State& state) {
  if (state.seedCache == kUnset) state.seedCache = Corvanta::Hash::Fnv1a64(kSeedBase);
  return state.seedCache;
}

// The common tail of every event: the context, the time and the custom variables.
void AddCommonTail(AnalyticsEvent& event, const AnalyticsContext& context) {
  event.SetContext(context).SetUInt64Field(MakeTimestampField()).SetCustomVariables(MakeCustomVariables());
}

bool IsGameSpecificSetup() { return Bootstrapper::Settings::Instance().hasGameMap; }

// Reads the text the way an input stream reads an unsigned number: leading
// blanks skipped, up to the first non-digit; a text with nothing but blanks
// leaves the start value, one without a leading number gives 0.
uint64_t ParseSessionId(const std::string& text) {
  uint64_t value = std::numeric_limits<uint64_t>::max();
  std::istringstream in(text);
  in >> value;
  return value;
}

}  // namespace

bool IsAnalyticsEnabled() {
  const std::string path = platform::preferences::PreferencesFolder() + kPreferencesFile;
  auto preferences = platform::bundle::PropertyList::ReadFile(path);
  if (!preferences) return true;
  return preferences->GetBool(kAnalyticsEnabledKey).value_or(true);
}

uint64_t GetRandomSeed() {
  std::lock_guard<std::mutex> hold(StateMutex());
  return RandomSeedLocked(GetState());
}

AnalyticsContext GetContext() {
  std::lock_guard<std::mutex> hold(StateMutex());
  return GetState().context;
}

Field<CustomVariables> MakeCustomVariables() {
  return {"custom_variables", {CustomVariable{3, "BootstrapperVersion", 2, ProgramVersionText()}}};
}

Field<uint64_t> MakeTimestampField() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return {"timestamp", static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(since).count())};
}

void SetBootstrapperState(const std::string& name) {
  std::lock_guard<std::mutex> hold(StateMutex());
  GetState().stateName = name;
}

void SetClientId(const std::string& id) {
  const std::string clientId = id.empty() ? Bootstrapper::GetErrorReporterUserUUID() : id;
  std::lock_guard<std::mutex> hold(StateMutex());
  GetState().context.client_id = clientId;
}

void StartSession(bool generated, const std::string& locale, const std::string& region, const std::string& sessionText,
                  bool igr, bool setup, const std::string& gameUid) {
  AnalyticsContext context;
  {
    std::lock_guard<std::mutex> hold(StateMutex());
    State& state = GetState();
    state.context.screen_width = 0;
    state.context.screen_height = 0;
    state.context.rngseed = RandomSeedLocked(state);
    state.context.version = ProgramVersionText();
    state.context.locale = locale;
    state.context.region = region;
    state.context.session_id = ParseSessionId(sessionText);
    state.context.igr_mode = igr;
    state.gameUid = gameUid;
    state.setup = setup;
    context = state.context;
  }
  if (generated) {
    AnalyticsEvent event;
    event.AddSinkType("BI")
        .SetType("SessionGenerate")
        .SetStringField({"uuid", Bootstrapper::GetErrorReporterUserUUID()});
    AddCommonTail(event, context);
  }
  SendSessionEvent(setup, igr, MakeSessionStep("start"), gameUid, locale);
}

std::string MakeSessionStep(const std::string& step) {
  const bool conversion = IsGameSpecificSetup();
  bool setup;
  {
    std::lock_guard<std::mutex> hold(StateMutex());
    setup = GetState().setup;
  }
  return std::string(conversion ? "conversion" : setup ? "setup" : "launcher") + "-" + step;
}

void SendSessionEvent(bool setup, bool igr, const std::string& step, const std::string& gameUid,
                      const std::string& gameLocale) {
  const std::string uuid = Bootstrapper::GetErrorReporterUserUUID();
  const AnalyticsContext context = GetContext();
  if (setup) {
    AnalyticsEvent event;
    event.AddSinkType("GA").SetType("pageview").SetStringField({"pageview", "/" + step + "/"});
    AddCommonTail(event, context);
  }
  {
    AnalyticsEvent event;
    event.AddSinkType("BI")
        .SetType("BootstrapperSession")
        .SetStringField({"step", step})
        .SetStringField({"uuid", uuid})
        .SetStringField({"game_uid", gameUid})
        .SetStringField({"game_locale", gameLocale})
        .SetInt({"bootstrapper_version", ProgramBuildNumber()})
        .SetBool({"is_igr_mode", igr});
    AddCommonTail(event, context);
  }
  std::lock_guard<std::mutex> hold(StateMutex());
  GetState().lastStep = step;
}

void EndSession() {
  bool setup, igr;
  std::string gameUid, locale;
  {
    std::lock_guard<std::mutex> hold(StateMutex());
    const State& state = GetState();
    setup = state.setup;
    igr = state.context.igr_mode;
    gameUid = state.gameUid;
    locale = state.context.locale;
  }
  SendSessionEvent(setup, igr, MakeSessionStep("stop"), gameUid, locale);
}

void ReportInstallStep(const std::string& step, const std::string& page, int32_t retailAgentVersion,
                       int32_t betaAgentVersion) {
  AnalyticsContext context;
  bool setup;
  {
    std::lock_guard<std::mutex> hold(StateMutex());
    context = GetState().context;
    setup = GetState().setup;
  }
  {
    AnalyticsEvent event;
    event.AddSinkType("BI")
        .SetType("BootstrapperInstallReport")
        .SetStringField({"step", step})
        .SetInt({"retail_agent_version", retailAgentVersion})
        .SetInt({"beta_agent_version", betaAgentVersion})
        .SetBool({"is_bootstapper_setup", setup});
    AddCommonTail(event, context);
  }
  {
    AnalyticsEvent event;
    event.AddSinkType("GA").SetType("pageview").SetStringField({"pageview", "/" + page + "/"});
    AddCommonTail(event, context);
  }
  std::lock_guard<std::mutex> hold(StateMutex());
  GetState().lastStep = step;
}

void ReportSelfPatch(int32_t newBuildNumber) {
  {
    AnalyticsEvent event;
    event.AddSinkType("BI")
        .SetType("BootstrapperSelfPatch")
        .SetInt({"new_version", newBuildNumber})
        .SetInt({"old_version", ProgramBuildNumber()});
    AddCommonTail(event, GetContext());
  }
  std::lock_guard<std::mutex> hold(StateMutex());
  GetState().lastStep = kSelfUpdateStep;
}

void ReportError(int32_t kind, const std::string& message, const std::string& additionalInformation) {
  MAIN_LOG(LEVEL_ERROR) << "Reporting error string: " << message << " additionalInfo: " << additionalInformation;
  SendErrorEvent(message, kind, additionalInformation);
}

void SendErrorEvent(const std::string& message, int32_t kind, const std::string& context) {
  if (message.empty()) return;
  if (kind < ERROR_IMPRESSION || kind > ERROR_INVISIBLE) {
    QHAV_LOG(AnalyticsChannel(), qhav::log::LEVEL_WARNING) << "Error event of unknown kind dropped. kind=" << kind;
    return;
  }
  // Held for the whole report, so the step, the state name and the context
  // it sends belong together. Everything below reads the state directly:
  // taking the mutex again would deadlock.
  std::lock_guard<std::mutex> hold(StateMutex());
  const State& state = GetState();
  {
    AnalyticsEvent event;
    event.AddSinkType("BI")
        .SetType("BootstrapperError")
        .SetStringField({"step", state.lastStep})
        .SetStringField({"error_type", kErrorTypes[kind]})
        .SetStringField({"error_message", message})
        .SetStringField({"context", context})
        .SetInt({"bootstrapper_version", ProgramBuildNumber()})
        .SetStringField({"bootstrapper_state", state.stateName});
    AddCommonTail(event, state.context);
  }
  if (kind == ERROR_IMPRESSION) {
    AnalyticsEvent event;
    event.AddSinkType("GA")
        .SetType("event")
        .SetStringField({"category", "App_Error"})
        .SetStringField({"action", "error-impression"})
        .SetStringField({"label", message});
    AddCommonTail(event, state.context);
  }
}

void ResetAnalyticsStateForTesting() {
  std::lock_guard<std::mutex> hold(StateMutex());
  GetState().Reset();
}

}  // namespace qha::analytics
