#pragma once
// qhl::TLSNetworkFilter: the TLS engine as a network filter. Client mode
// verifies the server's chain against the system trust store and its name
// (or IP literal) against the certificate; verification cannot be turned off.

#include <memory>
#include <string>
#include <vector>

#include "qhl_dl2/tls/NetworkFilter.h"

namespace qhl {

class TLSNetworkFilterImplS2N;

class TLSNetworkFilter : public NetworkFilter {
 public:
  struct Parameters {
    uint32_t role = 0;  // 0 client, 1 server
    std::vector<std::string> alpn;
    std::string serverName;
    // Test builds only: one more trust anchor file (PEM), on top of the
    // system store. Never read from the environment.
    std::string extraCAFile;
    // Server role (tests): certificate chain and key files.
    std::string certificateFile;
    std::string keyFile;
  };

  // NET_OK with a filter whose handshake has started, or NET_ERR_FAILURE.
  static NetworkError Create(NetworkFilterRef& out, const Parameters& parameters);

  ~TLSNetworkFilter() override;

  const void* GetOutput() override;
  size_t GetOutputSize() override;
  void ConsumeOutput(size_t n) override;
  void* GetInputBuffer() override;
  size_t GetInputSpace() override;
  NetworkError CommitInput(size_t n) override;
  State GetState() override;
  NetworkError GetError() override;
  NetworkError Read(void* buffer, size_t& size) override;
  NetworkError Write(const void* buffer, size_t& size) override;
  bool AtEnd() override;
  bool HasPendingInput() override;

 private:
  explicit TLSNetworkFilter(std::unique_ptr<TLSNetworkFilterImplS2N> impl);
  std::unique_ptr<TLSNetworkFilterImplS2N> impl_;
};

}  // namespace qhl
