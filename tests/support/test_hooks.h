// For tests of the program: a driver that publishes fewer of its named events, as a
// driver without status reporting would. Applies to channels opened afterwards.
#pragma once

namespace cansdk::test_hooks {

void PublishEvents(bool messageEvent, bool statusEvent);

}  // namespace cansdk::test_hooks
