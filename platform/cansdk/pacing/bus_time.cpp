// Arbitration on the bus time: bids, the grant of the best one, the bus's end and the
// hearer's lease. The segment's lifetime is in bus_time_segment.cpp, the clock in
// bus_clock.cpp.
#include "cansdk/pacing/bus_time.h"

#include <algorithm>
#include <atomic>

#include "common/futex.h"

namespace cansdk {

namespace {

using Word = std::atomic_ref<uint64_t>;
using Time = std::atomic_ref<int64_t>;
using Bell = std::atomic_ref<uint32_t>;
static_assert(Word::is_always_lock_free && Time::is_always_lock_free && Bell::is_always_lock_free,
              "shared between processes");

// Heard frames hold the bus at most this far ahead of now: a node that sends faster
// than the bus (python-can does not pace) keeps it busy while it does, and leaves no
// debt after it stops.
constexpr int64_t kHeardAheadNs = 1'000'000;
// The hearer's lease, renewed when half of it is left.
constexpr uint64_t kHearerLeaseUs = 100'000;
// A node that asked for the bus within this long sends.
constexpr int64_t kSendingNs = 10'000'000;
// How often a node counts the nodes that send, for the window it books.
constexpr int64_t kCountSendersEveryNs = 1'000'000;
// A node that finds the best frame being granted by another looks again after this.
constexpr int64_t kClaimWaitNs = 50'000;

// A bid is key << 32 | claimed << 31 | ticket: claimed while a node grants it, so that
// no worse frame is booked before it.
constexpr uint64_t kClaimed = uint64_t{1} << 31;
constexpr uint32_t kTicketMask = 0x7FFFFFFF;

uint32_t KeyOf(uint64_t bid) { return static_cast<uint32_t>(bid >> 32); }
uint32_t TicketOf(uint64_t bid) { return static_cast<uint32_t>(bid) & kTicketMask; }

// Lower key first; of equal keys, the frame that asked first (tickets wrap at 31 bits).
bool Before(uint64_t bid, uint64_t other) {
  if (KeyOf(bid) != KeyOf(other)) return KeyOf(bid) < KeyOf(other);
  return static_cast<int32_t>((TicketOf(bid) - TicketOf(other)) << 1) < 0;
}

// What a node's grant word holds while its bid of `ticket` waits: a grant for an
// older bid, come late, cannot be taken for this one.
int64_t Awaiting(uint32_t ticket) { return -1 - static_cast<int64_t>(ticket); }

void Ring(uint32_t& bell) {
  Bell(bell).fetch_add(1, std::memory_order_release);
  platform::FutexWakeAll(&bell);
}

}  // namespace

// Alone, the node's slot is the first, taken: a bid of no owner gets no bus time.
BusTime::BusTime(BusClock& clock) : clock_(clock), layout_(&own_) { own_.members[0].owner = 1; }

int64_t BusTime::BusyNs(int64_t now) {
  Time busyUntil(layout_->busyUntilNs);
  int64_t busy = busyUntil.load(std::memory_order_acquire);
  // No arithmetic on the word before it is bounded: it may hold anything.
  const int64_t limit = now + kMaxAheadNs;
  while (busy > limit) {
    if (busyUntil.compare_exchange_weak(busy, limit, std::memory_order_acq_rel)) return limit;
  }
  return busy;
}

int64_t BusTime::Reserve(int64_t lengthNs, int64_t now) {
  Time busyUntil(layout_->busyUntilNs);
  int64_t busy = BusyNs(now);
  for (;;) {
    const int64_t start = std::max(busy, now);  // an idle bus: the frame starts now
    if (busyUntil.compare_exchange_weak(busy, start + lengthNs, std::memory_order_acq_rel)) return start;
    if (busy > now + kMaxAheadNs) busy = BusyNs(now);
  }
}

BusTime::Granting BusTime::GrantBest(int64_t now) {
  size_t best = kMembers;
  uint64_t bestBid = 0;
  // Only the slots up to the last taken when the nodes were last counted (Book), and
  // this node's own.
  const size_t scanned = std::max(slotsInUse_, slot_ + 1);
  for (size_t slot = 0; slot < scanned; ++slot) {
    const uint64_t bid = Word(layout_->members[slot].bid).load(std::memory_order_acquire);
    if (bid == 0) continue;
    // Of equal keys, this node's own goes first: awake, it sends a run of them.
    const bool ownTie = best != kMembers && KeyOf(bid) == KeyOf(bestBid) && (slot == slot_ || best == slot_);
    if (best == kMembers || (ownTie ? slot == slot_ : Before(bid, bestBid))) {
      best = slot;
      bestBid = bid;
    }
  }
  if (best == kMembers) return Granting::kNothingWaits;
  Member& member = layout_->members[best];
  Word bid(member.bid);
  if (bestBid & kClaimed) {
    // Another node grants the best frame now. One that stopped or died doing it, or a
    // claim no node made, is taken over after a while.
    if (bestBid != claimSeen_) {
      claimSeen_ = bestBid;
      claimSeenAt_ = now;
    } else if (now - claimSeenAt_ >= kGrantLostNs) {
      bid.compare_exchange_strong(bestBid, bestBid & ~kClaimed, std::memory_order_acq_rel);
      return Granting::kLookAgain;
    }
    return Granting::kAnotherGrants;
  }
  if (!bid.compare_exchange_strong(bestBid, bestBid | kClaimed, std::memory_order_acq_rel)) return Granting::kLookAgain;
  uint64_t claimed = bestBid | kClaimed;
  // A bid of no node, or whose grant word cannot take the grant, gets no bus time: its
  // node, if any, sees it withdrawn and bids again.
  int64_t awaited = Awaiting(TicketOf(bestBid));
  if (Word(member.owner).load(std::memory_order_relaxed) == 0 ||
      Time(member.grantNs).load(std::memory_order_acquire) != awaited) {
    bid.compare_exchange_strong(claimed, 0, std::memory_order_acq_rel);
    return Granting::kLookAgain;
  }
  const int64_t length = std::clamp<int64_t>(Time(member.lengthNs).load(std::memory_order_relaxed), 0, kLongestFrameNs);
  const int64_t start = Reserve(length, now);
  if (Time(member.grantNs).compare_exchange_strong(awaited, start, std::memory_order_acq_rel) && best != slot_) {
    Ring(member.bell);
  }
  bid.compare_exchange_strong(claimed, 0, std::memory_order_acq_rel);
  return Granting::kLookAgain;
}

uint64_t BusTime::PlaceBid(int64_t lengthNs, uint32_t key, int64_t askedAt) {
  Member& me = layout_->members[slot_];
  uint32_t ticket;
  do {
    ticket = static_cast<uint32_t>(Word(layout_->tickets).fetch_add(1, std::memory_order_relaxed) + 1) & kTicketMask;
  } while (ticket == 0);  // a bid of 0 would be none
  const uint64_t bid = static_cast<uint64_t>(key) << 32 | ticket;
  Time(me.grantNs).store(Awaiting(ticket), std::memory_order_relaxed);
  Time(me.lengthNs).store(lengthNs, std::memory_order_relaxed);
  Word(me.bid).store(bid, std::memory_order_release);
  Time(me.bookedNs).store(askedAt, std::memory_order_relaxed);
  return bid;
}

BusTime::OwnSlot BusTime::ReadOwnSlot(uint64_t bid, int64_t askedAt, int64_t now, int64_t& start) {
  Member& me = layout_->members[slot_];
  Time grant(me.grantNs);
  for (int look = 0; look < 2; ++look) {
    const int64_t granted = grant.load(std::memory_order_acquire);
    if (granted >= 0) {
      // A granter books a frame after the bus's end, which no word moves further ahead
      // than kMaxAheadNs, at a time it read after this node asked.
      start = granted;
      const bool given = granted >= askedAt - kMaxAheadNs && granted <= now + kMaxAheadNs;
      return given ? OwnSlot::kGranted : OwnSlot::kBroken;
    }
    if (granted != Awaiting(TicketOf(bid))) return OwnSlot::kBroken;
    const uint64_t standing = Word(me.bid).load(std::memory_order_acquire);
    if (standing == bid) return OwnSlot::kWaiting;
    if (standing == (bid | kClaimed)) return OwnSlot::kClaimed;
    // Cleared: a granter clears a bid only after it wrote the grant, so look again.
  }
  return OwnSlot::kBroken;
}

int64_t BusTime::Book(int64_t lengthNs, uint32_t key, int64_t aheadNs, int64_t resumeNs) {
  const int64_t askedAt = clock_.NowNs();
  uint64_t bid = PlaceBid(lengthNs, key, askedAt);
  // The nodes change far more slowly than frames go: counted once a millisecond, and
  // at once when a node took a slot, which rings every bell.
  const uint32_t bell = Bell(layout_->members[slot_].bell).load(std::memory_order_acquire);
  if (askedAt - sendersCountedAt_ >= kCountSendersEveryNs || askedAt < sendersCountedAt_ || senders_ == 0 ||
      bell != bellCounted_) {
    CountMembers(askedAt);
    sendersCountedAt_ = askedAt;
    bellCounted_ = bell;
  }
  const int64_t windowNs = std::min(aheadNs, kNodeWindowNs) * senders_;
  int64_t takenAt = -1;        // when the bid was seen claimed by a node that has not granted it yet
  int64_t lookedAt = askedAt;  // a time to look again at without reading the clock; none: -1
  int quickLooks = 2;          // so bounded: the clock is read again soon whatever happens
  int64_t start = 0;
  for (;;) {
    Member& me = layout_->members[slot_];
    const uint32_t rung = Bell(me.bell).load(std::memory_order_acquire);
    // The first look is at the time of asking, and the one right after this node
    // granted a frame at the time it did: most bids are granted by their own node then.
    const int64_t now = lookedAt >= 0 ? lookedAt : clock_.NowNs();
    lookedAt = -1;
    const OwnSlot state = ReadOwnSlot(bid, askedAt, now, start);
    if (state == OwnSlot::kGranted) break;
    if (state == OwnSlot::kBroken) {
      // A word of the slot holds what no node wrote: a grant for the old ticket can no
      // longer be taken for the new one, and the slot is first made this node's again.
      KeepSlot();
      bid = PlaceBid(lengthNs, key, askedAt);
      takenAt = -1;
      continue;
    }
    int64_t wakeNs = INT64_MAX;
    if (state == OwnSlot::kClaimed) {
      if (takenAt < 0) takenAt = now;
      if (now - takenAt >= kGrantLostNs) {
        // Its taker stopped or died before it granted: offered again, in its old place.
        uint64_t claimed = bid | kClaimed;
        Word(me.bid).compare_exchange_strong(claimed, bid, std::memory_order_release);
        takenAt = -1;
        continue;
      }
      wakeNs = takenAt + kGrantLostNs;
    } else {
      takenAt = -1;
    }
    const int64_t busy = BusyNs(now);
    if (busy > now + windowNs) {
      clock_.Sleep(me.bell, rung, std::min(wakeNs, busy - resumeNs));
      continue;
    }
    switch (GrantBest(now)) {
      case Granting::kLookAgain:
        if (--quickLooks > 0) lookedAt = now;
        break;
      case Granting::kAnotherGrants:
        clock_.Sleep(me.bell, rung, std::min(wakeNs, now + kClaimWaitNs));
        break;
      case Granting::kNothingWaits:
        if (wakeNs != INT64_MAX) clock_.Sleep(me.bell, rung, wakeNs);
        break;
    }
  }
  // Offered again and then granted for its old place: still standing.
  Word own(layout_->members[slot_].bid);
  uint64_t standing = bid;
  if (own.load(std::memory_order_relaxed) == bid) own.compare_exchange_strong(standing, 0, std::memory_order_acq_rel);
  // What was written while it waited, or since the last frame, is put right before the
  // next frame, so that the others find this node where it is.
  KeepSlot();
  return start;
}

void BusTime::CountMembers(int64_t now) {
  int64_t senders = 0;
  size_t inUse = 0;
  for (size_t slot = 0; slot < kMembers; ++slot) {
    Member& member = layout_->members[slot];
    const bool owned = Word(member.owner).load(std::memory_order_relaxed) != 0;
    senders += owned && Time(member.bookedNs).load(std::memory_order_relaxed) > now - kSendingNs;
    if (owned || Word(member.bid).load(std::memory_order_relaxed) != 0) inUse = slot + 1;
  }
  senders_ = std::clamp<int64_t>(senders, 1, kMembers);
  slotsInUse_ = inUse;
}

bool BusTime::IsHearer(uint64_t nowUs) {
  if (layout_ == &own_) return true;
  Word hearer(layout_->hearer);
  uint64_t lease = hearer.load(std::memory_order_acquire);
  const uint64_t endUs = lease >> 8;
  const bool mine = (lease & 0xFF) == slot_ + 1;
  // A lease that ends further ahead than one is long was never given.
  const bool held = endUs > nowUs && endUs <= nowUs + kHearerLeaseUs;
  if (mine && held && endUs > nowUs + kHearerLeaseUs / 2) return true;
  if (!mine && held) return false;
  // Ours and half used, or lapsed (its node is gone or no longer hears): take it.
  return hearer.compare_exchange_strong(lease, (nowUs + kHearerLeaseUs) << 8 | (slot_ + 1));
}

void BusTime::Heard(int64_t lengthNs, int64_t endNs) {
  const int64_t now = clock_.NowNs();
  if (!IsHearer(static_cast<uint64_t>(now / 1000))) return;
  lengthNs = std::clamp<int64_t>(lengthNs, 0, kLongestFrameNs);
  // The caller bounded a stamped end; only the one who heard it knows how.
  const int64_t start = endNs != 0 ? endNs - lengthNs : now;
  Time busyUntil(layout_->busyUntilNs);
  int64_t busy = BusyNs(now);
  for (;;) {
    const int64_t after = std::min(std::max(busy, start) + lengthNs, std::max(busy, now + kHeardAheadNs));
    if (busyUntil.compare_exchange_weak(busy, after, std::memory_order_acq_rel)) break;
    if (busy > now + kMaxAheadNs) busy = BusyNs(now);
  }
}

int64_t BusTime::FreeAtNs() const {
  return Time(const_cast<int64_t&>(layout_->busyUntilNs)).load(std::memory_order_acquire);
}

}  // namespace cansdk
