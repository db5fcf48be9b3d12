/*
 * Builds one analytics hit as a URL-encoded parameter string and queues it as a POST to the
 * collect endpoint. The constructor and SetContext fill the header values, SetType chooses the
 * kind of hit, and the SetField overloads sort named values into the page, event, screen or custom
 * tables. Dispatch then checks that the sink is enabled and has a hit type, validates the required
 * values, serializes them and queues the request. A hit that fails a check is dropped, with a
 * warning unless the sink is disabled. The hit counter is shared by the whole process.
 */
#include "src/BootstrapperAnalytics/SinkMP.h"

#include <pcre.h>

#include <atomic>
#include <climits>
#include <sstream>

#include "base/log/qhav/Message.h"
#include "base/string/Compare.h"
#include "src/BootstrapperAnalytics/Endpoints.h"
#include "src/BootstrapperAnalytics/HttpRequest.h"
#include "src/BootstrapperAnalytics/LogChannels.h"
#include "src/BootstrapperAnalytics/RequestProcessor.h"
#include "src/BootstrapperAnalytics/UrlEncode.h"

namespace qha::analytics {
namespace {

constexpr const char kProtocolVersion[] = "1";
constexpr const char kDimensionPattern[] = "dimension([1-9]+)+";
constexpr const char kMetricPattern[] = "metric([1-9]+)+";
constexpr const char kDimensionPrefix[] = "cd";
constexpr const char kMetricPrefix[] = "cm";

// Shared by every sink of the process; the first hit is number 1.
std::atomic<int32_t> g_hitCounter{1};

// Holds a compiled pattern for the life of the process. If compiling fails the code stays null,
// and MatchIndex then matches no name.
struct CompiledPattern {
  explicit CompiledPattern(const char* pattern) {
    const char* error = nullptr;
    int offset = 0;
    code = pcre_compile(pattern, PCRE_CASELESS, &error, &offset, nullptr);
  }
  pcre* code = nullptr;
};

// Compiled on first use and kept; the language makes the initialization of a local static happen
// once even when several threads arrive together.
const CompiledPattern& DimensionPattern() {
  static const CompiledPattern pattern(kDimensionPattern);
  return pattern;
}

const CompiledPattern& MetricPattern() {
  static const CompiledPattern pattern(kMetricPattern);
  return pattern;
}

// The length is tested first, so a text shorter than the prefix is never a match. Only the
// prefix's characters are compared: "Dimension3" starts with "dimension".
bool StartsWithNoCase(const std::string& text, const char* prefix) {
  const size_t n = std::char_traits<char>::length(prefix);
  return text.size() >= n && Corvanta::String::CompareNoCase(text.c_str(), prefix, n) == 0;
}

// The index spelled by the pattern's group, or false when the name does not
// match or the digits do not fit an int32 (such a name records nothing).
bool MatchIndex(const CompiledPattern& pattern, const std::string& name, int32_t& index) {
  if (!pattern.code || name.size() > INT_MAX) return false;
  // PCRE uses the first two thirds of this array for offset pairs and the rest as work space. Six
  // entries give the whole match in 0 and 1 and the group in 2 and 3.
  int vector[6];
  int rc = pcre_exec(pattern.code, nullptr, name.c_str(), static_cast<int>(name.size()), 0, 0, vector, 6);
  // A match with its group returns 2; no match and errors return negative numbers.
  if (rc < 2) return false;
  // The sum is 64 bits wide so that it can pass the int32 limit before it is tested:
  // "metric2147483648" reaches 2147483648, one above the limit, and is refused without
  // overflowing.
  int64_t value = 0;
  for (int i = vector[2]; i < vector[3]; ++i) {
    value = value * 10 + (name[static_cast<size_t>(i)] - '0');
    if (value > INT32_MAX) return false;
  }
  index = static_cast<int32_t>(value);
  return true;
}

// Custom values are made ready for the body when they are set. Only text needs encoding; numbers
// and the 1 or 0 of a bool contain nothing to escape.
std::string ValueText(const std::string& value) { return UrlEncode(value); }
std::string ValueText(int32_t value) { return std::to_string(value); }
std::string ValueText(bool value) { return value ? "1" : "0"; }

}  // namespace

SinkMP::SinkMP(const MPSettings& settings) {
  header_.protocolVersion = kProtocolVersion;
  header_.trackingId = settings.trackingId;
  header_.applicationName = settings.applicationName;
  pageview_.host = settings.documentHost;
}

// An unknown name keeps the hit type as it was. The type also decides which of the values set by
// name are checked and sent.
void SinkMP::SetType(const std::string& type) {
  if (type == "pageview")
    hitType_ = HIT_TYPE_PAGEVIEW;
  else if (type == "event")
    hitType_ = HIT_TYPE_EVENT;
  else if (type == "screenview")
    hitType_ = HIT_TYPE_SCREENVIEW;
}

// Stores a complete parameter under its index: "dimension3" with true becomes "&cd3=1", and
// "metric2" with 40 becomes "&cm2=40". The first value for an index wins; a later one is logged
// and dropped. Dimensions and metrics have separate tables, so both may use the same index.
template <typename T>
void SinkMP::WriteFieldCustom(bool metric, const std::string& name, const T& value) {
  int32_t index = 0;
  if (!MatchIndex(metric ? MetricPattern() : DimensionPattern(), name, index)) return;
  auto& table = metric ? metrics_ : dimensions_;
  auto existing = table.find(index);
  if (existing != table.end()) {
    QHAV_LOG(AnalyticsMPChannel(), qhav::log::LEVEL_WARNING)
        << "A value is already set for dimension at index " << index
        << ", keeping existing value. existing_value=" << existing->second;
    return;
  }
  table.emplace(index, std::string("&") + (metric ? kMetricPrefix : kDimensionPrefix) + std::to_string(index) + "=" +
                           ValueText(value));
}

// Fixed names are compared exactly, while the dimension prefix ignores case. Setting "pageview"
// gives the page's path and does not choose the hit type. Other names are ignored.
void SinkMP::SetField(const Field<std::string>& field) {
  const std::string& name = field.name;
  if (name == "pageview")
    pageview_.page = field.value;
  else if (name == "title")
    pageview_.title = field.value;
  else if (name == "category")
    event_.category = field.value;
  else if (name == "action")
    event_.action = field.value;
  else if (name == "label")
    event_.label = field.value;
  else if (name == "screen")
    screenName_ = field.value;
  else if (StartsWithNoCase(name, "dimension"))
    WriteFieldCustom(false, name, field.value);
  else if (name == "user_agent_override")
    header_.userAgent = field.value;
}

// Metrics are taken only from int32 fields; a metric given as text or bool is dropped.
void SinkMP::SetField(const Field<int32_t>& field) {
  if (field.name == "value")
    event_.value = field.value;
  else if (StartsWithNoCase(field.name, "metric"))
    WriteFieldCustom(true, field.name, field.value);
}

void SinkMP::SetField(const Field<bool>& field) {
  if (StartsWithNoCase(field.name, "dimension")) WriteFieldCustom(false, field.name, field.value);
}

void SinkMP::SetContext(const AnalyticsContext& context) {
  header_.userLanguage = context.locale;
  header_.applicationVersion = context.version;
  header_.clientId = context.client_id;
  pageview_.region = context.region;
  // An account id of 0 means there is none, and without a user id Serialize leaves out the whole
  // parameter.
  if (context.qhav_account_id != 0) header_.userId = std::to_string(context.qhav_account_id);
}

// Writes the header first, then the custom values, then the parameters of the chosen hit type.
// Optional values that are empty are left out with their names. Each call uses up a hit number, so
// it should run once per hit.
void SinkMP::Serialize(std::ostream& out) const {
  out << "v=" << UrlEncode(header_.protocolVersion);
  out << "&tid=" << UrlEncode(header_.trackingId);
  out << "&cid=" << UrlEncode(header_.clientId);
  // fetch_add returns the value before adding, so the first hit sends 1 and the next 2, and two
  // threads never get the same number.
  out << "&z=" << g_hitCounter.fetch_add(1);
  out << "&an=" << UrlEncode(header_.applicationName);
  out << "&av=" << UrlEncode(header_.applicationVersion);
  out << "&ul=" << UrlEncode(header_.userLanguage);
  if (!header_.userAgent.empty()) out << "&ua=" << UrlEncode(header_.userAgent);
  if (!header_.userId.empty()) out << "&uid=" << UrlEncode(header_.userId);
  // The stored parameters are already encoded and begin with "&", so encoding them again would
  // spoil them.
  for (const auto& [index, parameter] : dimensions_) out << parameter;
  for (const auto& [index, parameter] : metrics_) out << parameter;
  switch (hitType_) {
    case HIT_TYPE_EVENT:
      out << "&t=event&ec=" << UrlEncode(event_.category) << "&ea=" << UrlEncode(event_.action);
      if (!event_.label.empty()) out << "&el=" << UrlEncode(event_.label);
      // A value of -1 stands for no value and is left out; 0 is a real value and is sent.
      if (event_.value != -1) out << "&ev=" << event_.value;
      break;
    case HIT_TYPE_PAGEVIEW:
      // The host sent is the region, a dot and the configured host: "EU" and "app" give
      // "&dh=EU.app". This is why Validate refuses a pageview without a region.
      out << "&t=pageview&dh=" << UrlEncode(pageview_.region) << "." << UrlEncode(pageview_.host)
          << "&dp=" << UrlEncode(pageview_.page);
      if (!pageview_.title.empty()) out << "&dt=" << UrlEncode(pageview_.title);
      break;
    case HIT_TYPE_SCREENVIEW:
      // A bare "cd" is the screen name; custom dimensions use the same letters followed by their
      // index, as in "cd3".
      out << "&t=screenview&cd=" << UrlEncode(screenName_);
      break;
    case HIT_TYPE_NONE:
      break;
  }
}

// Reports only the first failure, header values before those of the hit type. Values that belong
// to another hit type are not checked.
bool SinkMP::Validate() const {
  const char* failure = nullptr;
  if (header_.applicationName.empty())
    failure = "[Header] missing application name";
  else if (header_.applicationVersion.empty())
    failure = "[Header] missing application version";
  else if (header_.protocolVersion != kProtocolVersion) {
    // This case logs for itself because its message includes the offending value, and returns
    // before the shared warning below.
    QHAV_LOG(AnalyticsMPChannel(), qhav::log::LEVEL_WARNING)
        << "Pre-dispatch validation failed: [Header] protocol version invalid or unspecified. protocol_version="
        << header_.protocolVersion;
    return false;
  } else if (header_.trackingId.empty())
    failure = "[Header] missing tracking id";
  else if (header_.clientId.empty())
    failure = "[Header] missing client id";
  else if (hitType_ == HIT_TYPE_EVENT && event_.category.empty())
    failure = "[Event] missing category";
  else if (hitType_ == HIT_TYPE_EVENT && event_.action.empty())
    failure = "[Event] missing action";
  else if (hitType_ == HIT_TYPE_PAGEVIEW && pageview_.host.empty())
    failure = "[Pageview] missing host";
  else if (hitType_ == HIT_TYPE_PAGEVIEW && pageview_.page.empty())
    failure = "[Pageview] missing page";
  else if (hitType_ == HIT_TYPE_PAGEVIEW && pageview_.region.empty())
    failure = "[Pageview] missing region";
  else if (hitType_ == HIT_TYPE_SCREENVIEW && screenName_.empty())
    failure = "[Screenview] missing screen";
  if (!failure) return true;
  QHAV_LOG(AnalyticsMPChannel(), qhav::log::LEVEL_WARNING) << "Pre-dispatch validation failed: " << failure;
  return false;
}

// The checks run before the request is created and serialized, so a rejected hit uses no hit
// number. A disabled sink returns first and logs nothing.
void SinkMP::Dispatch(RequestProcessor& processor) {
  if (!options_.enabled) return;
  if (hitType_ == HIT_TYPE_NONE) {
    QHAV_LOG(AnalyticsMPChannel(), qhav::log::LEVEL_WARNING)
        << "Pre-dispatch validation failed: no protocol has not been specified.";
    return;
  }
  if (!Validate()) return;
  // The endpoint is read for each hit, so a changed setting applies from the next dispatch on.
  const std::string url = GetEndpoints().collectUrl;
  auto request = processor.CreateRequest(url, HTTP_POST);
  std::ostringstream query;
  Serialize(query);
  const std::string body = query.str();
  request->SetBody(body.data(), static_cast<int32_t>(body.size()), std::string());
  http::Request::Completion completion;
  if (options_.logResponses) {
    // The URL is copied into the callback, which may run after this function has returned. With
    // response logging off, Send is given an empty callback.
    completion = [url](std::shared_ptr<http::Response> response) {
      QHAV_LOG(AnalyticsMPChannel(), qhav::log::LEVEL_DEBUG)
          << "Analytics response received. result_code=" << (response ? response->GetStatusCode() : 0)
          << ", url=" << url;
    };
  }
  // The job holds the request and the callback but not the sink, which may be destroyed before the
  // job runs.
  processor.Enqueue([request, completion] { request->Send(completion); });
}

}  // namespace qha::analytics
