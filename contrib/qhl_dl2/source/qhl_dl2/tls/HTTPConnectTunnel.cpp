/*
 * Opens a tunnel through an HTTP proxy before the caller's own bytes flow. Connect starts a chain
 * on the inner connection: connect, send the CONNECT request, read the answer head, then Finish
 * reports the result. Each step is started from the completion of the one before, so they can
 * share one state object for error and length. Afterwards Send and Recv pass through to the inner
 * connection, except that Recv first hands out tunnel bytes that arrived behind the answer.
 */
#include "qhl_dl2/tls/HTTPConnectTunnel.h"

#include <algorithm>
#include <cstring>

#include "qhl_dl2/http/HTTPHead.h"
#include "qhl_dl2/shared/Dispatcher.h"
#include "qhl_dl2/shared/internal/Log.h"

namespace qhl {
namespace {

constexpr const char* kChannel = "Network";

// An IPv6 literal is written in brackets in an authority.
std::string Authority(const std::string& host, uint32_t port) {
  // Host "::1" with port 443 gives "[::1]:443", while "a.test" gives "a.test:443".
  std::string name = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return name + ":" + std::to_string(port);
}

}  // namespace

HTTPConnectTunnel::HTTPConnectTunnel(std::shared_ptr<NetworkConnection> inner, std::shared_ptr<Dispatcher> dispatcher,
                                     const std::string& originHost, uint32_t originPort)
    : NetworkConnection(inner->RemoteAddress(), originHost),
      inner_(std::move(inner)),
      dispatcher_(std::move(dispatcher)) {
  std::string authority = Authority(originHost, originPort);
  state_->request = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n";
}

std::weak_ptr<HTTPConnectTunnel> HTTPConnectTunnel::Weak() {
  return std::static_pointer_cast<HTTPConnectTunnel>(shared_from_this());
}

void HTTPConnectTunnel::Connect(NetworkError& error, Action&& completion) {
  connectError_ = &error;
  connectCompletion_ = std::move(completion);
  auto weak = Weak();
  // The completion holds the state strongly, because the inner connection writes through
  // references into it, but the tunnel only weakly, so a pending operation does not prolong the
  // tunnel's life.
  auto state = state_;
  inner_->Connect(state->error, MakeAction([weak, state] {
                    auto self = weak.lock();
                    if (!self) return;
                    if (state->error != NET_OK) return self->Finish(state->error);
                    self->SendRequest();
                  }));
}

void HTTPConnectTunnel::SendRequest() {
  auto weak = Weak();
  auto state = state_;
  // The length goes in as the bytes left and comes back as the bytes taken. If 30 of 49 bytes went
  // out, the next round sends 19 from offset 30.
  state->length = state->request.size() - state->sent;
  inner_->Send(state->request.data() + state->sent, state->length, state->error, MakeAction([weak, state] {
                 auto self = weak.lock();
                 if (!self) return;
                 if (state->error != NET_OK) return self->Finish(state->error);
                 state->sent += state->length;
                 if (state->sent < state->request.size()) return self->SendRequest();
                 self->ReadAnswer();
               }));
}

void HTTPConnectTunnel::ReadAnswer() {
  auto weak = Weak();
  auto state = state_;
  // Sized in full on the first round only; later rounds append behind what was received.
  if (state->head.size() < kMaxAnswerHead) state->head.resize(kMaxAnswerHead);
  state->length = state->head.size() - state->received;
  inner_->Recv(
      state->head.data() + state->received, state->length, state->error, MakeAction([weak, state] {
        auto self = weak.lock();
        if (!self) return;
        if (state->error != NET_OK) return self->Finish(state->error);
        if (state->length == 0) {
          QHL_LOG(LOG_WARNING, kChannel, "proxy closed the connection before answering CONNECT");
          return self->Finish(NET_ERR_NOT_CONNECTED);
        }
        state->received += state->length;
        // Zero counts as an incomplete head and reads on while there is room. A full buffer
        // without a complete head falls through to the malformed case, which also keeps the next
        // receive from having no space.
        ptrdiff_t length = HTTPHeadLength(state->head.data(), state->received);
        if (length == 0 && state->received < state->head.size()) return self->ReadAnswer();
        uint32_t major = 0, minor = 0, status = 0;
        if (length <= 0 ||
            ParseHTTPStatusLine(state->head.data(), static_cast<size_t>(length), &major, &minor, &status) == 0) {
          QHL_LOG(LOG_WARNING, kChannel, "malformed proxy answer to CONNECT");
          return self->Finish(NET_ERR_PROTOCOL);
        }
        if (status < 200 || status > 299) {
          QHL_LOG(LOG_WARNING, kChannel, "proxy refused the tunnel to '%s': status %d", self->HostName(), status);
          return self->Finish(status == 403 || status == 407 ? NET_ERR_ACCESS_DENIED : NET_ERR_PROTOCOL);
        }
        // A 2xx to CONNECT has no body: what follows is the origin's.
        self->early_.assign(state->head.data() + length, state->received - static_cast<size_t>(length));
        // Only after the copy into early_ can the buffer go. With a 19-byte head and 50 bytes
        // received, 31 bytes were kept.
        state->head.clear();
        state->head.shrink_to_fit();
        self->Finish(NET_OK);
      }));
}

void HTTPConnectTunnel::Finish(NetworkError error) {
  // Without a waiting completion there is nobody to report to. The error is stored before the
  // completion runs, since the caller reads it there.
  if (!connectCompletion_) return;
  *connectError_ = error;
  if (error != NET_OK) inner_->Close();
  Action completion = std::move(connectCompletion_);
  // Already on the dispatcher: the inner operation's completion runs there.
  completion.Invoke();
}

void HTTPConnectTunnel::Recv(void* buffer, size_t& length, NetworkError& error, Action&& completion) {
  // With 31 early bytes and a 20-byte buffer, two calls yield 20 and 11, and the third reads from
  // the inner connection. Going to the inner connection sooner would deliver the stream out of
  // order.
  if (early_.empty() || length == 0) return inner_->Recv(buffer, length, error, std::move(completion));
  size_t n = std::min(length, early_.size());
  std::memcpy(buffer, early_.data(), n);
  early_.erase(0, n);
  length = n;
  error = NET_OK;
  // Never inside the call, as every connection of the stack.
  if (!dispatcher_->Post(std::move(completion))) error = NET_CANCELED;
}

// Valid only once Connect has succeeded; earlier bytes would mix with the CONNECT request.
void HTTPConnectTunnel::Send(const void* data, size_t& length, NetworkError& error, Action&& completion) {
  inner_->Send(data, length, error, std::move(completion));
}

}  // namespace qhl
