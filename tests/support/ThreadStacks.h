#pragma once

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

/// A thread stack as a memory map shows it: an anonymous region that may be read and written,
/// right above one that nothing may touch (its guard). The C library's stacks and the
/// program's own are both laid out so.
struct MappedStack {
  unsigned long kiB;
  unsigned long guardKiB;
  unsigned long start, end;  ///< the addresses of the stack, guard not included
};

/// The thread stacks mapped in a process ("self": this one), live or kept.
inline std::vector<MappedStack> threadStacks(const std::string& pid) {
  std::ifstream map("/proc/" + pid + "/maps");
  std::vector<MappedStack> stacks;
  unsigned long guardStart = 0, guardEnd = 0;
  std::string line;
  while (std::getline(map, line)) {
    unsigned long start = 0, end = 0;
    char mode[5] = {};
    int used = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx %4s %*s %*s %*s%n", &start, &end, mode, &used) < 3) continue;
    const bool anonymous = line.find_first_not_of(' ', static_cast<std::size_t>(used)) == std::string::npos;
    if (anonymous && std::string(mode) == "rw-p" && start == guardEnd)
      stacks.push_back({(end - start) / 1024, (guardEnd - guardStart) / 1024, start, end});
    const bool guard = std::string(mode) == "---p";
    guardStart = guard ? start : 0;
    guardEnd = guard ? end : 0;
  }
  return stacks;
}
