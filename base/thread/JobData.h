#pragma once

#include "base/lock/RefCounted.h"

namespace Corvanta::Jobs {

// What a job consumes and produces; concrete data derive from it. A bare
// JobData marks an input whose producer failed.
class JobData : public Lock::RefCounted {
public:
    JobData() = default;

protected:
    ~JobData() override = default;
};

}  // namespace Corvanta::Jobs
