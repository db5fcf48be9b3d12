#pragma once

#include <cstdint>

#include "base/lock/RefCounted.h"
#include "base/lock/RefPtr.h"
#include "base/thread/JobData.h"

namespace Corvanta::Jobs {

// A unit of work with up to kMaxInputs inputs and one result. In a graph each
// job feeds one input slot of at most one consumer; a failed job's consumer is
// skipped, and so on down the graph. Its creator holds the first reference.
class Job : public Lock::RefCounted {
 public:
  static constexpr int32_t kMaxInputs = 4;

  // Larger counts are cut to kMaxInputs.
  explicit Job(int32_t inputCount);

  // Sets the result on success.
  virtual bool Run() = 0;
  // Chooses the worker pool the job runs on.
  virtual int32_t GetType() const = 0;
  // True when every input slot below the input count holds data.
  virtual bool IsReady() const;

  // Takes a reference to data and gives back the old input's.
  bool SetInput(int32_t index, JobData* data);
  bool HasInput(int32_t index) const;
  JobData* GetInput(int32_t index) const;
  void SetConsumer(Job* consumer, int32_t slot);
  Job* GetConsumer() const { return m_consumer.Get(); }
  int32_t GetConsumerSlot() const { return m_consumerSlot; }

  // Runs the job unless it is skipped; returns whether it succeeded.
  bool Execute();
  // Moves the result into the consumer's slot, or on failure marks the
  // consumer skipped. Returns the consumer, or null when there is none.
  static Lock::RefPtr<Job> DeliverResult(Job* job);

  int32_t GetInputCount() const { return m_inputCount; }
  JobData* GetResult() const { return m_result.Get(); }
  bool IsSkipped() const { return m_skipped; }
  bool HasFailed() const { return !m_succeeded; }
  bool IsRunInline() const { return m_runInline; }
  void SetRunInline(bool runInline) { m_runInline = runInline; }

 protected:
  ~Job() override;
  // Takes a reference of its own, as SetInput does.
  void SetResult(JobData* result) { m_result = result; }

 private:
  int32_t m_inputCount;
  Lock::RefPtr<JobData> m_inputs[kMaxInputs];
  Lock::RefPtr<JobData> m_result;
  Lock::RefPtr<Job> m_consumer;
  int32_t m_consumerSlot = -1;
  bool m_runInline = false;
  bool m_succeeded = true;
  bool m_skipped = false;
};

}  // namespace Corvanta::Jobs
