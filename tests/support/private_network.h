// Puts a test process into a network namespace of its own, with only loopback up
// and multicast routed to it, so that nothing a test sends can leave the machine.
// Link test_support_network_main instead of gtest_main to do it before any test runs.
#pragma once

#include <string>

namespace test_support {

// Call before any thread starts: threads made later inherit the namespace, threads
// that already run keep the old one. Empty on success, else why it failed.
std::string EnterPrivateNetwork();

// Whether EnterPrivateNetwork succeeded in this process, and if not, why.
bool InPrivateNetwork();
const std::string& PrivateNetworkProblem();

}  // namespace test_support

// In a test body or fixture SetUp (GoogleTest must be included).
#define SKIP_WITHOUT_PRIVATE_NETWORK()                                                                  \
  do {                                                                                                  \
    if (!::test_support::InPrivateNetwork())                                                            \
      GTEST_SKIP() << "needs a private network namespace: " << ::test_support::PrivateNetworkProblem(); \
  } while (0)
