/*
 * Forwards an event to the BI message sink that its type selects. The options must be set before
 * the type, because the inner sink receives them only when it is created, and the context after
 * it, because without an inner sink it is dropped.
 */
#include "src/BootstrapperAnalytics/SinkBI.h"

#include "src/BootstrapperAnalytics/SinkRegistry.h"

namespace qha::analytics {

SinkBI::SinkBI(std::shared_ptr<const SinkRegistry> protobufRegistry) : protobufRegistry_(std::move(protobufRegistry)) {}

void SinkBI::SetType(const std::string& messageName) {
  // A missing registry or an unknown name leaves no inner sink; later fields are then ignored and
  // Dispatch sends nothing.
  inner_ = protobufRegistry_ ? protobufRegistry_->Create(messageName) : nullptr;
  if (inner_) inner_->SetOptions(options_);
}

void SinkBI::SetContext(const AnalyticsContext& context) {
  if (inner_) inner_->SetContext(context);
}

void SinkBI::Dispatch(RequestProcessor& processor) {
  // The enabled option is checked here because the inner sink's own Dispatch does not look at it.
  if (options_.enabled && inner_) inner_->Dispatch(processor);
}

}  // namespace qha::analytics
