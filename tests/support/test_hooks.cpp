/*
 * Writes the publishedEvents flags, which stay set until the next call.
 */
#include "test_hooks.h"

#include "cansdk/channel.h"

namespace cansdk {

void test_hooks::PublishEvents(bool messageEvent, bool statusEvent) {
  publishedEvents.message = messageEvent;
  publishedEvents.status = statusEvent;
}

}  // namespace cansdk
