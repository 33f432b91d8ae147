// Requests that leave bytes unread when they are answered: the client still reads the whole
// response and then an orderly end of stream, never a reset.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "support/ServerTest.h"

using testing_support::bodyOf;
using testing_support::kHttpPort;
using testing_support::LoopbackClient;
using testing_support::statusLineOf;

namespace {

class OrderlyClose : public testing_support::ServerTest {};

TEST_F(OrderlyClose, UnreadRequestBytesNeverCostTheResponse) {
  const std::string body(256 * 1024, 'b');  // more than one receive takes, so some stays unread
  const std::string longLine = "GET /" + std::string(1 << 20, 'a') + " HTTP/1.0\r\n\r\n";
  const struct {
    const char* label;
    std::string request;
    const char* statusLine;
    const char* body;  // nullptr: an error page
  } cases[] = {
      {"GET with a body", "GET /g?q HTTP/1.0\r\nContent-Length: 262144\r\n\r\n" + body, "HTTP/1.0 200 OK",
       "Your Path: /g\r\nYour Data: q\r\n"},
      {"refused with a body", "PUT /p HTTP/1.0\r\nContent-Length: 262144\r\n\r\n" + body,
       "HTTP/1.0 501 Not Implemented", nullptr},
      {"POST with more than its length", "POST /m HTTP/1.0\r\nContent-Length: 5\r\n\r\nhello" + body,
       "HTTP/1.0 200 OK", "Your Path: /m\r\nYour Data: hello\r\n"},
      {"1 MiB request line, answered while it is sent", longLine, "HTTP/1.0 414 URI Too Long", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    LoopbackClient client(kHttpPort);
    bool sent = false;
    // The server answers before it has read everything: send and read at the same time.
    std::thread sender([&] {
      sent = client.trySend(c.request);
      client.shutdownSend();
    });
    std::string response = client.receiveAll(std::chrono::seconds(20));
    sender.join();
    EXPECT_EQ(describe(client.end()), std::string("orderly end")) << server().describe();
    EXPECT_TRUE(sent) << "the request could not be sent whole";
    EXPECT_EQ(statusLineOf(response), c.statusLine);
    if (c.body) {
      EXPECT_EQ(bodyOf(response), c.body);
    } else {
      auto length = response.find("\r\nContent-Length: ");
      ASSERT_NE(length, std::string::npos) << response;
      EXPECT_EQ(bodyOf(response).size(), std::stoul(response.substr(length + 18))) << "error page cut short";
    }
  }
  expectServing("unread request bytes");
}

TEST_F(OrderlyClose, ClientThatKeepsSendingDoesNotHoldTheService) {
  LoopbackClient endless(kHttpPort);
  ASSERT_TRUE(endless.trySend("GET /endless HTTP/1.0\r\nContent-Length: 999999999999\r\n\r\n"));
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    // Slow enough that only the time bound of the drain can end it; at most about a minute,
    // and it stops once the server closes on it.
    const std::string chunk(1024, 'e');
    for (int i = 0; i < 3000 && !stop; ++i) {
      if (!endless.trySend(chunk)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  // The endless sender is answered at once; then another client must be served.
  auto start = std::chrono::steady_clock::now();
  std::string other = testing_support::httpExchange("GET /other HTTP/1.0\r\n\r\n", std::chrono::seconds(30));
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  stop = true;
  sender.join();
  std::printf("another client answered after %.2f s behind one that keeps sending\n", seconds);
  EXPECT_EQ(bodyOf(other), "Your Path: /other\r\nYour Data: \r\n") << server().describe();
}

}  // namespace
