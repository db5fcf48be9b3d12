#pragma once
// qhl::StandardProxyInfoService: runs each lookup of a synchronous source on
// a thread of its own and posts the answer to the network's dispatcher.

#include <memory>

#include "qhl_dl2/net/Network.h"
#include "qhl_dl2/proxy/ProxyInfoService.h"
#include "qhl_dl2/proxy/SyncProxyInfoService.h"

namespace qhl {

class StandardProxyInfoServiceImpl;

class StandardProxyInfoService : public ProxyInfoService {
 public:
  struct Parameters {
    std::shared_ptr<Network> network;               // required; its dispatcher gets the answers
    std::shared_ptr<SyncProxyInfoService> service;  // empty: the default source
  };

  // FETCH_ERR_INVALID_ARGUMENT without a network or dispatcher; the default
  // source's error when it cannot be made. `out` is left empty on error.
  static FetchError Create(std::shared_ptr<ProxyInfoService>& out, const Parameters& parameters);

  explicit StandardProxyInfoService(std::shared_ptr<StandardProxyInfoServiceImpl> impl);
  ~StandardProxyInfoService() override;

  void GetProxyInfo(const URL& target, ProxyInfo* info, FetchError* error, Action&& completion) override;
  void BeginShutdown() override;
  void Shutdown() override;

 private:
  std::shared_ptr<StandardProxyInfoServiceImpl> impl_;
};

}  // namespace qhl
