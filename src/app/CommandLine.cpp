/*
 * Turns the argument list into one of four requests and, for that request, the lines to print.
 * parse looks at the first argument and keeps its text only when it is not understood; lines then
 * builds the answer from the stored request and the fixed texts. Nothing is written here: the
 * caller prints the lines and takes the stream and exit status from the same object.
 */
#include "app/CommandLine.h"

#include "net/console/Text.h"

namespace app {

namespace {

// Used twice: it opens the help and follows the error line for a wrong argument.
const char* const kUsage[] = {
    "用法：echo-server [--help | --version]",
    "Usage: echo-server [--help | --version]",
};

// Chinese first, as the console's other messages are; then English.
const char* const kHelp[] = {
    "",
    "echo-server 在本机所有 IPv4 地址（0.0.0.0）上提供两个回显服务，一直运行到被外部结束（Ctrl+C）：",
    "  HTTP 回显，TCP 端口 5000：GET 返回它的路径和查询字符串，POST 返回它的路径和请求体",
    "  字节回显，TCP 端口 5001：客户端发来的每个字节都原样按序发回",
    "端口和文字都是固定的：没有任何选项或配置文件能改变它们。",
    "  -h, --help     显示本帮助后退出",
    "  -V, --version  显示版本后退出",
    "详细说明见 README.zh-CN.md 或 README.md（Windows 版在 echo-server.exe 旁的 README.txt），",
    "以及手册页 man echo-server（Debian 软件包）。",
    "",
    "echo-server offers two echo services on every IPv4 address (0.0.0.0) until it is ended (Ctrl+C):",
    "  HTTP echo, TCP port 5000: a GET gets back its path and query string, a POST its path and body",
    "  Byte echo, TCP port 5001: every byte a client sends comes back unchanged and in order",
    "Ports and texts are fixed: no option or configuration file changes them.",
    "  -h, --help     show this help and exit",
    "  -V, --version  show the version and exit",
    "More in README.md or README.zh-CN.md (for Windows: README.txt beside echo-server.exe)",
    "and in the manual page, man echo-server (Debian package).",
};

}  // namespace

// Later arguments are ignored: "--help x" asks for help, while "x --help" is wrong and reports
// "x". An empty first argument is also wrong, not a request to serve.
CommandLine CommandLine::parse(const std::vector<std::string>& arguments) {
  if (arguments.empty()) return CommandLine(Request::Serve, {});
  const std::string& first = arguments.front();
  if (first == "--help" || first == "-h") return CommandLine(Request::Help, {});
  if (first == "--version" || first == "-V") return CommandLine(Request::Version, {});
  return CommandLine(Request::Wrong, first);
}

std::vector<std::string> CommandLine::lines() const {
  std::vector<std::string> out;
  switch (request_) {
    case Request::Serve:
      break;
    case Request::Help:
      out.assign(std::begin(kUsage), std::end(kUsage));
      out.insert(out.end(), std::begin(kHelp), std::end(kHelp));
      break;
    case Request::Version:
      // ECHO_VERSION has to be a macro holding a string literal, as the compiler joins it to the
      // text before it.
      out.emplace_back("echo-server " ECHO_VERSION);
      break;
    case Request::Wrong: {
      // The argument as typed, but never a control character on the console; bytes that are
      // not UTF-8 are read as ISO-8859-1.
      std::size_t bad = 0;
      // Conversion comes before escaping, so escapeControls gets UTF-8 either way: a lone byte E9
      // is not valid UTF-8 and becomes "é".
      const std::string shown =
          net::escapeControls(net::isValidUtf8(argument_, bad) ? argument_ : net::latin1ToUtf8(argument_));
      out.push_back("echo-server: 无法识别的参数 “" + shown + "” (unrecognized argument \"" + shown + "\")");
      out.insert(out.end(), std::begin(kUsage), std::end(kUsage));
      break;
    }
  }
  return out;
}

}  // namespace app
