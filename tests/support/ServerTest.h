#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>

#include "support/LoopbackClient.h"
#include "support/NetworkNamespace.h"
#include "support/Responses.h"
#include "support/ServerProcess.h"

namespace testing_support {

/// The whole response to one HTTP request, the sending ended after it.
inline std::string httpExchange(const std::string& request,
                                std::chrono::milliseconds patience = LoopbackClient::kPatience) {
  LoopbackClient client(kHttpPort);
  client.send(request);
  client.shutdownSend();
  return client.receiveAll(patience);
}

/// A test against the real program in a network namespace of its own: the server starts
/// before the test body and is killed after it.
class ServerTest : public testing::Test {
 protected:
  virtual ServerProcess::Options serverOptions() const { return {}; }

  void SetUp() override {
    if (!network_.entered()) GTEST_SKIP() << network_.error();
    server_ = std::make_unique<ServerProcess>(serverOptions());
    ASSERT_TRUE(server_->waitUntilListening()) << server_->describe();
  }

  ServerProcess& server() { return *server_; }

  /// Both services still answer, byte for byte, and the process lives.
  void expectServing(const std::string& tag) {
    SCOPED_TRACE("serving after " + tag);
    ASSERT_TRUE(server_->alive()) << server_->describe();
    {
      LoopbackClient client(kTcpPort);
      std::string message = "still echoing after " + tag;
      client.send(message);
      EXPECT_EQ(client.receive(message.size()), message) << server_->describe();
    }
    std::string query = "after=" + tag;
    std::replace(query.begin(), query.end(), ' ', '+');
    std::string response = httpExchange("GET /alive?" + query + " HTTP/1.0\r\n\r\n");
    EXPECT_EQ(statusLineOf(response), "HTTP/1.0 200 OK") << response << server_->describe();
    EXPECT_EQ(bodyOf(response), "Your Path: /alive\r\nYour Data: " + query + "\r\n");
    EXPECT_TRUE(server_->alive()) << server_->describe();
  }

 private:
  NetworkNamespace network_;  // entered first, left last
  std::unique_ptr<ServerProcess> server_;
};

}  // namespace testing_support
