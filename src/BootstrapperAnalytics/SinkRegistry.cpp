/*
 * Maps type names to factories and runs the stored factory anew on each creation, so the factory
 * decides whether callers share a sink.
 */
#include "src/BootstrapperAnalytics/SinkRegistry.h"

namespace qha::analytics {

bool SinkRegistry::Register(const std::string& name, Factory factory) {
  return factories_.emplace(name, std::move(factory)).second;
}

bool SinkRegistry::Contains(const std::string& name) const { return factories_.count(name) != 0; }

std::shared_ptr<Sink> SinkRegistry::Create(const std::string& name) const {
  auto it = factories_.find(name);
  // Calling an empty std::function throws, so a name registered with an empty factory yields null
  // here although Contains reports it.
  if (it == factories_.end() || !it->second) return nullptr;
  return it->second();
}

}  // namespace qha::analytics
