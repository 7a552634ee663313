// The time of one bus as all its paced nodes see it: when the bus is next free, and
// which frames wait for it; kept alone, or shared in a memory segment by the nodes of
// one virtual bus. Each word of the segment, who writes it, from which value to which,
// what a node does when it holds anything else, the memory orders and the invariants:
// doc/bus-time.md (and its model, tests/model/bus_time.pml).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "common/unique_fd.h"

namespace cansdk {

// What the bus time reads and sleeps on. Tests drive their own.
class BusClock {
 public:
  virtual ~BusClock() = default;
  virtual int64_t NowNs() = 0;  // CLOCK_MONOTONIC
  // Sleeps until `deadlineNs`, or until `bell` (a futex word) no longer holds `seen`.
  virtual void Sleep(uint32_t& bell, uint32_t seen, int64_t deadlineNs) = 0;
  static BusClock& Real();
};

class BusTime {
 public:
  static constexpr size_t kMembers = 32;
  // Each node may have up to this much of its own bus time booked ahead of now, like a
  // controller's transmit FIFO: the nodes that send together book a window of as many,
  // so that each still books about a window of its own frames per wake-up.
  static constexpr int64_t kNodeWindowNs = 1'000'000;
  static constexpr int64_t kLongestFrameNs = 16'000'000;  // 160 bits at 10 kbit/s
  // No word of the segment moves the bus's end further ahead of now than the window of
  // every node and the longest frame.
  static constexpr int64_t kMaxAheadNs = kMembers * kNodeWindowNs + kLongestFrameNs;
  // A bid taken by a node that then stops or dies before it grants it is offered again
  // after this long.
  static constexpr int64_t kGrantLostNs = 2'000'000;

  // Words of the segment (or of this process), used only through std::atomic_ref.
  struct Member {
    alignas(8) uint64_t owner;    // pid << 16 | send port; 0 (or a process that is gone): free
    alignas(8) uint64_t bid;      // key << 32 | claimed << 31 | ticket (order of asking); 0: none
    alignas(8) int64_t lengthNs;  // of the bid's frame
    alignas(8) int64_t grantNs;   // the granted frame's start; negative: awaited for a ticket
    alignas(8) uint32_t bell;     // rung when the node is granted, and when any node takes a slot
    alignas(8) int64_t bookedNs;  // when the node last asked for the bus
  };
  struct Layout {
    alignas(8) uint64_t mark;        // 0: new; "morv" << 32 | pid: being set up; "morvbus3": in use
    alignas(8) int64_t busyUntilNs;  // CLOCK_MONOTONIC
    alignas(8) uint64_t hearer;      // lease end (microseconds) << 8 | slot + 1: who books heard frames
    alignas(8) uint64_t tickets;     // the last ticket given to a bid
    Member members[kMembers];
  };

  // The time of this node alone.
  explicit BusTime(BusClock& clock = BusClock::Real());
  ~BusTime();
  BusTime(const BusTime&) = delete;
  BusTime& operator=(const BusTime&) = delete;

  // The time of every node of this user on the bus `name` (a POSIX shared memory
  // name), with this node registered under its send port. Null, with why in `error`,
  // when the segment cannot be used: another user's, no regular file, of another
  // size, of another kind, locked, without room in /dev/shm or under the file size
  // limit, or full. Non-null with a line in `error` when the segment failed its checks
  // and was reset. Never waits longer than a short bound (on `clock`) for another node.
  static std::unique_ptr<BusTime> OpenShared(const std::string& name, uint16_t ownPort, std::string& error,
                                             BusClock& clock = BusClock::Real());
  // Removes the segments whose name starts with `prefix` that no node uses, left by
  // nodes that were killed.
  static void RemoveUnused(const std::string& prefix);

  // For OpenShared only.
  class Key {
    friend class BusTime;
    Key() = default;
  };
  BusTime(Key, BusClock& clock, Layout* layout, size_t slot, uint64_t owner, platform::UniqueFd fd, std::string name);

  // Book and KeepSlot: one thread at a time (a channel's transmission lock). Heard and
  // IsMember: any thread, beside them.

  // Takes `lengthNs` of bus time for a frame of arbitration key `key` (lower wins),
  // after what is booked, once no better frame waits and at most `aheadNs` (up to
  // kNodeWindowNs) of time per node of the time is booked ahead of now; sleeps until
  // then, waking when only `resumeNs` is left. Returns the frame's start.
  int64_t Book(int64_t lengthNs, uint32_t key, int64_t aheadNs, int64_t resumeNs);

  // A frame of a node outside this time was heard: it holds the bus for `lengthNs`
  // from its start (its end `endNs` less its length; with 0, the moment it was heard),
  // after what is booked, up to 1 ms ahead of now. Of the nodes that share the time,
  // one (the hearer) books it.
  void Heard(int64_t lengthNs, int64_t endNs = 0);

  // Whether `port` of this host's bus interface is the send port of a node of this time.
  bool IsMember(uint16_t port) const;

  // Puts the segment's mark and this node's owner word right, or finds the node a new
  // place when another node took its own: after each frame, and now and then while the
  // node sends nothing, so that a node that only listens keeps its place too.
  void KeepSlot();

  BusClock& clock() const { return clock_; }

 private:
  // What the tests see of it (tests/support/bus_time_probe.h).
  friend class BusTimeProbe;

  // A bid of this node while it waits for its grant.
  struct Wait {
    uint64_t bid;
    int64_t askedAt;
    int64_t lookAt;             // a time to look at without reading the clock again; -1: read it
    int64_t claimedSince = -1;  // when its bid was first seen claimed by a granter that has not granted it
    int quickLooks = 2;         // so bounded: the clock is read again soon whatever happens
  };
  // What this node's own slot holds for its bid: still waiting, claimed by a node that
  // grants it, granted a start it could have been given, or anything else (broken).
  enum class OwnSlot { kWaiting, kClaimed, kGranted, kBroken };
  // What one try to grant came to. kLookAgain: a frame was granted, or this node's claim
  // lost to another's, or it took over a stale claim, so the bids have moved;
  // kAnotherGrants: another node grants the best frame now; kNothingWaits.
  enum class Granting { kLookAgain, kAnotherGrants, kNothingWaits };

  int64_t BusyNs(Layout& layout, int64_t now);
  // Counts the nodes that send, and the slots up to the last one taken.
  void CountMembers(int64_t now);
  // The bus from its end (or now) for lengthNs; false when that would end beyond the
  // bound ahead of `now`.
  bool Reserve(Layout& layout, int64_t lengthNs, int64_t now, int64_t& start);
  OwnSlot ReadOwnSlot(const Wait& wait, int64_t now, int64_t& start);
  uint64_t PlaceBid(int64_t lengthNs, uint32_t key, int64_t askedAt);
  // The bid's slot says something no granter wrote: made this node's again, and bid anew.
  void Rebid(Wait& wait, int64_t lengthNs, uint32_t key);
  // Waiting for the grant: sleeps while the bus has no room for another window, else
  // grants the best waiting frame, this node's own or another's.
  void TryToGrant(Wait& wait, int64_t now, uint32_t rung, int64_t windowNs, int64_t resumeNs);
  Granting GrantBest(int64_t now);
  // The best waiting bid of the slots looked at; kMembers: none.
  size_t BestBid(const Layout& layout, uint64_t& bestBid) const;
  Granting WaitForClaim(Member& member, uint64_t claimedBid, int64_t now);
  Granting Grant(Member& member, size_t slot, uint64_t bid, int64_t now);
  bool IsHearer(Layout& layout, uint64_t nowUs);
  // The slot taken, the own layout where none is; release, so that a thread that reads
  // the layout then finds it whole.
  void Move(Layout* layout, size_t slot);

  BusClock& clock_;
  Layout own_{};
  Layout* const segment_ = nullptr;  // mapped while shared, even after a fall back to own_
  // The segment's layout or own_, and this node's slot in it: written by KeepSlot
  // (release), read by the receive thread (acquire).
  std::atomic<Layout*> layout_;
  std::atomic<size_t> slot_{0};
  // The same for the thread that books and keeps the slot (Book, KeepSlot: one at a
  // time), which alone moves them: its own copy, read without an atomic.
  Layout* bookLayout_ = &own_;
  size_t bookSlot_ = 0;
  Member& Mine() const { return bookLayout_->members[bookSlot_]; }
  uint64_t owner_ = 0;  // what this node's owner word holds
  // Book's thread only.
  int64_t senders_ = 0;  // the nodes that send, as last counted, and when
  int64_t sendersCountedAt_ = 0;
  size_t slotsInUse_ = kMembers;  // slots up to the last taken, as then counted
  uint32_t bellCounted_ = 0;      // this node's bell when they were counted
  uint64_t claimSeen_ = 0;        // the claimed best bid last seen, and since when
  int64_t claimSeenAt_ = 0;
  platform::UniqueFd fd_;  // holds a shared lock on the segment while this node uses it
  std::string name_;
};

}  // namespace cansdk
