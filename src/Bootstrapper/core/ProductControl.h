#pragma once

#include <cstdint>
#include <functional>

namespace Bootstrapper {

// What the worker asks of one product it keeps current (the setup program,
// the Agent): the bootstrap object holds its two products through this, so a
// run can be driven without a patch service.
class ProductControl {
 public:
  using ProgressCallback = std::function<void(float)>;

  virtual ~ProductControl() = default;

  // Errors go to the product's error callback, which throws.
  virtual bool FetchVersions(const ProgressCallback& progress) = 0;
  virtual bool IsUpdateAvailable() const = 0;
  virtual bool Update(const ProgressCallback& progress) = 0;
  // Any thread; final.
  virtual void CancelAll() = 0;
  virtual int32_t RemoteBuild() const = 0;
};

}  // namespace Bootstrapper
