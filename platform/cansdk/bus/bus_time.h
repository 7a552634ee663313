// The time of one bus as all its paced nodes see it: when the bus is next free, and
// which frames wait for it. A node alone keeps it in its own memory; the nodes of one
// user on one virtual bus share it in a memory segment, so that together they get
// one bus's capacity, and frames that want the same idle go out lowest key first.
//
// Nothing in the segment is a lock: the bus's end time moves by compare-and-swap, and
// each node has a slot of its own for its waiting frame, which lapses unless the node
// keeps it fresh. A node killed at any instant holds up the others by at most its
// bid's life. All zeros is a valid state, so a stale segment from an earlier run is
// only a time in the past.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace cansdk {

class BusTime {
 public:
  static constexpr size_t kMembers = 32;

  // Words of the segment (or of this process), used only through std::atomic_ref.
  struct Member {
    alignas(8) uint64_t owner;        // pid << 16 | send port; 0: free
    alignas(8) uint64_t bid;          // microsecond it began (low 32 bits) << 32 | key; 0: none
    alignas(8) uint64_t liveUntilUs;  // the bid lapses after this microsecond
  };
  struct Layout {
    alignas(8) uint64_t magic;       // 0 until the first node set it
    alignas(8) int64_t busyUntilNs;  // CLOCK_MONOTONIC
    alignas(8) uint64_t hearer;      // lease end (microseconds) << 8 | slot + 1: who books heard frames
    Member members[kMembers];
  };

  // The time of this node alone.
  BusTime();
  ~BusTime();
  BusTime(const BusTime&) = delete;
  BusTime& operator=(const BusTime&) = delete;

  // The time of every node of this user on the bus `name` (a POSIX shared memory
  // name), with this node registered under its send port. Null, with why in `error`,
  // when the segment cannot be used: another user's, of another size, or full.
  static std::unique_ptr<BusTime> OpenShared(const std::string& name, uint16_t ownPort, std::string& error);

  // For OpenShared only.
  class Key {
    friend class BusTime;
    Key() = default;
  };
  BusTime(Key, Layout* layout, void* mapping, size_t slot);

  // Takes `lengthNs` of bus time for a frame of arbitration key `key` (lower wins),
  // after what is booked, as soon as no better frame of another node waits and at
  // most `aheadNs` of time is booked ahead of now; sleeps until then, waking when only
  // `resumeNs` is left.
  void Book(int64_t lengthNs, uint32_t key, int64_t aheadNs, int64_t resumeNs);

  // A frame of a node outside this time was heard: it holds the bus for `lengthNs`
  // after what is booked, up to 1 ms ahead of now. Of the nodes that share the time,
  // one (the hearer) books it.
  void Heard(int64_t lengthNs);

  // Whether `port` of this host's bus interface is the send port of a node of this time.
  bool IsMember(uint16_t port) const;

  bool Shared() const { return mapping_ != nullptr; }
  // When the bus is next free (CLOCK_MONOTONIC ns; in the past when idle).
  int64_t FreeAtNs() const;

 private:
  bool BetterWaits(uint32_t key, uint32_t sinceUs, uint64_t nowUs) const;
  bool IsHearer(uint64_t nowUs);

  Layout own_{};
  Layout* layout_;
  void* mapping_ = nullptr;  // the segment, when shared
  size_t slot_ = 0;
};

}  // namespace cansdk
