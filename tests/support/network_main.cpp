// main() for test programs that use the network: they run in a private namespace,
// and tests that need it skip with the reason when it cannot be made.
#include <gtest/gtest.h>

#include <cstdio>

#include "private_network.h"

int main(int argc, char** argv) {
  const std::string problem = test_support::EnterPrivateNetwork();
  if (!problem.empty()) std::fprintf(stderr, "no private network namespace: %s\n", problem.c_str());
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
