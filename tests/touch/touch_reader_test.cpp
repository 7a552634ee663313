// The reader of a touch device, fed real input_event records through a FIFO: which
// records are a touch, and records that arrive split across reads.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kernel.h"
#include "touch/touch_device.h"
#include "touch/touch_reader.h"
#include "touch_fixtures.h"

namespace {

using touch_test::Bytes;
using touch_test::Key;
using touch_test::Record;
using touch_test::Sync;

// The unit the reader counts in: 24 bytes on 64-bit Linux, so the chunk sizes 7 and 1000 below
// never divide evenly into records there.
constexpr size_t kRecord = sizeof(input_event);

// One reader with its own FIFO and its own event.
class FedReader {
 public:
  // Auto reset and unsignalled at first, so one successful wait consumes the signal.
  FedReader() : event_(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}
  ~FedReader() { CloseHandle(event_); }
  FedReader(const FedReader&) = delete;
  FedReader& operator=(const FedReader&) = delete;

  ::testing::AssertionResult Start() {
    std::string fifo = dir_.Fifo("touch");
    if (fifo.empty()) return ::testing::AssertionFailure() << "no FIFO";
    std::optional<touch::TouchDevice> device = touch::OpenTouchDevice(fifo);
    if (!device) return ::testing::AssertionFailure() << "FIFO refused";
    counters_ = touch::StartReader(std::move(*device), event_);
    if (!counters_) return ::testing::AssertionFailure() << "no reader";
    // The writer comes last: a non-blocking open of a FIFO for writing fails until some reader has
    // the other end open.
    writer_ = touch_test::OpenFifoWriter(fifo);
    if (!writer_) return ::testing::AssertionFailure() << "the reader never opened the FIFO";
    return ::testing::AssertionSuccess();
  }

  ::testing::AssertionResult Write(const std::string& bytes) {
    if (!touch_test::WriteAll(writer_.get(), bytes)) return ::testing::AssertionFailure() << "write failed";
    // A running total over all writes, because the reader's byte counter it is compared with is
    // never reset either.
    written_ += bytes.size();
    return ::testing::AssertionSuccess();
  }

  // Writes and waits until the reader has read it all, so the next write is a read of its own.
  ::testing::AssertionResult WriteAndWait(const std::string& bytes) {
    if (::testing::AssertionResult wrote = Write(bytes); !wrote) return wrote;
    // Callers check the other counters right after this wait, so they rely on the reader raising
    // bytes only once it has counted the records of that read.
    if (test_support::Eventually([&] { return counters_->bytes == written_; })) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "read " << counters_->bytes << " of " << written_ << " bytes";
  }

  // The device goes away; the counters are final once the reader has ended.
  ::testing::AssertionResult Finish() {
    // Dropping the only write end gives the reader end-of-file, but only after it has drained what
    // the FIFO still holds, so nothing written before is lost. No write can follow.
    writer_ = platform::UniqueFd();
    if (test_support::Eventually([&] { return counters_->ended.load(); })) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the reader did not end at end-of-file";
  }

  // Valid only after Start has succeeded; until then the pointer is null.
  const touch::ReaderCounters& counters() const { return *counters_; }
  // A look without waiting that also resets the event: a second call returns false unless another
  // touch came in between.
  bool Signalled() const { return WaitForSingleObject(event_, 0) == WAIT_OBJECT_0; }

 private:
  touch_test::TempDir dir_;
  HANDLE event_;
  std::shared_ptr<const touch::ReaderCounters> counters_;
  platform::UniqueFd writer_;
  size_t written_ = 0;
};

TEST(TouchReader, OnlyATouchDownIsATouch) {
  struct Case {
    const char* name;
    std::vector<input_event> records;
    uint32_t touches;
  };
  const Case cases[] = {
      {"touch-down", {Key(BTN_TOUCH, 1)}, 1},
      {"touch-up", {Key(BTN_TOUCH, 0)}, 0},
      {"repeat", {Key(BTN_TOUCH, 2)}, 0},
      {"other keys down", {Key(BTN_LEFT, 1), Key(BTN_TOOL_FINGER, 1), Key(KEY_ENTER, 1)}, 0},
      {"the touch code under other types",
       {Record(EV_ABS, BTN_TOUCH, 1), Record(EV_MSC, BTN_TOUCH, 1), Record(EV_SYN, BTN_TOUCH, 1)},
       0},
      {"a whole touch as a screen reports it",
       {Record(EV_ABS, ABS_X, 120), Record(EV_ABS, ABS_Y, 340), Key(BTN_TOUCH, 1), Key(BTN_TOOL_FINGER, 1), Sync(),
        Record(EV_ABS, ABS_X, 122), Sync(), Key(BTN_TOUCH, 0), Key(BTN_TOOL_FINGER, 0), Sync()},
       1},
      {"held down, repeating", {Key(BTN_TOUCH, 1), Key(BTN_TOUCH, 2), Key(BTN_TOUCH, 2), Key(BTN_TOUCH, 0)}, 1},
      {"two touches", {Key(BTN_TOUCH, 1), Sync(), Key(BTN_TOUCH, 0), Sync(), Key(BTN_TOUCH, 1), Sync()}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh reader for each case, so counters and event start from zero and no case sees the
    // touches of the one before.
    FedReader reader;
    ASSERT_TRUE(reader.Start());
    std::string bytes;
    // Bytes takes an initializer list, which a vector cannot become, so the records are converted
    // one by one.
    for (const input_event& event : c.records) bytes += Bytes({event});
    ASSERT_TRUE(reader.Write(bytes));
    ASSERT_TRUE(reader.Finish());
    // Every whole record counts here, touch or not: the ten records of the whole touch give
    // records 10 and touches 1.
    EXPECT_EQ(reader.counters().records, c.records.size());
    EXPECT_EQ(reader.counters().touches, c.touches);
    // The event holds one signal however many touches set it, so two touches also read as just
    // signalled.
    EXPECT_EQ(reader.Signalled(), c.touches > 0);
  }
}

TEST(TouchReader, ARecordSplitAcrossTwoReadsCountsOnce) {
  const std::string touchDown = Bytes({Key(BTN_TOUCH, 1)});
  // From 1 to one byte short of a record, so both parts are never empty and each field gets cut at
  // some point.
  for (size_t split = 1; split < kRecord; ++split) {
    SCOPED_TRACE("split after byte " + std::to_string(split));
    FedReader reader;
    ASSERT_TRUE(reader.Start());
    // Waiting here keeps the two parts from merging in the FIFO into a single read.
    ASSERT_TRUE(reader.WriteAndWait(touchDown.substr(0, split)));
    EXPECT_EQ(reader.counters().records, 0u);
    ASSERT_TRUE(reader.WriteAndWait(touchDown.substr(split)));
    ASSERT_TRUE(reader.Finish());
    EXPECT_EQ(reader.counters().records, 1u);
    EXPECT_EQ(reader.counters().touches, 1u);
    EXPECT_TRUE(reader.Signalled());
  }
}

TEST(TouchReader, ChunksThatStraddleRecordsKeepTheirOrder) {
  // A touch-up followed by a touch-down: decoding a shifted record would swap or lose them.
  const std::string bytes = Bytes({Key(BTN_TOUCH, 0), Key(BTN_TOUCH, 1), Sync()});
  FedReader reader;
  ASSERT_TRUE(reader.Start());
  constexpr size_t kChunk = 7;
  // With 24-byte records the 72 bytes go out as ten chunks of 7 and one of 2; the fourth, bytes 21
  // to 27, holds the end of the first record and the start of the second.
  for (size_t at = 0; at < bytes.size(); at += kChunk) ASSERT_TRUE(reader.WriteAndWait(bytes.substr(at, kChunk)));
  ASSERT_TRUE(reader.Finish());
  EXPECT_EQ(reader.counters().records, 3u);
  EXPECT_EQ(reader.counters().touches, 1u);
}

TEST(TouchReader, ALongStreamInOddChunksLosesNoTouch) {
  constexpr int kTouches = 500;
  std::string bytes;
  for (int i = 0; i < kTouches; ++i) {
    bytes += Bytes({Record(EV_ABS, ABS_X, i), Key(BTN_TOUCH, 1), Sync(), Key(BTN_TOUCH, 2), Key(BTN_TOUCH, 0), Sync()});
  }
  FedReader reader;
  ASSERT_TRUE(reader.Start());
  // Chunks that are no multiple of a record, written without waiting for the reader.
  constexpr size_t kChunk = 1000;
  // The stream can exceed what the FIFO holds; the writer is blocking by now, so a write then
  // waits for the reader to make room.
  for (size_t at = 0; at < bytes.size(); at += kChunk) ASSERT_TRUE(reader.Write(bytes.substr(at, kChunk)));
  ASSERT_TRUE(reader.Finish());
  EXPECT_EQ(reader.counters().bytes, bytes.size());
  // Six records per round, 3000 in all; the repeat and the release in each round must not add
  // touches.
  EXPECT_EQ(reader.counters().records, 6u * kTouches);
  EXPECT_EQ(reader.counters().touches, static_cast<uint32_t>(kTouches));
}

TEST(TouchReader, AfterGarbageTheReaderReadsInStepAgainFromTheNextSynReport) {
  // A writer left seven bytes of garbage: the first touch is read out of step and
  // lost, the rest is read in step again.
  const std::string garbage(7, '\xff');
  const std::string records =
      Bytes({Key(BTN_TOUCH, 1), Sync(), Key(BTN_TOUCH, 0), Sync(), Key(BTN_TOUCH, 1), Sync(), Key(BTN_TOUCH, 0)});
  FedReader reader;
  ASSERT_TRUE(reader.Start());
  ASSERT_TRUE(reader.WriteAndWait(garbage + records));
  EXPECT_EQ(reader.counters().realigned, 1u);
  // Of the seven records, the first touch and the SYN_REPORT that ends it go uncounted; the five
  // after them count, and one of those is a touch-down.
  EXPECT_EQ(reader.counters().records, 5u);
  EXPECT_EQ(reader.counters().touches, 1u);
  EXPECT_TRUE(reader.Signalled());
  // Later touches are all seen.
  ASSERT_TRUE(reader.WriteAndWait(Bytes({Key(BTN_TOUCH, 1), Sync()})));
  EXPECT_EQ(reader.counters().touches, 2u);
  // Still one: having found its step, the reader keeps it across reads.
  EXPECT_EQ(reader.counters().realigned, 1u);
}

TEST(TouchReader, ATruncatedLastRecordIsNoTouch) {
  const std::string bytes = Bytes({Key(BTN_TOUCH, 0), Key(BTN_TOUCH, 1)});
  FedReader reader;
  ASSERT_TRUE(reader.Start());
  // Only the last byte of the touch-down is missing. On a little-endian machine that is the zero
  // top byte of its value, so a reader that decoded the fragment anyway would see a touch.
  ASSERT_TRUE(reader.Write(bytes.substr(0, bytes.size() - 1)));
  ASSERT_TRUE(reader.Finish());
  // The bytes of the fragment are counted as read although they never make a record.
  EXPECT_EQ(reader.counters().bytes, bytes.size() - 1);
  EXPECT_EQ(reader.counters().records, 1u);
  EXPECT_EQ(reader.counters().touches, 0u);
  EXPECT_FALSE(reader.Signalled());
}

}  // namespace
