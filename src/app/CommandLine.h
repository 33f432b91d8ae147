#pragma once
// What the program's arguments ask for, and the texts it answers with. The program takes no
// options: only --help and --version, which answer and end it before any port is opened.

#include <string>
#include <string_view>
#include <vector>

namespace app {

class CommandLine {
 public:
  enum class Request {
    Serve,    ///< no argument: the echo services, as always
    Help,     ///< --help or -h: the help on standard output, exit status 0
    Version,  ///< --version or -V: the version on standard output, exit status 0
    Wrong,    ///< anything else: an error and the usage on standard error, exit status 2
  };

  /// Reads the arguments after the program's name, in UTF-8, in order: the first one decides.
  static CommandLine parse(const std::vector<std::string>& arguments);

  Request request() const { return request_; }
  /// The lines to write, each without its line end (none for Serve).
  std::vector<std::string> lines() const;
  /// True when lines() go to standard error.
  bool toStandardError() const { return request_ == Request::Wrong; }
  int exitStatus() const { return request_ == Request::Wrong ? 2 : 0; }

 private:
  CommandLine(Request request, std::string_view argument) : request_(request), argument_(argument) {}

  Request request_;
  std::string argument_;  ///< the argument that was not understood
};

}  // namespace app
