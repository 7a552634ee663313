// A batch of events keeps room for the loss report however many frames wait, and a
// report that finds none waits for the next batch.
#include "cansdk/bus/event_batch.h"

#include <gtest/gtest.h>

#include <vector>

namespace cansdk {
namespace {

TEST(EventBatch, AFullBatchOfFramesLeavesRoomForTheLossReport) {
  struct Case {
    size_t capacity, factRoom;
    size_t frames;  // the frames it takes while more wait
    bool lossFits;
  } cases[] = {
      {64, 1, 63, true},
      {64, 2, 62, true},
      {2, 1, 1, true},
      {1, 1, 1, false},  // one place: a frame, and the report comes next
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "capacity " << c.capacity << ", fact room " << c.factRoom);
    std::vector<BusEvent> events(c.capacity);
    EventBatch out(events.data(), c.capacity, c.factRoom);
    size_t frames = 0;
    while (out.FrameRoom() > 0) {
      out.Add(BusEvent::Kind::kFrame);
      ++frames;
    }
    EXPECT_EQ(frames, c.frames);
    uint32_t reported = 0;
    out.ReportLost(7, reported);
    EXPECT_EQ(reported, c.lossFits ? 7u : 0u);
    if (c.lossFits) {
      EXPECT_EQ(events[out.size() - 1].kind, BusEvent::Kind::kLost);
      EXPECT_EQ(events[out.size() - 1].lostTotal, 7u);
    }
    EXPECT_LE(out.size(), c.capacity);
  }
}

TEST(EventBatch, ALossIsReportedOnceForEachRiseOfTheTotal) {
  BusEvent events[4];
  uint32_t reported = 0;
  EventBatch first(events, 4, 1);
  first.ReportLost(3, reported);
  first.ReportLost(3, reported);
  EXPECT_EQ(first.size(), 1u);
  EventBatch second(events, 4, 1);
  second.ReportLost(2, reported);  // a total never goes down: nothing new
  EXPECT_EQ(second.size(), 0u);
  second.ReportLost(5, reported);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(events[0].lostTotal, 5u);
}

}  // namespace
}  // namespace cansdk
