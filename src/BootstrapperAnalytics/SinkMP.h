#pragma once

#include <cstdint>
#include <map>
#include <ostream>
#include <string>

#include "src/BootstrapperAnalytics/Sink.h"

namespace qha::analytics {

enum MPHitType : int {
  HIT_TYPE_NONE = 0,
  HIT_TYPE_EVENT = 1,
  HIT_TYPE_PAGEVIEW = 2,
  HIT_TYPE_SCREENVIEW = 3,
};

struct MPSettings {
  std::string trackingId;
  std::string documentHost;
  std::string applicationName;
};

struct MPHeader {
  std::string protocolVersion;
  std::string trackingId;
  std::string clientId;
  std::string userLanguage;
  std::string applicationName;
  std::string applicationVersion;
  std::string userId;
  std::string userAgent;
};

struct MPEvent {
  std::string category;
  std::string action;
  std::string label;
  int32_t value = -1;  // -1: no value
};

struct MPPageview {
  std::string host;
  std::string page;
  std::string region;
  std::string title;
};

// The "GA" sink: one measurement-protocol hit posted to the collect URL as
// a query string. Every value in the query is escaped.
class SinkMP : public Sink {
 public:
  explicit SinkMP(const MPSettings& settings);

  using Sink::SetField;
  void SetOptions(const SinkOptions& options) override { options_ = options; }
  // "pageview", "event" or "screenview", exactly; anything else changes nothing.
  void SetType(const std::string& type) override;
  void SetField(const Field<int32_t>& field) override;
  void SetField(const Field<bool>& field) override;
  void SetField(const Field<std::string>& field) override;
  void SetContext(const AnalyticsContext& context) override;
  void Dispatch(RequestProcessor& processor) override;

  // Writes the query string, taking the next hit number.
  void Serialize(std::ostream& out) const;
  // True when the hit may be sent; otherwise logs why not.
  bool Validate() const;

  MPHitType HitType() const { return hitType_; }

 private:
  template <typename T>
  void WriteFieldCustom(bool metric, const std::string& name, const T& value);

  SinkOptions options_;
  MPHitType hitType_ = HIT_TYPE_NONE;
  MPHeader header_;
  MPEvent event_;
  MPPageview pageview_;
  std::string screenName_;
  // Finished "&cdN=value" / "&cmN=value" parameters by index; the first value wins.
  std::map<int32_t, std::string> dimensions_;
  std::map<int32_t, std::string> metrics_;
};

}  // namespace qha::analytics
