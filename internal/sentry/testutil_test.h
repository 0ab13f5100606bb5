// Shared set-up of the client tests: a real receiver on 127.0.0.1 and a hub
// that is left without a client after each test.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "internal/base/version.h"
#include "internal/sentry/hub.h"
#include "internal/testing/sentryrecv/sentryrecv.h"

namespace quorvalin::sentry {

inline constexpr std::chrono::seconds kWait{15};

class ReceiverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = sentryrecv::SentryReceiver::Start();
    ASSERT_TRUE(started) << started.error().text();
    recv_ = std::move(*started);
  }

  void TearDown() override {
    // Close first: a held request must not keep the receiver from stopping.
    CurrentHub().Close();
    recv_.reset();
  }

  ClientOptions options(bool sync = true) const {
    ClientOptions o;
    o.Dsn = recv_->Dsn();
    o.ServerName = "host-7";
    o.Release = std::string(base::kVersion);
    o.Environment = "production";
    o.SyncTransport = sync;
    return o;
  }

  void init(const ClientOptions& o) {
    base::Status st = Init(o);
    ASSERT_TRUE(st) << st.error().text();
  }

  std::unique_ptr<sentryrecv::SentryReceiver> recv_;
};

}  // namespace quorvalin::sentry
