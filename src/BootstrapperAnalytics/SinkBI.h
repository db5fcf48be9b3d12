#pragma once

#include <memory>
#include <string>

#include "src/BootstrapperAnalytics/Sink.h"

namespace qha::analytics {

class SinkRegistry;

// The "BI" sink: SetType names the message, which makes the matching BI
// message sink from the protobuf sink registry; fields go to that sink.
class SinkBI : public Sink {
 public:
  explicit SinkBI(std::shared_ptr<const SinkRegistry> protobufRegistry);

  void SetOptions(const SinkOptions& options) override { options_ = options; }
  // A second call replaces the inner sink and drops what was set before.
  void SetType(const std::string& messageName) override;
  void SetField(const Field<int32_t>& field) override { Forward(field); }
  void SetField(const Field<int64_t>& field) override { Forward(field); }
  void SetField(const Field<uint32_t>& field) override { Forward(field); }
  void SetField(const Field<uint64_t>& field) override { Forward(field); }
  void SetField(const Field<float>& field) override { Forward(field); }
  void SetField(const Field<double>& field) override { Forward(field); }
  void SetField(const Field<bool>& field) override { Forward(field); }
  void SetField(const Field<std::string>& field) override { Forward(field); }
  void SetContext(const AnalyticsContext& context) override;
  void Dispatch(RequestProcessor& processor) override;

  const std::shared_ptr<Sink>& Inner() const { return inner_; }

 private:
  template <typename T>
  void Forward(const Field<T>& field) {
    if (inner_) inner_->SetField(field);
  }

  std::shared_ptr<Sink> inner_;
  SinkOptions options_;
  std::shared_ptr<const SinkRegistry> protobufRegistry_;
};

}  // namespace qha::analytics
