/*
 * Forwards the network filter interface to an implementation object that holds the TLS state.
 * Create is the way in: it initializes the implementation first and wraps it only when that
 * succeeded, so a filter that exists has a handshake under way.
 */
#include "qhl_dl2/tls/TLSNetworkFilter.h"

#include "qhl_dl2/tls/TLSNetworkFilterImplS2N.h"

namespace qhl {

TLSNetworkFilter::TLSNetworkFilter(std::unique_ptr<TLSNetworkFilterImplS2N> impl) : impl_(std::move(impl)) {}
// Defined here because the header only declares the implementation type, and unique_ptr needs the
// full type to delete it.
TLSNetworkFilter::~TLSNetworkFilter() = default;

NetworkError TLSNetworkFilter::Create(NetworkFilterRef& out, const Parameters& parameters) {
  auto impl = std::make_unique<TLSNetworkFilterImplS2N>();
  NetworkError error = impl->Init(parameters);
  // On failure out keeps its old value and the half-built implementation is freed.
  if (error != NET_OK) return error;
  out = NetworkFilterRef(new TLSNetworkFilter(std::move(impl)));
  return NET_OK;
}

const void* TLSNetworkFilter::GetOutput() { return impl_->GetOutput(); }
size_t TLSNetworkFilter::GetOutputSize() { return impl_->GetOutputSize(); }
void TLSNetworkFilter::ConsumeOutput(size_t n) { impl_->ConsumeOutput(n); }
void* TLSNetworkFilter::GetInputBuffer() { return impl_->GetInputBuffer(); }
size_t TLSNetworkFilter::GetInputSpace() { return impl_->GetInputSpace(); }
NetworkError TLSNetworkFilter::CommitInput(size_t n) { return impl_->CommitInput(n); }
NetworkFilter::State TLSNetworkFilter::GetState() { return impl_->GetState(); }
NetworkError TLSNetworkFilter::GetError() { return impl_->GetError(); }
NetworkError TLSNetworkFilter::Read(void* buffer, size_t& size) { return impl_->Read(buffer, size); }
NetworkError TLSNetworkFilter::Write(const void* buffer, size_t& size) { return impl_->Write(buffer, size); }
bool TLSNetworkFilter::AtEnd() { return impl_->AtEnd(); }
bool TLSNetworkFilter::HasPendingInput() { return impl_->HasPendingInput(); }

}  // namespace qhl
