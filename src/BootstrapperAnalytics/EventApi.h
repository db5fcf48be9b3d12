#pragma once

#include <cstdint>
#include <string>

#include "src/BootstrapperAnalytics/AnalyticsContext.h"
#include "src/BootstrapperAnalytics/Field.h"

// The run's analytics reports. One state per process (the context, the
// current state name, the last step, the game uid and the setup flag) under
// one mutex; every report is queued and forgotten, nothing fails towards the
// caller.
namespace qha::analytics {

// Error kinds, the index into the error-type texts.
enum ErrorKind : int32_t {
  ERROR_IMPRESSION = 0,     // the error screen shows an error
  ERROR_CLICK_THROUGH = 1,  // the user opened the error's help link
  ERROR_INVISIBLE = 2,      // a failure handled without showing it
};

// False only when the user's preferences hold "AnalyticsEnabled" = false.
bool IsAnalyticsEnabled();
// The 64-bit FNV-1a hash of "seedBase", computed once.
uint64_t GetRandomSeed();
AnalyticsContext GetContext();
Field<CustomVariables> MakeCustomVariables();
// "timestamp": microseconds since 1970-01-01 UTC.
Field<uint64_t> MakeTimestampField();

void SetBootstrapperState(const std::string& name);
// An empty id stores the error reporter's user UUID.
void SetClientId(const std::string& id);
void StartSession(bool generated, const std::string& locale, const std::string& region, const std::string& sessionText,
                  bool igr, bool setup, const std::string& gameUid);
// "conversion", "setup" or "launcher", "-" and the step.
std::string MakeSessionStep(const std::string& step);
void SendSessionEvent(bool setup, bool igr, const std::string& step, const std::string& gameUid,
                      const std::string& gameLocale);
void EndSession();
// A build of -1 is not reported.
void ReportInstallStep(const std::string& step, const std::string& page, int32_t retailAgentVersion,
                       int32_t betaAgentVersion);
void ReportSelfPatch(int32_t newBuildNumber);
void ReportError(int32_t kind, const std::string& message, const std::string& additionalInformation);
void SendErrorEvent(const std::string& message, int32_t kind, const std::string& context);

// Puts the state back to its start values; for tests, which share one process.
void ResetAnalyticsStateForTesting();

}  // namespace qha::analytics
