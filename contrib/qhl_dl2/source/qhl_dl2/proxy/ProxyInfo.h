#pragma once
// qhl::ProxyInfo: the proxies that lie between this machine and one target.

#include <vector>

#include "contrib/qhl_url/URL.h"
#include "qhl_dl2/net/NetworkAddress.h"

namespace qhl {

struct ProxyInfo {
  URL target;                           // the URL that was asked about
  URL autoConfigURL;                    // empty unless a system setting names a script
  std::vector<NetworkAddress> proxies;  // resolved, in order of preference; empty = direct

  void Reset() {
    target.Clear();
    autoConfigURL.Clear();
    proxies.clear();
  }
};

}  // namespace qhl
