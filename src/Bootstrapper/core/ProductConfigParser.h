#pragma once

// Reads what a product needs from its product configuration: the install
// tags and the update method.

#include <string>
#include <vector>

#include "src/json/Elements.h"

namespace Bootstrapper {

class ProductConfigParser {
 public:
  virtual ~ProductConfigParser() = default;
  virtual void Parse(const std::string& text) = 0;
  virtual std::vector<std::string> GetTags() = 0;
  virtual std::string GetUpdateMethod() = 0;
};

// The JSON form: tags at platform.mac.config.tags (strings only, in order),
// the method at all.config.update_method. Anything missing or of another kind
// reads as empty; a document that does not parse is ignored.
class JsonProductConfigParser : public ProductConfigParser {
 public:
  void Parse(const std::string& text) override;
  std::vector<std::string> GetTags() override;
  std::string GetUpdateMethod() override;

 private:
  json::Object document_;
};

}  // namespace Bootstrapper
