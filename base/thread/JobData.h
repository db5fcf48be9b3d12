#pragma once

#include "base/lock/RefCounted.h"

namespace Corvanta::Jobs {

// What a job consumes and produces; concrete data derive from it. A bare
// JobData marks an input whose producer failed. Its creator holds the first
// reference (hand it over with RefPtr::Adopt).
class JobData : public Lock::RefCounted {
 public:
  JobData() : RefCounted(1) {}

 protected:
  ~JobData() override = default;
};

}  // namespace Corvanta::Jobs
