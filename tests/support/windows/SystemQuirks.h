#pragma once
// Where the system the tests run on departs from the one the program is written for.
// tests/CMakeLists.txt picks this file or Linux'.

#include <winsock2.h>  // before windows.h, which would bring in the old Winsock header
#include <windows.h>

namespace testing_support {

/// True under Wine, whose sockets differ from Windows' in places (see the tests that ask).
inline bool runsUnderWine() {
  HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

}  // namespace testing_support
