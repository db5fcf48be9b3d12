#pragma once
// qhl::IStandardCountermeasure: what the event analyzer may ask of its
// downloader when repeated downloads keep coming back the same.

#include <string>

namespace qhl {

class IStandardCountermeasure {
 public:
  virtual ~IStandardCountermeasure() = default;
  // Later fetches of `path` use the no-cache form (and fallback servers where
  // the set has them). Dispatcher thread only.
  virtual void EnableTierTwoNoCache(std::string& path) = 0;
};

}  // namespace qhl
