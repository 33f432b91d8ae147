#pragma once

#include "net/ConnectionHandler.h"

/// The TCP echo: sends back every byte of the connection, in order, 1024 bytes at a time.
class MyHandler : public net::ConnectionHandler {
 public:
  using ConnectionHandler::ConnectionHandler;

  void setup() override;
  void handle() override;
};
