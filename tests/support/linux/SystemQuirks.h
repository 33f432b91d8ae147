#pragma once
// Where the system the tests run on departs from the one the program is written for.
// tests/CMakeLists.txt picks this file or Windows'.

namespace testing_support {

/// True under Wine; Linux runs the Linux build natively.
inline bool runsUnderWine() { return false; }

}  // namespace testing_support
