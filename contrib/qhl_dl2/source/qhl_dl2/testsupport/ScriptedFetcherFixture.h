#pragma once
// A fixture for fetcher tests over a ScriptedNetwork: starts fetches, plays
// an origin that answers each request head with its range of one resource,
// and shuts the fetcher down at the end.

#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "qhl_dl2/fetcher/HTTPFetcher.h"
#include "qhl_dl2/testsupport/LoopTesting.h"
#include "qhl_dl2/testsupport/RecordingFetchSink.h"
#include "qhl_dl2/testsupport/ScriptedNetwork.h"

namespace qhl::testing {

class ScriptedFetcherFixture : public ::testing::Test {
 protected:
  static constexpr uint64_t kResourceSize = 100000;

  struct Started {
    RecordingFetchSink sink;
    FetchError result = FETCH_OK;
    bool done = false;
    uint64_t id = 0;
  };

  // How the origin answers one head; the default is the requested range.
  using Responder = std::function<std::string(const std::string& head)>;

  void SetUp() override { net_ = ScriptedNetwork::Create(); }

  void TearDown() override {
    if (fetcher_) {
      bool done = false;
      fetcher_->Shutdown(MakeAction([&] { done = true; }));
      RunUntil(net_->Inner(), [&] { return done; });
      fetcher_.reset();
    }
    if (net_) net_->Shutdown();
    // Request records still held by scripted operations go before their sinks.
    net_.reset();
  }

  // A fresh network and fetcher state for the next case of a table.
  void Restart() {
    TearDown();
    answered_.clear();
    started_.clear();
    SetUp();
  }

  void MakeFetcher(const std::function<void(HTTPFetcher::Parameters&)>& adjust = {}) {
    HTTPFetcher::Parameters p;
    p.network = net_.get();
    p.reuseTimeout = 10 * kNanosecondsPerSecond;
    if (adjust) adjust(p);
    HTTPFetcher::Create(fetcher_, p);
  }

  Started& Start(uint32_t port, uint64_t offset, uint64_t size, int32_t priority = 0, uint32_t flags = 0,
                 const std::string& url = "http://origin.test/res.bin", uint32_t type = FETCH_REQ_GET) {
    Started& s = started_.emplace_back();
    FetchRequest request;
    request.type = type;
    request.resource.url = URL::FromString(url);
    if (port != 0) request.resource.address = Loopback4(port);  // else the fetcher looks the host up
    request.resource.offset = offset;
    request.resource.size = size;
    request.priority = priority;
    request.flags = flags;
    s.id = fetcher_->Fetch(request, &s.sink, s.result, MakeAction([&s] { s.done = true; }));
    return s;
  }

  bool AllDone() const {
    for (const auto& s : started_)
      if (!s.done) return false;
    return true;
  }

  static std::string Resource() {
    std::string s(kResourceSize, '\0');
    for (uint64_t i = 0; i < kResourceSize; ++i) s[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
    return s;
  }

  // The requested range as a 206, or the whole resource as a 200.
  static std::string RangeResponse(const std::string& head) {
    static const std::string resource = Resource();
    size_t at = head.find("\r\nRange: bytes=");
    if (at == std::string::npos)
      return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kResourceSize) + "\r\n\r\n" + resource;
    const char* p = head.c_str() + at + 15;
    char* rest = nullptr;
    uint64_t first = std::strtoull(p, &rest, 10);
    uint64_t last =
        *rest == '-' && rest[1] >= '0' && rest[1] <= '9' ? std::strtoull(rest + 1, nullptr, 10) : kResourceSize - 1;
    return "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(first) + "-" +
           std::to_string(last) + "/" + std::to_string(kResourceSize) +
           "\r\nContent-Length: " + std::to_string(last - first + 1) + "\r\n\r\n" +
           resource.substr(first, last - first + 1);
  }

  static size_t CountHeads(const std::string& sent) {
    size_t n = 0;
    for (size_t at = sent.find("\r\n\r\n"); at != std::string::npos; at = sent.find("\r\n\r\n", at + 4)) ++n;
    return n;
  }

  // Answers, in one piece per connection, every head not answered yet.
  void AnswerNewHeads(const Responder& responder = RangeResponse) {
    for (auto& c : net_->connections) {
      if (c->Closed()) continue;
      size_t& answered = answered_[c.get()];
      std::string reply;
      for (size_t end = c->Sent().find("\r\n\r\n", answered); end != std::string::npos;
           end = c->Sent().find("\r\n\r\n", answered)) {
        reply += responder(c->Sent().substr(answered, end + 4 - answered));
        answered = end + 4;
      }
      if (!reply.empty()) c->Feed(reply);
    }
  }

  // Plays the origin until every fetch has ended (bounded); sends held
  // before `holdSends` was cleared are let through.
  bool ServeUntilDone(const Responder& responder = RangeResponse) {
    for (int round = 0; round < 200 && !AllDone(); ++round) {
      if (!net_->holdSends)
        for (auto& c : net_->connections) c->FinishSend();
      AnswerNewHeads(responder);
      net_->Drain();
    }
    return AllDone();
  }

  std::shared_ptr<ScriptedNetwork> net_;
  std::shared_ptr<HTTPFetcher> fetcher_;
  std::deque<Started> started_;
  std::map<const ScriptedConnection*, size_t> answered_;
};

}  // namespace qhl::testing
