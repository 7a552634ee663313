// Setting the segment up behind its mark, so that no node takes a slot that is then
// cleared.
#include "cansdk/pacing/segment_marks.h"

#include <time.h>
#include <unistd.h>

#include <atomic>

#include "cansdk/pacing/other_nodes.h"

namespace cansdk::segment {

namespace {

using Word = std::atomic_ref<uint64_t>;
static_assert(sizeof(BusTime::Layout) % sizeof(uint64_t) == 0, "checked word by word");

// Longer than a listener takes to put the mark right (Channel::KeepPlace, every 100 ms
// of a receive loop that waits up to 250 ms).
constexpr int64_t kOtherKindNs = 400'000'000;

// Zeroes every word after the mark while the mark is `myMark` and the clock says the
// bound has not passed; whether any held something (a segment that was not new). False
// when it stopped: a node that found the mark older than the bound may have taken it
// over and set the segment up, and this one must not clear what that one wrote. A word
// is cleared only from the value read after the mark was looked at, so that a node
// stopped in between clears nothing another wrote meanwhile.
bool Clear(BusTime::Layout& layout, uint64_t myMark, BusClock& clock, int64_t giveUpAt, bool& held) {
  Word markWord(layout.mark);
  auto* words = reinterpret_cast<uint64_t*>(&layout);
  const size_t count = sizeof(BusTime::Layout) / sizeof(uint64_t);
  held = false;
  for (size_t i = 1; i < count; ++i) {
    uint64_t value = Word(words[i]).load(std::memory_order_relaxed);
    if (markWord.load(std::memory_order_acquire) != myMark || clock.NowNs() >= giveUpAt) return false;
    if (value != 0 && Word(words[i]).compare_exchange_strong(value, 0, std::memory_order_relaxed)) held = true;
  }
  return true;
}

}  // namespace

// New (0) to being set up (the mark, with this node's pid) to in use: one node clears
// it while the others wait, so that no node takes a slot that is then cleared. A mark
// whose node is gone, or that stays past the bound, is taken over; a node that set a
// mark and finds, when done, that it is no longer its own leaves the segment to the one
// that took it over. False: a segment of another kind, whose mark stays so.
bool SetUp(BusTime::Layout& layout, BusClock& clock, bool& reset) {
  Word markWord(layout.mark);
  const uint64_t myMark = kSetUpMark | static_cast<uint32_t>(getpid());
  const int64_t otherKindAt = clock.NowNs() + kOtherKindNs;
  // Each setter's mark is waited for the whole bound from when it was first seen: with
  // one bound for all, two nodes past it would take the mark from each other in turn,
  // each stopping the other's clearing.
  uint64_t markSeen = 0;
  int64_t takeOverAt = 0;
  for (;;) {
    uint64_t seen = markWord.load(std::memory_order_acquire);
    if (seen == kInUseMark) return true;
    const bool marked = (seen & kMarkMask) == kSetUpMark;
    if (seen != 0 && !marked) {
      // Nodes in use put the in-use mark back over anything written there, within a
      // frame or a listener's round: only one that stays is of another kind.
      if (clock.NowNs() >= otherKindAt) return false;
      nanosleep(&kLookAgain, nullptr);
      continue;
    }
    if (marked && !ProcessGone(seen & ~kMarkMask)) {
      const int64_t now = clock.NowNs();
      if (seen != markSeen) {
        markSeen = seen;
        takeOverAt = now + kOthersWorkNs;
      }
      if (now < takeOverAt) {
        nanosleep(&kLookAgain, nullptr);
        continue;
      }
    }
    if (!markWord.compare_exchange_strong(seen, myMark, std::memory_order_acq_rel)) continue;
    bool held = false;
    const bool cleared = Clear(layout, myMark, clock, clock.NowNs() + kOthersWorkNs, held);
    uint64_t mine = myMark;
    // Release: a node that finds the mark in use finds the words cleared.
    if (cleared && markWord.compare_exchange_strong(mine, kInUseMark, std::memory_order_acq_rel)) {
      reset = held || marked;
      return true;
    }
    // Taken over while this node cleared, or stopped past the bound: the segment is the
    // other node's to set up, and this one looks again.
  }
}

}  // namespace cansdk::segment
