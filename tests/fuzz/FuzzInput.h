#pragma once
// The input layout the parser and handler targets share, so one corpus serves both.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "net/http/HttpRequestParser.h"

namespace fuzz {

/// Byte 0 holds k (bits 0-2) and a small-limits flag (bit 3); with the flag, byte 1 gives the
/// line limit (bits 0-5) and the header limit (bits 6-7). Then k bytes of chunk sizes (each
/// byte b is a chunk of b + 1 bytes, used in turn); the rest is the request.
struct FuzzInput {
  bool valid = false;  ///< false when the bytes end before the request
  bool smallLimits = false;
  net::RequestLimits limits;
  std::size_t chunkSizes[7] = {};  // held in place: the parser target allocates nothing per input
  std::size_t chunkCount = 0;
  std::string_view request;

  FuzzInput(const std::uint8_t* data, std::size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    if (in.empty()) return;
    unsigned control = static_cast<unsigned char>(in[0]);
    in.remove_prefix(1);
    smallLimits = control & 8;
    if (smallLimits) {
      if (in.empty()) return;
      auto b = static_cast<unsigned char>(in[0]);
      limits.maxLineBytes = b & 63;
      limits.maxHeaders = b >> 6;
      in.remove_prefix(1);
    }
    for (unsigned k = control & 7; k > 0 && !in.empty(); --k) {
      chunkSizes[chunkCount++] = static_cast<unsigned char>(in[0]) + 1u;
      in.remove_prefix(1);
    }
    request = in;
    valid = true;
  }

  /// The size of the chunk that starts at pos, the turn-th one: the sizes in turn, the whole
  /// request without sizes.
  std::size_t chunkAt(std::size_t pos, std::size_t turn) const {
    std::size_t rest = request.size() - pos;
    return chunkCount == 0 ? rest : std::min(chunkSizes[turn % chunkCount], rest);
  }

  /// The request cut into its chunks, as views.
  std::vector<std::string_view> chunks() const {
    std::vector<std::string_view> out;
    for (std::size_t pos = 0, turn = 0; pos < request.size(); ++turn) {
      out.push_back(request.substr(pos, chunkAt(pos, turn)));
      pos += out.back().size();
    }
    return out;
  }
};

}  // namespace fuzz
