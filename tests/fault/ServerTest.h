#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "fault/NetworkNamespace.h"
#include "fault/ServerProcess.h"
#include "support/Client.h"

namespace fault {

constexpr std::uint16_t kHttpPort = 5000;
constexpr std::uint16_t kTcpPort = 5001;

/// Waits until condition holds or timeoutMs pass; true when it held.
inline bool eventually(const std::function<bool()>& condition, int timeoutMs) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

/// The whole response to one HTTP request.
inline std::string httpExchange(const std::string& request, int timeoutMs = 30000) {
  testing_support::Client client(kHttpPort);
  client.send(request);
  client.shutdownSend();
  return client.receiveAll(timeoutMs);
}

/// The body of an HTTP response; empty without one.
inline std::string bodyOf(const std::string& response) {
  auto end = response.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : response.substr(end + 4);
}

inline std::string statusLineOf(const std::string& response) { return response.substr(0, response.find("\r\n")); }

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
      testing_support::Client client(kTcpPort);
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

}  // namespace fault
