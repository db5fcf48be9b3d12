#pragma once

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "src/BootstrapperAnalytics/Sink.h"

namespace qha::analytics {

// Makes sinks by type name. Filled while the analytics manager is built and
// only read afterwards.
class SinkRegistry {
 public:
  using Factory = std::function<std::shared_ptr<Sink>()>;

  // False (and the first factory stays) when the name is registered already.
  bool Register(const std::string& name, Factory factory);
  bool Contains(const std::string& name) const;
  // Empty when the name is not registered.
  std::shared_ptr<Sink> Create(const std::string& name) const;

 private:
  std::unordered_map<std::string, Factory> factories_;
};

}  // namespace qha::analytics
