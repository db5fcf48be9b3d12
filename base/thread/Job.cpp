/*
 * Carries a job from filled input slots through Execute to DeliverResult, which hands the result
 * or the failure to the consumer. Execute has to come first, since it settles m_succeeded, which
 * starts out true.
 */
#include "base/thread/Job.h"

#include <algorithm>

namespace Corvanta::Jobs {

Job::Job(int32_t inputCount) : RefCounted(1), m_inputCount(std::clamp(inputCount, 0, kMaxInputs)) {}

Job::~Job() = default;

bool Job::IsReady() const {
  for (int32_t i = 0; i < m_inputCount; ++i) {
    if (!m_inputs[i]) {
      return false;
    }
  }
  return true;
}

bool Job::SetInput(int32_t index, JobData* data) {
  // The bound is the array size, not the input count: a two-input job accepts slot 3, but IsReady
  // and HasInput ignore it.
  if (index < 0 || index >= kMaxInputs) {
    return false;
  }
  m_inputs[index] = data;
  return true;
}

bool Job::HasInput(int32_t index) const { return index >= 0 && index < m_inputCount && m_inputs[index]; }

JobData* Job::GetInput(int32_t index) const {
  return index >= 0 && index < kMaxInputs ? m_inputs[index].Get() : nullptr;
}

void Job::SetConsumer(Job* consumer, int32_t slot) {
  m_consumer = consumer;
  m_consumerSlot = slot;
}

bool Job::Execute() {
  m_succeeded = m_skipped ? false : Run();
  return m_succeeded;
}

Lock::RefPtr<Job> Job::DeliverResult(Job* job) {
  Lock::RefPtr<Job> consumer = job->m_consumer;
  const int32_t slot = job->m_consumerSlot;
  if (!consumer || slot < 0 || slot >= kMaxInputs) {
    return {};
  }
  if (job->m_succeeded && job->m_result) {
    consumer->m_inputs[slot] = std::move(job->m_result);
  } else {
    // The bare placeholder fills the slot, so the skipped consumer can still become ready and pass
    // the failure on. Success without a result lands here too.
    consumer->m_inputs[slot] = Lock::RefPtr<JobData>::Adopt(new JobData());
    consumer->m_skipped = true;
  }
  return consumer;
}

}  // namespace Corvanta::Jobs
