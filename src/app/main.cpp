// The echo program: a TCP echo on port 5001 and an HTTP echo on port 5000, on every IPv4 interface.

#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "app/CommandLine.h"
#include "http_echo/MyRequestHandler.h"
#include "net/console/Console.h"
#include "net/os/NetError.h"
#include "net/os/Platform.h"
#include "net/tcp/TcpServer.h"
#include "tcp_echo/MyHandler.h"

using app::CommandLine;
using net::Console;
using net::ServingPolicy;
using net::TcpServer;

namespace {

constexpr char kAddress[] = "0.0.0.0";
constexpr std::uint16_t kTcpPort = 5001;
constexpr std::uint16_t kHttpPort = 5000;
constexpr unsigned kHoldSeconds = 1000;
// How long a stop waits for a console that takes nothing.
constexpr std::chrono::seconds kStopFlush{1};

constexpr char kBanner[] =
    "\r\n\r\n"
    "TCP Server 监听端口：5001\r\n"
    "HTTP Server监听端口：5000\r\n"
    "准备就绪，等待客户端接入......\r\n"
    "\r\n";
constexpr char kTcpPortTaken[] = "端口5001被占用，请关闭5001端口并重启本软件";
constexpr char kHttpPortTaken[] = "端口5000被占用，请关闭5000端口并重启本软件";

/// A port could not be taken: keep the messages on the console until the user ends the program.
[[noreturn]] void hold(const std::exception& e, const char* message) {
  Console::line(e.what());
  Console::line(message);
  for (;;) net::platform::sleepMilliseconds(kHoldSeconds * 1000);
}

}  // namespace

int main(int argc, char** argv) {
  net::platform::initialize();
  // A stop (systemctl stop, docker stop, Ctrl+C) would otherwise end the process with the last
  // lines still queued, after their clients had been answered.
  net::platform::onEndRequest([] { Console::flushWithin(kStopFlush); });
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) arguments.push_back(net::platform::argumentText(argv[i]));
  const CommandLine command = CommandLine::parse(arguments);
  if (command.request() != CommandLine::Request::Serve) {
    // Answered before any port is opened.
    for (const std::string& text : command.lines()) {
      if (command.toStandardError()) Console::errorLine(text);
      else Console::line(text);
    }
    Console::flush();
    return command.exitStatus();
  }

  Console::line(kBanner);
  Console::flush();  // the banner stands on the console before either port is taken

  std::unique_ptr<TcpServer> tcp;
  try {
    tcp = std::make_unique<TcpServer>(kAddress, kTcpPort, ServingPolicy::ThreadPerConnection,
                                      TcpServer::handlerType<MyHandler>());
  } catch (const std::exception& e) {
    hold(e, kTcpPortTaken);
  }
  TcpServer* tcpServer = tcp.release();  // lives as long as the process
  bool started = net::platform::startThread([tcpServer] {
    net::platform::setThreadName("server_forever");
    try {
      tcpServer->serveForever();
    } catch (const std::exception& e) {
      Console::line(e.what());
    }
  });
  if (!started) Console::line(net::NetError("thread").what());

  try {
    TcpServer http(kAddress, kHttpPort, ServingPolicy::Sequential, TcpServer::handlerType<MyRequestHandler>());
    http.serveForever();
  } catch (const std::exception& e) {
    hold(e, kHttpPortTaken);
  }
  return 0;
}
