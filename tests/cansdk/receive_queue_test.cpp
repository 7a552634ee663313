// The receive queue on its own, without a thread or a bus: which buffer of which chain
// takes a frame, when an overrun is reported, and what the queue counts.
#include "cansdk/receive_queue.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "test_frames.h"

namespace cansdk {
namespace {

using test_support::MakeFrame;

// The chain goes in the upper 16 bits and the buffer in the lower: Word(2, 1) is 0x00010002. A
// plain number has chain 0, which starts a new chain known by that buffer's own number, so
// preparing 1 and then Word(2, 1) gives chain 1 with buffers 1 and 2.
constexpr uint32_t Word(uint32_t buffer, uint32_t chain) { return chain << 16 | buffer; }

// A request with one descriptor per chain, in the given order, each writing the
// number of the buffer that held the frame to `result`.
struct Request {
  // The 0xEE fill lets a test tell bytes that a delivery wrote from bytes it left alone. The
  // descriptors share one result, which holds the buffer number of the latest delivery. As they
  // point into this object, a copied Request would still write to the original's result.
  explicit Request(std::vector<uint8_t> chains) {
    block.descriptorCount = static_cast<uint32_t>(chains.size());
    for (size_t i = 0; i < chains.size(); ++i) {
      BufferDescriptor& d = block.descriptors[i];
      d.buffer = chains[i];
      d.direction = 1;
      d.resultAddress = &result;
      std::memset(d.data, 0xEE, sizeof d.data);
    }
  }
  // The served field counts from 1, so this may be called only after a Deliver that returned true;
  // a 0 would index before the array.
  const BufferDescriptor& served() const { return block.descriptors[block.served - 1]; }

  TransferRequest block{};
  uint32_t result = 0;
};

// A chain fills its buffers in ascending number, whatever the order of preparation: 9, 2 and 7 are
// used as 2, 7, 9, 2. A buffer of the other format is passed over, so in the mixed chain both
// extended frames land in buffer 2. Where two chains could take a frame, the one with the lowest
// buffer number wins, not the one prepared first.
TEST(ReceiveQueue, ChainsTakeFramesInTurn) {
  struct Case {
    const char* name;
    std::vector<std::pair<uint32_t, uint32_t>> prepared;  // {buffer word, format}
    std::vector<Frame> frames;
    std::vector<uint32_t> buffers;  // that held each frame, in arrival order
    std::vector<uint8_t> chains;    // that each frame went to
  } cases[] = {
      {"one chain wraps round",
       {{1, 0}, {Word(2, 1), 0}, {Word(3, 1), 0}},
       std::vector<Frame>(4, MakeFrame(0x100, false, {})),
       {1, 2, 3, 1},
       {1, 1, 1, 1}},
      {"each format its own chain",
       {{1, 0}, {Word(2, 1), 0}, {5, 1}, {Word(6, 5), 1}},
       {MakeFrame(0x100, false, {}), MakeFrame(0x1000, true, {}), MakeFrame(0x100, false, {}),
        MakeFrame(0x1000, true, {}), MakeFrame(0x100, false, {})},
       {1, 5, 2, 6, 1},
       {1, 5, 1, 5, 1}},
      {"one chain of both formats",
       {{1, 0}, {Word(2, 1), 1}},
       {MakeFrame(0x555, true, {}), MakeFrame(0x123, false, {}), MakeFrame(0x555, true, {})},
       {2, 1, 2},
       {1, 1, 1}},
      {"buffers with gaps, prepared out of order",
       {{Word(9, 2), 0}, {2, 0}, {Word(7, 2), 0}},
       std::vector<Frame>(4, MakeFrame(0x100, false, {})),
       {2, 7, 9, 2},
       {2, 2, 2, 2}},
      {"the lowest-numbered buffer's chain takes them all",
       {{3, 0}, {1, 0}},
       std::vector<Frame>(2, MakeFrame(0x100, false, {})),
       {1, 1},
       {1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Room for 16 frames is more than any case stores, so no store here can begin an overrun.
    ReceiveQueue queue(16);
    for (const auto& [word, format] : c.prepared) ASSERT_TRUE(queue.Prepare(word, format));
    for (const Frame& f : c.frames) EXPECT_FALSE(queue.StoreBeginsOverrun(f, 0));
    ASSERT_EQ(queue.waiting(), c.frames.size());
    for (size_t i = 0; i < c.frames.size(); ++i) {
      // The request names only the expected chain, so a delivery through it shows which chain the
      // frame went to.
      Request request({c.chains[i]});
      ASSERT_TRUE(queue.Deliver(request.block)) << "frame " << i;
      EXPECT_EQ(request.served().id, c.frames[i].id) << "frame " << i;
      EXPECT_EQ(request.result, c.buffers[i]) << "frame " << i;
    }
    EXPECT_EQ(queue.waiting(), 0u);
    // A frame of another chain would have been dropped on the way to a matching one, so this zero
    // confirms that none was passed over.
    EXPECT_EQ(queue.dropped(), 0u);
  }
}

// Buffers and chains end at 63, and 64 is refused in either half of the word. Format is 0 for
// standard or 1 for extended. Word(63, 63) names the buffer itself as its chain, which is allowed.
TEST(ReceiveQueue, RefusesBuffersAndFormatsOutOfRange) {
  ReceiveQueue queue;
  EXPECT_TRUE(queue.Prepare(Word(63, 63), 1));
  EXPECT_FALSE(queue.Prepare(64, 0));
  EXPECT_FALSE(queue.Prepare(Word(1, 64), 0));
  EXPECT_FALSE(queue.Prepare(1, 2));
}

// Steps on a queue of three frames with buffer 1 prepared for standard frames only:
// 'S' a standard frame arrives, 'X' an extended one (no buffer takes it), 'T' the
// program takes one, a number: the bus's running total of frames lost below.
struct Step {
  std::string what;
  bool overrun;  // whether this step reports the start of an overrun
};

// In the second case the fourth S finds the queue full and is reported; after T the next S is
// held, which ends the overrun, so the S after it is reported anew: 4 received, 3 dropped. For
// losses below, the highest total so far is what counts: 3, 3, 2, 4 add 3 + 0 + 0 + 1, and the
// later 5 adds one more, giving 5. The 4 is not reported because no frame was held since the first
// report.
TEST(ReceiveQueue, AnOverrunIsReportedOnceUntilAFrameIsHeldAgain) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    uint32_t received, dropped;
  } cases[] = {
      {"full, then two more", {{"S", 0}, {"S", 0}, {"S", 0}, {"S", 1}, {"S", 0}}, 3, 2},
      {"a frame held again ends it",
       {{"S", 0}, {"S", 0}, {"S", 0}, {"S", 1}, {"T", 0}, {"S", 0}, {"S", 1}, {"S", 0}},
       4,
       3},
      {"a take alone does not end it", {{"S", 0}, {"S", 0}, {"S", 0}, {"S", 1}, {"T", 0}, {"T", 0}, {"1", 0}}, 3, 2},
      {"a frame no buffer takes neither counts nor ends it",
       {{"S", 0}, {"S", 0}, {"S", 0}, {"S", 1}, {"X", 0}, {"S", 0}},
       3,
       2},
      {"losses below: only a rising total counts",
       {{"3", 1}, {"3", 0}, {"2", 0}, {"4", 0}, {"S", 0}, {"4", 0}, {"5", 1}},
       1,
       5},
      {"losses below and a full queue are one overrun", {{"S", 0}, {"S", 0}, {"S", 0}, {"2", 1}, {"S", 0}}, 3, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReceiveQueue queue(3);
    // With no buffer for extended frames, an X step is ignored: it appears in neither counter.
    ASSERT_TRUE(queue.Prepare(1, 0));
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const std::string& what = c.steps[i].what;
      // A T step leaves this false, so the tables give 0 for every take.
      bool overrun = false;
      if (what == "S") {
        overrun = queue.StoreBeginsOverrun(MakeFrame(0x100, false, {}), 0);
      } else if (what == "X") {
        overrun = queue.StoreBeginsOverrun(MakeFrame(0x100, true, {}), 0);
      } else if (what == "T") {
        Request request({1});
        ASSERT_TRUE(queue.Deliver(request.block)) << "step " << i;
      } else {
        // Anything else must be a number. It is passed on as the total so far, not as the losses
        // since the last step.
        overrun = queue.LossBeginsOverrun(static_cast<uint32_t>(std::stoul(what)));
      }
      EXPECT_EQ(overrun, c.steps[i].overrun) << "step " << i << " (" << what << ")";
    }
    EXPECT_EQ(queue.received(), c.received);
    EXPECT_EQ(queue.dropped(), c.dropped);
  }
}

// Frames leave in arrival order. To reach the standard frame, Deliver has to discard the two
// extended ones ahead of it, although a buffer had accepted them: a program that leaves a chain
// out of its request loses that chain's earlier frames.
TEST(ReceiveQueue, AFrameNoDescriptorTakesIsDroppedOnTheWayToTheNext) {
  ReceiveQueue queue;
  ASSERT_TRUE(queue.Prepare(1, 0));
  ASSERT_TRUE(queue.Prepare(5, 1));
  queue.StoreBeginsOverrun(MakeFrame(0x1000, true, {1}), 0);
  queue.StoreBeginsOverrun(MakeFrame(0x1001, true, {2}), 0);
  queue.StoreBeginsOverrun(MakeFrame(0x100, false, {3}), 0);

  Request standardOnly({1});
  ASSERT_TRUE(queue.Deliver(standardOnly.block));
  EXPECT_EQ(standardOnly.served().id, 0x100u);
  EXPECT_EQ(queue.dropped(), 2u);
  EXPECT_EQ(queue.delivered(), 1u);
  // The discarded frames are gone for good, so the same request now finds an empty queue.
  EXPECT_FALSE(queue.Deliver(standardOnly.block));
  EXPECT_EQ(queue.waiting(), 0u);
}

TEST(ReceiveQueue, DeliveryWritesTheFramesBytesItsStampAndNothingElse) {
  ReceiveQueue queue;
  ASSERT_TRUE(queue.Prepare(1, 0));
  ASSERT_TRUE(queue.Prepare(5, 1));
  queue.StoreBeginsOverrun(MakeFrame(0x101, false, {0x11, 0x22}), 0x1234);
  // A remote frame has a length but no data: the 4 must reach the descriptor while its bytes stay
  // as they were.
  Frame remote = MakeFrame(0x1000, true, {});
  remote.remote = true;
  remote.length = 4;
  queue.StoreBeginsOverrun(remote, 0xFFFF);

  // The chains are listed in the opposite order to the arrivals. The standard frame comes first
  // and is served by the second descriptor, the remote frame then by the first: arrival decides,
  // not the position in the request.
  Request request({5, 1});
  ASSERT_TRUE(queue.Deliver(request.block));
  EXPECT_EQ(request.block.served, 2);
  const BufferDescriptor& data = request.served();
  EXPECT_EQ(data.length, 2u);
  EXPECT_EQ(data.extended, 0u);
  EXPECT_EQ(data.stamp, 0x1234u);
  // Only the two bytes of the frame are written; the other six keep the fill.
  const uint8_t dataBytes[8] = {0x11, 0x22, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
  EXPECT_EQ(std::memcmp(data.data, dataBytes, 8), 0);

  // The same request is used again without a reset, so the bytes checked below have also come
  // through the first delivery unchanged.
  ASSERT_TRUE(queue.Deliver(request.block));
  EXPECT_EQ(request.block.served, 1);
  const BufferDescriptor& asked = request.served();
  EXPECT_EQ(asked.id, 0x1000u);
  EXPECT_EQ(asked.length, 4u);
  EXPECT_EQ(asked.extended, 1u);
  EXPECT_EQ(asked.stamp, 0xFFFFu);
  const uint8_t untouched[8] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
  EXPECT_EQ(std::memcmp(asked.data, untouched, 8), 0) << "a remote frame carries no bytes";
  EXPECT_EQ(queue.received(), 2u);
  EXPECT_EQ(queue.delivered(), 2u);
}

}  // namespace
}  // namespace cansdk
