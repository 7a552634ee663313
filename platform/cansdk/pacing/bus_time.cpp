// Arbitration on the bus time: bids, the grant of the best one, the bus's end and the
// hearer's lease. The segment's lifetime is in bus_time_segment.cpp and the
// segment_*.cpp beside it, the clock in bus_clock.cpp.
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

// Linux gives no process an id above 2^22 (PID_MAX_LIMIT).
constexpr uint64_t kPidLimit = uint64_t{1} << 22;

bool OwnerIsProcess(uint64_t owner) { return (owner >> 16) != 0 && (owner >> 16) <= kPidLimit; }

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

// Booking's steps are inline: every frame runs them, and kept in one function they cost
// a sixth fewer instructions.
inline int64_t BusTime::BusyNs(Layout& layout, int64_t now) {
  Time busyUntil(layout.busyUntilNs);
  int64_t busy = busyUntil.load(std::memory_order_acquire);
  for (;;) {
    // No arithmetic on the word before it is bounded: it may hold anything.
    if (busy <= now + kMaxAheadNs) return busy;
    // A node books no further than the bound ahead of a time it read before it wrote
    // the word: beyond the bound from a clock read after the word was, there is no
    // booking, however stale `now` is. A failed exchange read the word again, so the
    // clock is read again after it.
    const int64_t limit = std::max(now, clock_.NowNs()) + kMaxAheadNs;
    if (busy <= limit) return busy;
    if (busyUntil.compare_exchange_weak(busy, limit, std::memory_order_acq_rel)) return limit;
  }
}

inline bool BusTime::Reserve(Layout& layout, int64_t lengthNs, int64_t now, int64_t& start) {
  Time busyUntil(layout.busyUntilNs);
  int64_t busy = busyUntil.load(std::memory_order_acquire);
  if (busy > now + kMaxAheadNs) busy = BusyNs(layout, now);
  for (;;) {
    start = std::max(busy, now);  // an idle bus: the frame starts now
    if (start + lengthNs > now + kMaxAheadNs) return false;
    if (busyUntil.compare_exchange_weak(busy, start + lengthNs, std::memory_order_acq_rel)) return true;
    if (busy > now + kMaxAheadNs) busy = BusyNs(layout, now);
  }
}

inline size_t BusTime::BestBid(const Layout& layout, uint64_t& bestBid) const {
  const size_t mine = bookSlot_;
  size_t best = kMembers;
  // Only the slots up to the last taken when the nodes were last counted (Book), and
  // this node's own.
  const size_t scanned = std::max(slotsInUse_, mine + 1);
  for (size_t slot = 0; slot < scanned; ++slot) {
    const uint64_t bid = Word(const_cast<uint64_t&>(layout.members[slot].bid)).load(std::memory_order_acquire);
    if (bid == 0) continue;
    // Of equal keys, this node's own goes first: awake, it sends a run of them.
    const bool ownTie = best != kMembers && KeyOf(bid) == KeyOf(bestBid) && (slot == mine || best == mine);
    if (best == kMembers || (ownTie ? slot == mine : Before(bid, bestBid))) {
      best = slot;
      bestBid = bid;
    }
  }
  return best;
}

inline BusTime::Granting BusTime::GrantBest(int64_t now) {
  Layout& layout = *bookLayout_;
  uint64_t bestBid = 0;
  const size_t best = BestBid(layout, bestBid);
  if (best == kMembers) return Granting::kNothingWaits;
  Member& member = layout.members[best];
  if (bestBid & kClaimed) return WaitForClaim(member, bestBid, now);
  uint64_t expected = bestBid;
  if (!Word(member.bid).compare_exchange_strong(expected, bestBid | kClaimed, std::memory_order_acq_rel)) {
    return Granting::kLookAgain;
  }
  return Grant(member, best, bestBid, now);
}

// Another node grants the best frame now. One that stopped or died doing it, or a claim
// no node made, is taken over after a while.
inline BusTime::Granting BusTime::WaitForClaim(Member& member, uint64_t claimedBid, int64_t now) {
  if (claimedBid != claimSeen_) {
    claimSeen_ = claimedBid;
    claimSeenAt_ = now;
    return Granting::kAnotherGrants;
  }
  if (now - claimSeenAt_ < kGrantLostNs) return Granting::kAnotherGrants;
  Word(member.bid).compare_exchange_strong(claimedBid, claimedBid & ~kClaimed, std::memory_order_acq_rel);
  return Granting::kLookAgain;
}

// With the bid claimed: its start, written once into the grant word that awaits its
// ticket, then the bid cleared. A bid of no node, or whose grant word awaits no grant
// for it, gets no bus time: the claim is cleared, and its node, if any, bids again. A
// frame that would end past the bound (others booked meanwhile) waits, its bid unclaimed.
inline BusTime::Granting BusTime::Grant(Member& member, size_t slot, uint64_t bid, int64_t now) {
  uint64_t claimed = bid | kClaimed;
  int64_t awaited = Awaiting(TicketOf(bid));
  if (Word(member.owner).load(std::memory_order_relaxed) == 0 ||
      Time(member.grantNs).load(std::memory_order_acquire) != awaited) {
    Word(member.bid).compare_exchange_strong(claimed, 0, std::memory_order_acq_rel);
    return Granting::kLookAgain;
  }
  Layout& layout = *bookLayout_;
  const int64_t length = std::clamp<int64_t>(Time(member.lengthNs).load(std::memory_order_relaxed), 0, kLongestFrameNs);
  int64_t start = 0;
  if (!Reserve(layout, length, now, start)) {
    Word(member.bid).compare_exchange_strong(claimed, bid, std::memory_order_acq_rel);
    return Granting::kLookAgain;
  }
  if (Time(member.grantNs).compare_exchange_strong(awaited, start, std::memory_order_acq_rel) && slot != bookSlot_) {
    Ring(member.bell);
  }
  Word(member.bid).compare_exchange_strong(claimed, 0, std::memory_order_acq_rel);
  return Granting::kLookAgain;
}

inline uint64_t BusTime::PlaceBid(int64_t lengthNs, uint32_t key, int64_t askedAt) {
  Layout& layout = *bookLayout_;
  Member& me = layout.members[bookSlot_];
  uint32_t ticket;
  do {
    ticket = static_cast<uint32_t>(Word(layout.tickets).fetch_add(1, std::memory_order_relaxed) + 1) & kTicketMask;
  } while (ticket == 0);  // a bid of 0 would be none
  const uint64_t bid = static_cast<uint64_t>(key) << 32 | ticket;
  Time(me.grantNs).store(Awaiting(ticket), std::memory_order_relaxed);
  Time(me.lengthNs).store(lengthNs, std::memory_order_relaxed);
  // Release: a granter that sees the bid sees its grant word and length.
  Word(me.bid).store(bid, std::memory_order_release);
  Time(me.bookedNs).store(askedAt, std::memory_order_relaxed);
  return bid;
}

inline BusTime::OwnSlot BusTime::ReadOwnSlot(const Wait& wait, int64_t now, int64_t& start) {
  Member& me = Mine();
  Time grant(me.grantNs);
  for (int look = 0; look < 2; ++look) {
    const int64_t granted = grant.load(std::memory_order_acquire);
    if (granted >= 0) {
      // A granter books a frame to end within kMaxAheadNs of a time it read before it
      // wrote the grant, so before the clock read here; it starts no earlier than that
      // time, which a granter that stopped for longer than the bound read before this
      // node asked: such a start is given up.
      if (granted > now + kMaxAheadNs) now = std::max(now, clock_.NowNs());
      start = granted;
      const bool given = granted >= wait.askedAt - kMaxAheadNs && granted <= now + kMaxAheadNs;
      return given ? OwnSlot::kGranted : OwnSlot::kBroken;
    }
    if (granted != Awaiting(TicketOf(wait.bid))) return OwnSlot::kBroken;
    const uint64_t standing = Word(me.bid).load(std::memory_order_acquire);
    if (standing == wait.bid) return OwnSlot::kWaiting;
    if (standing == (wait.bid | kClaimed)) return OwnSlot::kClaimed;
    // Cleared with no grant read: a granter writes the grant before it clears the bid,
    // so a second look finds it; a bid cleared with none was given no time.
  }
  return OwnSlot::kBroken;
}

void BusTime::Rebid(Wait& wait, int64_t lengthNs, uint32_t key) {
  // A grant for the old ticket can no longer be taken for the new one, and the slot is
  // first made this node's again.
  KeepSlot();
  wait.bid = PlaceBid(lengthNs, key, wait.askedAt);
  wait.claimedSince = -1;
}

inline void BusTime::TryToGrant(Wait& wait, int64_t now, uint32_t rung, int64_t windowNs, int64_t resumeNs) {
  uint32_t& bell = Mine().bell;
  // A claimed bid is looked at again when its granter would have lost it.
  const int64_t wakeNs = wait.claimedSince < 0 ? INT64_MAX : wait.claimedSince + kGrantLostNs;
  const int64_t busy = BusyNs(*bookLayout_, now);
  if (busy > now + windowNs) {
    clock_.Sleep(bell, rung, std::min(wakeNs, busy - resumeNs));
    return;
  }
  switch (GrantBest(now)) {
    case Granting::kLookAgain:
      // Most bids are granted by their own node: the look right after is at this time.
      if (--wait.quickLooks > 0) wait.lookAt = now;
      break;
    case Granting::kAnotherGrants:
      clock_.Sleep(bell, rung, std::min(wakeNs, now + kClaimWaitNs));
      break;
    case Granting::kNothingWaits:
      if (wakeNs != INT64_MAX) clock_.Sleep(bell, rung, wakeNs);
      break;
  }
}

int64_t BusTime::Book(int64_t lengthNs, uint32_t key, int64_t aheadNs, int64_t resumeNs) {
  const int64_t askedAt = clock_.NowNs();
  // The first look is at the time of asking.
  Wait wait{PlaceBid(lengthNs, key, askedAt), askedAt, askedAt};
  // The nodes change far more slowly than frames go: counted once a millisecond, and
  // at once when a node took a slot, which rings every bell.
  const uint32_t bell = Bell(Mine().bell).load(std::memory_order_acquire);
  if (askedAt - sendersCountedAt_ >= kCountSendersEveryNs || askedAt < sendersCountedAt_ || senders_ == 0 ||
      bell != bellCounted_) {
    CountMembers(askedAt);
    sendersCountedAt_ = askedAt;
    bellCounted_ = bell;
  }
  const int64_t windowNs = std::min(aheadNs, kNodeWindowNs) * senders_;
  for (;;) {
    const uint32_t rung = Bell(Mine().bell).load(std::memory_order_acquire);
    const int64_t now = wait.lookAt >= 0 ? wait.lookAt : clock_.NowNs();
    wait.lookAt = -1;
    int64_t start = 0;
    switch (ReadOwnSlot(wait, now, start)) {
      case OwnSlot::kGranted: {
        // Offered again and then granted for its old place: still standing.
        Word own(Mine().bid);
        uint64_t standing = wait.bid;
        if (own.load(std::memory_order_relaxed) == wait.bid) {
          own.compare_exchange_strong(standing, 0, std::memory_order_acq_rel);
        }
        // What was written while it waited, or since the last frame, is put right
        // before the next frame, so that the others find this node where it is.
        KeepSlot();
        return start;
      }
      case OwnSlot::kBroken:
        Rebid(wait, lengthNs, key);
        continue;
      case OwnSlot::kClaimed:
        if (wait.claimedSince < 0) wait.claimedSince = now;
        if (now - wait.claimedSince >= kGrantLostNs) {
          // Its taker stopped or died before it granted: offered again, in its old place.
          uint64_t claimed = wait.bid | kClaimed;
          Word(Mine().bid).compare_exchange_strong(claimed, wait.bid, std::memory_order_release);
          wait.claimedSince = -1;
          continue;
        }
        break;
      case OwnSlot::kWaiting:
        wait.claimedSince = -1;
        break;
    }
    TryToGrant(wait, now, rung, windowNs, resumeNs);
  }
}

// A slot counts as a node's only with an owner word that names a process, and as
// sending only while the time it last asked lies within the last kSendingNs: a word
// written with anything else costs no window, whatever it holds.
void BusTime::CountMembers(int64_t now) {
  const Layout& layout = *bookLayout_;
  int64_t senders = 0;
  size_t inUse = 0;
  for (size_t slot = 0; slot < kMembers; ++slot) {
    auto& member = const_cast<Member&>(layout.members[slot]);
    const uint64_t owner = Word(member.owner).load(std::memory_order_relaxed);
    const bool owned = owner != 0 && OwnerIsProcess(owner);
    const int64_t asked = Time(member.bookedNs).load(std::memory_order_relaxed);
    senders += owned && asked > now - kSendingNs && asked <= now + kNodeWindowNs;
    if (owner != 0 || Word(member.bid).load(std::memory_order_relaxed) != 0) inUse = slot + 1;
  }
  senders_ = std::clamp<int64_t>(senders, 1, kMembers);
  slotsInUse_ = inUse;
}

bool BusTime::IsMember(uint16_t port) const {
  const Layout* layout = layout_.load(std::memory_order_acquire);
  if (layout != segment_) return false;
  for (const Member& member : layout->members) {
    const uint64_t owner = Word(const_cast<uint64_t&>(member.owner)).load(std::memory_order_relaxed);
    if (static_cast<uint16_t>(owner) == port && OwnerIsProcess(owner)) return true;
  }
  return false;
}

bool BusTime::IsHearer(Layout& layout, uint64_t nowUs) {
  if (&layout == &own_) return true;
  const size_t slot = slot_.load(std::memory_order_acquire);
  Word hearer(layout.hearer);
  uint64_t lease = hearer.load(std::memory_order_acquire);
  const uint64_t endUs = lease >> 8;
  const bool mine = (lease & 0xFF) == slot + 1;
  // A lease that ends further ahead than one is long was never given.
  const bool held = endUs > nowUs && endUs <= nowUs + kHearerLeaseUs;
  if (mine && held && endUs > nowUs + kHearerLeaseUs / 2) return true;
  if (!mine && held) return false;
  // Ours and half used, or lapsed (its node is gone or no longer hears): take it.
  return hearer.compare_exchange_strong(lease, (nowUs + kHearerLeaseUs) << 8 | (slot + 1));
}

void BusTime::Heard(int64_t lengthNs, int64_t endNs) {
  Layout& layout = *layout_.load(std::memory_order_acquire);
  const int64_t now = clock_.NowNs();
  if (!IsHearer(layout, static_cast<uint64_t>(now / 1000))) return;
  lengthNs = std::clamp<int64_t>(lengthNs, 0, kLongestFrameNs);
  // The caller bounded a stamped end; only the one who heard it knows how.
  const int64_t start = endNs != 0 ? endNs - lengthNs : now;
  Time busyUntil(layout.busyUntilNs);
  int64_t busy = BusyNs(layout, now);
  for (;;) {
    const int64_t after = std::min(std::max(busy, start) + lengthNs, std::max(busy, now + kHeardAheadNs));
    if (busyUntil.compare_exchange_weak(busy, after, std::memory_order_acq_rel)) break;
    if (busy > now + kMaxAheadNs) busy = BusyNs(layout, now);
  }
}

}  // namespace cansdk
