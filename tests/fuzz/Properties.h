#pragma once
// What every fuzz target uses to state a property.

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace fuzz {

/// Stops the run with the broken property named, so libFuzzer saves the input.
inline void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "property broken: %s\n", what);
  std::abort();
}

/// True when part is a view into whole (an empty view may point nowhere).
inline bool inside(std::string_view part, std::string_view whole) {
  return part.data() == nullptr ? part.empty()
                                : part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

}  // namespace fuzz
