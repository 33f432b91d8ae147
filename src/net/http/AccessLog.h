#pragma once
// The access log's lines, as pure functions. Each replaces the contents of out, whose room
// the caller keeps from line to line.

#include <string>
#include <string_view>

namespace net {

/// `<peer> - - [<time>] "<request line>" <code> -`, with the request line (one char per byte)
/// made safe for the console.
void formatAccessLine(std::string& out, std::string_view peer, std::string_view time, std::string_view requestLine,
                      int code);
/// `<peer> - - [<time>] refused with <code>: <why>`, the line before a refusal's access line;
/// why is made safe for the console.
void formatRefusalLine(std::string& out, std::string_view peer, std::string_view time, int code,
                       std::string_view why);

}  // namespace net
