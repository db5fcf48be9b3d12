#pragma once

#include <cstdint>
#include <string>

#include "src/BootstrapperAnalytics/AnalyticsContext.h"
#include "src/BootstrapperAnalytics/Field.h"
#include "src/BootstrapperAnalytics/SinkOptions.h"

namespace qha::analytics {

class RequestProcessor;

// Turns fields set by name into one request. Every operation but SetOptions
// and Dispatch does nothing unless a sink overrides it, so a sink ignores
// what it does not know.
class Sink {
 public:
  virtual ~Sink() = default;

  virtual void SetOptions(const SinkOptions& options) = 0;
  virtual void SetType(const std::string&) {}
  virtual void SetField(const Field<int32_t>&) {}
  virtual void SetField(const Field<int64_t>&) {}
  virtual void SetField(const Field<uint32_t>&) {}
  virtual void SetField(const Field<uint64_t>&) {}
  virtual void SetField(const Field<float>&) {}
  virtual void SetField(const Field<double>&) {}
  virtual void SetField(const Field<bool>&) {}
  virtual void SetField(const Field<std::string>&) {}
  virtual void SetCustomVariables(const Field<CustomVariables>&) {}
  virtual void SetContext(const AnalyticsContext&) {}
  // Builds the request from what was set and queues it; copies everything
  // the request needs, so the sink may be destroyed when this returns.
  virtual void Dispatch(RequestProcessor& processor) = 0;
};

}  // namespace qha::analytics
