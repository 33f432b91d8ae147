// main of the test programs that start the real program in network namespaces: as a normal
// user it first takes a user namespace, while it still has one thread, so that each test can
// make a network namespace of its own.

#include <gtest/gtest.h>

#include <iostream>

#include "support/UserNamespace.h"

int main(int argc, char** argv) {
  if (!testing_support::UserNamespace::enterUnlessRoot())
    std::cerr << "no user namespace: " << testing_support::UserNamespace::reason() << "\n";
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
