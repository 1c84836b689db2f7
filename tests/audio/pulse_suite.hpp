#pragma once
// A test suite sharing one private sound server; its tests skip when none starts.
#include <gtest/gtest.h>

#include "pulse_server.hpp"

namespace zelko::test {

// Each suite (the tag) starts its own server once, before its first test;
// KeeperMs as PulseServer::start takes it.
template <class Tag, int KeeperMs = 10>
class PulseSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = PulseServer::start(KeeperMs).release(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    if (!server_) GTEST_SKIP() << "no sound server could be started";
  }
  static inline PulseServer* server_ = nullptr;
};

}  // namespace zelko::test
