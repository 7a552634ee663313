// The frames a controller heard before their end: held until it, handed on in the order
// heard, and handed on together only while the bus stays busy.
#include "cansdk/delivery_queue.h"

#include <gtest/gtest.h>

#include <vector>

#include "cansdk/bus/frame_bits.h"
#include "test_frames.h"

namespace cansdk {
namespace {

constexpr uint32_t kBitRate = 1'000'000;
constexpr int64_t kUs = 1'000;

BusEvent FrameEvent(uint8_t tag) {
  BusEvent event;
  event.frame = test_support::MakeFrame(0x222, false, {tag});
  return event;
}

int64_t LengthNs(const BusEvent& event) { return FrameBits(event.frame) * kUs; }

TEST(DeliveryQueue, AFrameWaitsForItsEndAndForTheFramesHeardBeforeIt) {
  DeliveryQueue queue;
  EXPECT_EQ(queue.Take(0), nullptr);
  queue.Hold(FrameEvent(1), 500 * kUs);
  queue.Hold(FrameEvent(2), 200 * kUs);  // heard after the first, though it ends before
  EXPECT_EQ(queue.Take(499 * kUs), nullptr);
  const BusEvent* first = queue.Take(500 * kUs);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->frame.data[0], 1);
  const BusEvent* second = queue.Take(500 * kUs);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->frame.data[0], 2);
  EXPECT_TRUE(queue.empty());
  // A queue filled by stamps far ahead hands its oldest on when asked to make room.
  queue.Hold(FrameEvent(3), INT64_MAX / 2);
  ASSERT_NE(queue.Take(0, true), nullptr);
  EXPECT_TRUE(queue.empty());
}

TEST(DeliveryQueue, FramesAreHandedOnTogetherOnlyWhileTheBusIsBusy) {
  const BusEvent frame = FrameEvent(7);
  const int64_t length = LengthNs(frame);
  const int64_t slack = DeliveryQueue::kBackToBackBits * kUs;
  const int64_t end = 10'000 * kUs;
  struct Case {
    const char* what;
    int64_t lastHandedEndNs;          // of the frame handed on before; 0: none
    std::vector<int64_t> heldEndsNs;  // the frames held
    int64_t nextNs;
  };
  const Case cases[] = {
      {"alone on an idle bus: at its end", 0, {end}, end},
      {"long after the last: at its end", end - 1'000 * kUs, {end}, end},
      {"started right after the last ended: together", end - length, {end}, end + DeliveryQueue::kCoalesceNs},
      {"started just within the slack", end - length - slack, {end}, end + DeliveryQueue::kCoalesceNs},
      {"started just beyond it: at its end", end - length - slack - 1, {end}, end},
      {"the next follows it back to back", 0, {end, end + length}, end + DeliveryQueue::kCoalesceNs},
      {"the next comes a millisecond later", 0, {end, end + 1'000 * kUs}, end},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DeliveryQueue queue;
    if (c.lastHandedEndNs) queue.Passed(frame, c.lastHandedEndNs);
    for (int64_t held : c.heldEndsNs) queue.Hold(frame, held);
    EXPECT_EQ(queue.NextNs(kBitRate), c.nextNs);
  }
  DeliveryQueue empty;
  EXPECT_EQ(empty.NextNs(kBitRate), INT64_MAX);
  // What is no frame takes no bus time: it never makes the next frame one of a stream.
  DeliveryQueue afterFact;
  BusEvent lost;
  lost.kind = BusEvent::Kind::kLost;
  afterFact.Passed(lost, end - length);
  afterFact.Hold(frame, end);
  EXPECT_EQ(afterFact.NextNs(kBitRate), end);
}

}  // namespace
}  // namespace cansdk
