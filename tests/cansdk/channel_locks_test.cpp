// The channel's lock order is a checked rule: nesting the transmission's lock inside
// the controller's stops the program, and the one allowed nesting works.
#include "cansdk/channel_locks.h"

#include <gtest/gtest.h>

#include "emulator.h"

namespace cansdk {
namespace {

TEST(ChannelLocks, TheControllersLockNestsInsideTheTransmissions) {
  ChannelLocks locks;
  {
    ChannelLocks::Transmission transmission(locks);
    const auto controller = transmission.AlsoController();
  }
  // Each free again, in either order once nothing nests.
  { ChannelLocks::Controller controller(locks); }
  { ChannelLocks::Transmission transmission(locks); }
}

TEST(ChannelLocksDeathTest, TheTransmissionsLockUnderAControllersStopsTheProgram) {
  // Re-executing needs a program the machine runs natively; under an emulator the child
  // is forked.
  GTEST_FLAG_SET(death_test_style, test_support::UnderEmulator() ? "fast" : "threadsafe");
  ChannelLocks one, other;
  EXPECT_DEATH(
      {
        ChannelLocks::Controller controller(one);
        ChannelLocks::Transmission transmission(one);
      },
      "transmission lock asked for under a controller lock");
  EXPECT_DEATH(
      {
        ChannelLocks::Controller controller(one);
        ChannelLocks::Transmission transmission(other);
      },
      "transmission lock asked for under a controller lock");
}

}  // namespace
}  // namespace cansdk
