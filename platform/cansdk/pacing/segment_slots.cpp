// A node's slot: taken where free or its node is gone, and kept, or given up for a new
// one, when another node took it.
#include "cansdk/pacing/segment_slots.h"

#include <atomic>

#include "cansdk/pacing/bus_time.h"
#include "cansdk/pacing/other_nodes.h"
#include "cansdk/pacing/segment_marks.h"
#include "common/error_line.h"
#include "common/futex.h"

namespace cansdk {

namespace segment {

namespace {

using Word = std::atomic_ref<uint64_t>;

bool OwnerGone(uint64_t owner) { return ProcessGone(owner >> 16); }

}  // namespace

uint64_t Owner(pid_t pid, uint16_t port) { return static_cast<uint64_t>(pid) << 16 | port; }

// A free slot, or one whose node is gone (killed without leaving); kMembers: none.
size_t TakeSlot(BusTime::Layout& layout, uint64_t owner) {
  for (size_t slot = 0; slot < BusTime::kMembers; ++slot) {
    BusTime::Member& member = layout.members[slot];
    uint64_t seen = Word(member.owner).load(std::memory_order_acquire);
    if ((seen == 0 || OwnerGone(seen)) && Word(member.owner).compare_exchange_strong(seen, owner)) {
      Word(member.bid).store(0, std::memory_order_release);
      // A node counts the slots it looks at again when its bell moves: the others see
      // this one from their next frame on.
      for (BusTime::Member& other : layout.members) {
        std::atomic_ref<uint32_t>(other.bell).fetch_add(1, std::memory_order_release);
        platform::FutexWakeAll(&other.bell);
      }
      return slot;
    }
  }
  return BusTime::kMembers;
}

}  // namespace segment

namespace {

using Word = std::atomic_ref<uint64_t>;
using segment::kInUseMark;
using segment::kMarkMask;
using segment::kSetUpMark;
using segment::OwnerGone;
using segment::ProcessGone;
using segment::TakeSlot;

}  // namespace

void BusTime::Move(Layout* layout, size_t slot) {
  bookLayout_ = layout;
  bookSlot_ = slot;
  slot_.store(slot, std::memory_order_release);
  layout_.store(layout, std::memory_order_release);
}

void BusTime::KeepSlot() {
  if (bookLayout_ != segment_) return;
  // The in-use mark back over whatever else a word holds, but a live node's set-up
  // mark: that node is clearing the segment, and puts the mark in use when it is done.
  Word markWord(segment_->mark);
  // The in-use mark begins as a set-up mark does: looked at first, so that a frame costs
  // no system call.
  uint64_t mark = markWord.load(std::memory_order_relaxed);
  if (mark != kInUseMark) {
    const bool settingUp = (mark & kMarkMask) == kSetUpMark && !ProcessGone(mark & ~kMarkMask);
    if (!settingUp) markWord.compare_exchange_strong(mark, kInUseMark, std::memory_order_acq_rel);
  }
  Word owner(Mine().owner);
  uint64_t seen = owner.load(std::memory_order_relaxed);
  while (seen != owner_) {
    if (!OwnerGone(seen)) {
      // A node that found the slot free (the segment was cleared) has it now.
      const size_t slot = TakeSlot(*segment_, owner_);
      if (slot != kMembers) {
        Move(segment_, slot);
        return;
      }
      Move(&own_, 0);
      platform::PrintErrorLine("CANSDK: shared bus time " + name_ +
                               ": its place was taken and none is free: paced alone");
      return;
    }
    if (owner.compare_exchange_weak(seen, owner_, std::memory_order_acq_rel)) return;
  }
}

}  // namespace cansdk
