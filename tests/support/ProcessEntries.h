#pragma once
// What this process holds, as Linux lists it under /proc/self.

#include <dirent.h>

namespace testing_support {

/// Entries of a directory, read without operator new, so a test that counts the heap is not
/// disturbed by counting.
inline long entriesOf(const char* path) {
  DIR* dir = ::opendir(path);
  if (!dir) return -1;
  long n = 0;
  while (const dirent* e = ::readdir(dir))
    if (e->d_name[0] != '.') ++n;
  ::closedir(dir);
  return n;
}
inline long openDescriptors() { return entriesOf("/proc/self/fd"); }
inline long runningThreads() { return entriesOf("/proc/self/task"); }

}  // namespace testing_support
