// A node joining the shared bus time, its segment opened, set up and a slot taken, and
// leaving it.
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "cansdk/pacing/bus_time.h"
#include "cansdk/pacing/segment_file.h"
#include "cansdk/pacing/segment_marks.h"
#include "cansdk/pacing/segment_slots.h"
#include "common/error_text.h"

namespace cansdk {

namespace {

using platform::UniqueFd;
using segment::Allocate;
using segment::OpenInUse;
using segment::Owner;
using segment::RemoveIfUnused;
using segment::SetUp;
using segment::TakeSlot;
using Word = std::atomic_ref<uint64_t>;

}  // namespace

// The shared layout is held twice: segment_ stays what was mapped, while bookLayout_ turns to own_
// when KeepSlot finds no free slot.
BusTime::BusTime(Key, BusClock& clock, Layout* layout, size_t slot, uint64_t owner, UniqueFd fd, std::string name)
    : clock_(clock),
      segment_(layout),
      layout_(layout),
      slot_(slot),
      bookLayout_(layout),
      bookSlot_(slot),
      owner_(owner),
      fd_(std::move(fd)),
      name_(std::move(name)) {
  // Any nonzero owner marks a slot taken; slot 0 here is where KeepSlot falls back to.
  own_.members[0].owner = 1;
}

BusTime::~BusTime() {
  if (!segment_) return;
  // A node that went over to pacing alone has no slot left to give up, but still has the mapping.
  if (bookLayout_ == segment_) {
    Member& me = Mine();
    // A copy, since a failed exchange overwrites its expected value.
    uint64_t mine = owner_;
    // Leaves a slot only while it is still this node's.
    if (Word(me.owner).load(std::memory_order_acquire) == owner_) {
      // The bid goes first: once the owner is 0 another node may take the slot, and a later store
      // would wipe its bid.
      Word(me.bid).store(0, std::memory_order_release);
      Word(me.owner).compare_exchange_strong(mine, 0, std::memory_order_release);
    }
  }
  munmap(segment_, sizeof(Layout));
  // Needs fd_ still open: its shared lock is turned into an exclusive one, which fails while
  // another node holds the segment.
  RemoveIfUnused(fd_.get(), name_);
}

std::unique_ptr<BusTime> BusTime::OpenShared(const std::string& name, uint16_t ownPort, std::string& error,
                                             BusClock& clock) {
  const std::string where = "shared bus time " + name + ": ";
  std::string why;
  UniqueFd fd = OpenInUse(name, clock, why);
  if (!fd) {
    error = where + why;
    return nullptr;
  }
  bool created = false;
  if (!Allocate(fd.get(), created, why)) {
    if (created) RemoveIfUnused(fd.get(), name);  // an empty file that no node can use
    error = where + why;
    return nullptr;
  }
  void* mapping = mmap(nullptr, sizeof(Layout), PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
  if (mapping == MAP_FAILED) {
    error = where + platform::ErrorText(errno);
    return nullptr;
  }
  auto* layout = static_cast<Layout*>(mapping);
  bool reset = false;
  if (!SetUp(*layout, clock, reset)) {
    munmap(mapping, sizeof(Layout));
    error = where + "a bus time of another kind";
    return nullptr;
  }
  // Not a failure: the node still joins, so a caller tells success by the pointer, not by an empty
  // `error`.
  if (reset) error = where + "failed its checks: reset";
  // Pid 1000 and port 5 give 1000 << 16 | 5 = 65536005; shifting right by 16 gives the pid back.
  const uint64_t owner = Owner(getpid(), ownPort);
  const size_t slot = TakeSlot(*layout, owner);
  if (slot == kMembers) {
    munmap(mapping, sizeof(Layout));
    error = where + "more than " + std::to_string(kMembers) + " nodes";
    return nullptr;
  }
  return std::make_unique<BusTime>(Key(), clock, layout, slot, owner, std::move(fd), name);
}

}  // namespace cansdk
