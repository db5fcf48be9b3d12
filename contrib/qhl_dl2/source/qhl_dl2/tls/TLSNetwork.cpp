/*
 * Wraps another network so that the connections it creates are layered under TLS, either directly
 * or through an HTTP proxy tunnel. TLSNetwork is a thin front that forwards to a shared
 * TLSNetworkImpl, which builds the layers. Dispatcher, resolver and timers are those of the inner
 * network, and calls that need it fail or return null once it is gone.
 */
#include "qhl_dl2/tls/TLSNetwork.h"

#include "qhl_dl2/tls/HTTPConnectTunnel.h"
#include "qhl_dl2/tls/TLSNetworkConnection.h"
#include "qhl_dl2/tls/TLSNetworkFilterImplS2N.h"

namespace qhl {

TLSNetworkImpl::~TLSNetworkImpl() { TLSNetworkFilterImplS2N::ReportErrors(); }

NetworkError TLSNetworkImpl::CreateConnection(std::shared_ptr<NetworkConnection>& connection,
                                              const NetworkAddress& address, const char* hostName,
                                              const std::shared_ptr<TLSNetworkImpl>& self) {
  // The local shared pointer keeps the inner network alive for the whole call.
  std::shared_ptr<Network> inner = Inner();
  if (!inner) return NET_CANCELED;
  std::shared_ptr<NetworkConnection> plain;
  NetworkError error = inner->CreateConnection(plain, address, hostName);
  if (error != NET_OK) return error;
  // Assigned only on success, so the caller's pointer is untouched after an error.
  connection = std::make_shared<TLSNetworkConnection>(self, std::move(plain));
  return NET_OK;
}

NetworkError TLSNetworkImpl::CreateTunnelConnection(std::shared_ptr<NetworkConnection>& connection,
                                                    const NetworkAddress& proxy, const char* hostName, uint32_t port,
                                                    const std::shared_ptr<TLSNetworkImpl>& self) {
  std::shared_ptr<Network> inner = Inner();
  if (!inner) return NET_CANCELED;
  // Host and port become the CONNECT target, so both are required here: a null or empty name, port
  // 0 and port 65536 are all rejected before a connection is made.
  if (!hostName || !*hostName || port == 0 || port > 65535) return NET_ERR_INVALID_ARGUMENT;
  std::shared_ptr<NetworkConnection> plain;
  // The address is the proxy's, but the name is the origin's.
  NetworkError error = inner->CreateConnection(plain, proxy, hostName);
  if (error != NET_OK) return error;
  Dispatcher* dispatcher = inner->GetDispatcher();
  if (!dispatcher) return NET_CANCELED;
  auto tunnel = std::make_shared<HTTPConnectTunnel>(std::move(plain), dispatcher->shared_from_this(), hostName, port);
  // From the outside in, the layers are TLS, tunnel, plain connection, so the proxy carries only
  // the encrypted stream.
  connection = std::make_shared<TLSNetworkConnection>(self, std::move(tunnel));
  return NET_OK;
}

NetworkError TLSNetwork::Create(std::shared_ptr<Network>& out, Network* inner, const std::string& extraCAFile) {
  // The inner network must be non-null and already owned by a shared_ptr, or shared_from_this
  // fails.
  auto impl = std::make_shared<TLSNetworkImpl>(inner->shared_from_this(), extraCAFile);
  out = std::make_shared<TLSNetwork>(std::move(impl));
  return NET_OK;
}

NetworkError TLSNetwork::CreateConnection(std::shared_ptr<NetworkConnection>& connection, const NetworkAddress& address,
                                          const char* hostName) {
  // impl_ goes along as an argument too, because the new connection is given a shared pointer to
  // it, which a plain this could not supply.
  return impl_->CreateConnection(connection, address, hostName, impl_);
}

NetworkError TLSNetwork::CreateTunnelConnection(std::shared_ptr<NetworkConnection>& connection,
                                                const NetworkAddress& proxy, const char* hostName, uint32_t port) {
  return impl_->CreateTunnelConnection(connection, proxy, hostName, port, impl_);
}

NetworkError TLSNetwork::CreateAcceptor(std::shared_ptr<NetworkAcceptor>&, const NetworkAddress&) {
  return NET_ERR_NOT_IMPLEMENTED;
}

Dispatcher* TLSNetwork::GetDispatcher() {
  auto inner = impl_->Inner();
  return inner ? inner->GetDispatcher() : nullptr;
}

NetworkResolver* TLSNetwork::GetResolver() {
  auto inner = impl_->Inner();
  return inner ? inner->GetResolver() : nullptr;
}

TimerService* TLSNetwork::GetTimerService() {
  auto inner = impl_->Inner();
  return inner ? inner->GetTimerService() : nullptr;
}

}  // namespace qhl
