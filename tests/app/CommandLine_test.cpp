/*
 * Feeds argument lists straight to CommandLine::parse and checks the request, exit status, output
 * stream and text lines that come back, with no server started. The lines of --help serve twice:
 * their own content is checked, and their first two are the usage expected after a wrong argument.
 */
#include "app/CommandLine.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using app::CommandLine;
using Request = CommandLine::Request;

// Later arguments change nothing: --help before --bogus is Help with status 0, the reverse is
// Wrong with status 2. Matching is exact and case-sensitive, so -V is Version but -v is Wrong.
TEST(CommandLine, TheFirstArgumentDecides) {
  const struct {
    // Without the program's name, so an empty list is a bare start, which serves; one empty string
    // is still an argument, and wrong.
    std::vector<std::string> arguments;
    Request request;
    int exitStatus;
  } cases[] = {
      {{}, Request::Serve, 0},
      {{"--help"}, Request::Help, 0},
      {{"-h"}, Request::Help, 0},
      {{"--version"}, Request::Version, 0},
      {{"-V"}, Request::Version, 0},
      {{"--help", "--bogus"}, Request::Help, 0},
      {{"-V", "-h"}, Request::Version, 0},
      {{"--bogus", "--help"}, Request::Wrong, 2},
      {{"-help"}, Request::Wrong, 2},
      {{"--HELP"}, Request::Wrong, 2},
      {{"-v"}, Request::Wrong, 2},
      {{"--version=1"}, Request::Wrong, 2},
      {{"5000"}, Request::Wrong, 2},
      {{""}, Request::Wrong, 2},
      {{"/?"}, Request::Wrong, 2},
  };
  for (const auto& c : cases) {
    const std::string label = ::testing::PrintToString(c.arguments);
    CommandLine command = CommandLine::parse(c.arguments);
    EXPECT_EQ(command.request(), c.request) << label;
    EXPECT_EQ(command.exitStatus(), c.exitStatus) << label;
    EXPECT_EQ(command.toStandardError(), c.request == Request::Wrong) << label;
    // Only Serve leaves nothing to print.
    EXPECT_EQ(command.lines().empty(), c.request == Request::Serve) << label;
  }
}

TEST(CommandLine, HelpSaysWhatIsServedWhereAndThatThereAreNoOptionsInChineseAndEnglish) {
  std::string help;
  // Joined with line ends, so a text broken across two lines would not be found below.
  for (const std::string& line : CommandLine::parse({"--help"}).lines()) help += line + "\n";
  for (const char* text : {"Usage: echo-server [--help | --version]", "用法：echo-server [--help | --version]",
                           "TCP port 5000", "TCP port 5001", "TCP 端口 5000", "TCP 端口 5001", "0.0.0.0",
                           "no option or configuration file", "没有任何选项或配置文件", "-h, --help", "-V, --version", "README.md",
                           "README.zh-CN.md", "README.txt", "man echo-server"})
    EXPECT_NE(help.find(text), std::string::npos) << text << " is not in:\n" << help;
  EXPECT_EQ(help.find('\r'), std::string::npos) << "the console adds the line ends";
}

TEST(CommandLine, VersionIsTheProjectsVersion) {
  // ECHO_VERSION has to be a string literal, as it is joined to the text at compile time.
  EXPECT_EQ(CommandLine::parse({"--version"}).lines(), std::vector<std::string>{"echo-server " ECHO_VERSION});
}

TEST(CommandLine, AWrongArgumentIsNamedOnOneLineBeforeTheUsage) {
  const std::vector<std::string> usage = CommandLine::parse({"--help"}).lines();
  const struct {
    std::string argument;
    // The argument as the message quotes it: the single byte 0x1B becomes the four characters
    // \x1b, and the byte E9 becomes C3 A9, the UTF-8 form of U+00E9.
    std::string shown;
  } cases[] = {
      {"--port", "--port"},
      {"端口", "端口"},
      {"a\x1b[2Jb", "a\\x1b[2Jb"},   // a control sequence cannot reach the console
      {"line\nbreak", "line\\x0abreak"},  // nor a second line
      {"caf\xE9", "caf\xC3\xA9"},     // not UTF-8: read as ISO-8859-1
      {"", ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> lines = CommandLine::parse({c.argument}).lines();
    // Stops the test here on a mismatch, since the checks below index three lines.
    ASSERT_EQ(lines.size(), 3u) << c.shown;
    EXPECT_EQ(lines[0], "echo-server: 无法识别的参数 “" + c.shown + "” (unrecognized argument \"" + c.shown + "\")");
    EXPECT_EQ(lines[1], usage[0]);
    EXPECT_EQ(lines[2], usage[1]);
  }
}

}  // namespace
