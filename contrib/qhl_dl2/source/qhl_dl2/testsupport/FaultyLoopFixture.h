#pragma once
// A fixture for tests of connections over the network loop.

#include <gtest/gtest.h>

#include <memory>

#include "qhl_dl2/net/StandardNetwork.h"
#include "qhl_dl2/testsupport/FaultySocketNetwork.h"

namespace qhl::testing {

// A network loop over sockets the test can make fail, with room for an
// acceptor and a connected pair; they are released before the loop shuts down.
class FaultyLoopFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    StandardNetwork::Parameters parameters;
    parameters.socketNetwork = sockets_.get();
    ASSERT_EQ(StandardNetwork::Create(network_, parameters), NET_OK);
  }
  void TearDown() override {
    client_.reset();
    server_.reset();
    acceptor_.reset();
    network_->Shutdown();
  }

  std::shared_ptr<FaultySocketNetwork> sockets_ = std::make_shared<FaultySocketNetwork>();
  std::shared_ptr<Network> network_;
  std::shared_ptr<NetworkAcceptor> acceptor_;
  std::shared_ptr<NetworkConnection> server_;
  std::shared_ptr<NetworkConnection> client_;
};

}  // namespace qhl::testing
