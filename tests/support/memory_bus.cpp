// mem:NAME: nodes of one bus in one process, each with an unbounded FIFO of the
// events the others sent it and a bell it waits on, on the bus's clock.
#include "memory_bus.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <tuple>
#include <utility>
#include <vector>

#include "cansdk/bus/error_frames.h"
#include "cansdk/bus/event_batch.h"
#include "cansdk/bus/open_bus.h"
#include "common/futex.h"
#include "common/no_destructor.h"

namespace cansdk {

namespace {

// Carries events between the nodes of a named bus by copying them into the other nodes' queues and
// ringing a futex word in each. Channels reach it through the Bus that OpenMemoryBus builds, tests
// through MemoryBusPeer; both hold a node, and the nodes of one name share a hub with the node
// list, the clock and the test's switches. Broadcasting locks the hub first and then each
// receiving node, so nothing may take the hub's mutex while holding a node's. A waiting node holds
// neither while it sleeps.
struct Hub;

// Kept after the frames for the loss report.
constexpr size_t kFactRoom = 1;
// A wait's longest: its deadline must not overflow.
constexpr int64_t kLongestWaitNs = 86'400'000'000'000;

}  // namespace

class MemoryBusNode {
 public:
  explicit MemoryBusNode(std::shared_ptr<Hub> hub);
  ~MemoryBusNode();
  MemoryBusNode(const MemoryBusNode&) = delete;
  MemoryBusNode& operator=(const MemoryBusNode&) = delete;

  void Post(const BusEvent* events, size_t count);
  void AddLost(uint32_t count);
  // Waits on `clock` for the first event, then takes whatever else is queued, up to
  // capacity; 0 after the time-out or an interrupt. A loss not yet reported comes last.
  size_t Wait(BusEvent* events, size_t capacity, int64_t timeoutNs, BusClock& clock);
  // Sleeps on `clock` whatever arrives, until the time-out or an interrupt.
  void Sleep(int64_t timeoutNs, BusClock& clock);
  void Interrupt();

  // To every node of the bus but this one; `count` events as one arrival.
  void Broadcast(const BusEvent* events, size_t count);
  void Broadcast(const BusEvent& event) { Broadcast(&event, 1); }
  void BroadcastLost(uint32_t count);

  Hub& hub() { return *hub_; }

 private:
  void Ring();
  uint32_t Seen() { return std::atomic_ref<uint32_t>(bell_).load(std::memory_order_acquire); }
  // Compares for inequality, not order, so a lost total that wraps past the 32-bit limit still
  // counts as news.
  bool Ready() const { return !events_.empty() || lostTotal_ != lostReported_; }

  std::shared_ptr<Hub> hub_;
  std::mutex mutex_;
  uint32_t bell_ = 0;  // rung for each arrival and interrupt
  std::deque<BusEvent> events_;
  uint32_t lostTotal_ = 0;
  uint32_t lostReported_ = 0;
  // One flag, not a count: several interrupts before a wait end only one, and an interrupt that
  // comes while nobody waits ends the next Wait or Sleep at once.
  bool interrupted_ = false;
};

namespace {

struct Hub {
  std::mutex mutex;
  std::vector<MemoryBusNode*> nodes;
  std::atomic<bool> down{false};
  std::atomic<bool> refuse{false};
  std::atomic<bool> pacing{false};
  std::atomic<bool> peersDeaf{false};
  std::atomic<bool> ownControllers{false};
  std::atomic<bool> receiversUnknown{false};
  // Not owned. Receive and Sleep load it anew at each call, without the mutex.
  std::atomic<BusClock*> clock{&BusClock::Real()};
  bool driven = false;      // with the mutex, as what follows
  std::string sharedTime;   // the segment's name; empty: each channel paces alone
  uint16_t nextPort = 100;  // a channel's number in the shared time
};

struct Registry {
  std::mutex mutex;
  // Weak, so that the registry keeps no bus alive: the nodes own it.
  std::map<std::string, std::weak_ptr<Hub>> hubs;
};

Registry& registry() {
  static platform::NoDestructor<Registry> instance;
  return *instance;
}

std::shared_ptr<Hub> JoinHub(const std::string& name) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  // Drops the names of buses whose last node has gone, so the map does not grow with each name
  // ever used.
  std::erase_if(r.hubs, [](const auto& entry) { return entry.second.expired(); });
  // Null both for a new name, for which the map has just made an empty entry, and for a hub that
  // ended since the sweep. Either way a fresh hub starts with its switches at their defaults. The
  // registry's mutex, held throughout, gives two threads that join one name the same hub.
  std::shared_ptr<Hub> hub = r.hubs[name].lock();
  if (!hub) {
    hub = std::make_shared<Hub>();
    r.hubs[name] = hub;
  }
  return hub;
}

// The node a channel sees as its bus.
class MemoryBus final : public Bus {
 public:
  MemoryBus(std::shared_ptr<MemoryBusNode> node, uint16_t port) : node_(std::move(node)), port_(port) {}

  bool Send(const Frame& frame, int64_t endNs) override {
    Hub& hub = node_->hub();
    // Refused before anything is queued, so no node sees a frame whose Send failed.
    if (hub.down || hub.refuse) return false;
    BusEvent event;
    event.kind = BusEvent::Kind::kFrame;
    event.frame = frame;
    event.endNs = endNs;
    event.sender = port_;
    node_->Broadcast(event);
    return true;
  }
  size_t Receive(BusEvent* events, size_t capacity, int64_t timeoutNs) override {
    return node_->Wait(events, capacity, timeoutNs, *node_->hub().clock.load());
  }
  void Sleep(int64_t timeoutNs) override { node_->Sleep(timeoutNs, *node_->hub().clock.load()); }
  void Interrupt() override { node_->Interrupt(); }
  bool SetBitRate(uint32_t, std::string&) override { return true; }
  bool TimesFrames() const override { return !node_->hub().pacing; }
  bool Up() const override { return !node_->hub().down; }
  bool ModelsFaults() const override { return !node_->hub().ownControllers; }
  Receivers OthersReceive() override {
    Hub& hub = node_->hub();
    // The order decides: unknown wins over deaf, and deaf wins over the count of nodes.
    if (hub.receiversUnknown) return Receivers::kUnknown;
    if (hub.peersDeaf) return Receivers::kNone;
    std::lock_guard lock(hub.mutex);
    // The list holds this node too: a channel with one peer makes 2 and has a receiver, a channel
    // alone makes 1 and has none.
    return hub.nodes.size() > 1 ? Receivers::kOthers : Receivers::kNone;
  }
  std::string WhyReceiversUnknown() const override { return "a test's bus"; }

 private:
  std::shared_ptr<MemoryBusNode> node_;
  const uint16_t port_;  // in the shared time; 0: none
};

OpenedBus OpenMemoryBus(const std::string& name) {
  if (name.empty()) return OpenedBus::Failed("a memory bus needs a name (mem:NAME)", true);
  std::shared_ptr<Hub> hub = JoinHub(name);
  OpenedBus opened;
  uint16_t port = 0;
  {
    // Held only in this block: the node's constructor below locks the same mutex, which is not
    // recursive.
    std::lock_guard lock(hub->mutex);
    BusClock& clock = *hub->clock.load();
    if (!hub->sharedTime.empty()) {
      // The first channel gets 100, the next 101. A number is used up even when the open then
      // fails, and a closed channel's number is not handed out again.
      port = hub->nextPort++;
      std::string error;
      opened.time = BusTime::OpenShared(hub->sharedTime, port, error, clock);
      if (!opened.time) return OpenedBus::Failed("no shared time: " + error);
    } else if (hub->driven) {
      opened.time = std::make_shared<BusTime>(clock);
    }
  }
  opened.bus = std::make_unique<MemoryBus>(std::make_shared<MemoryBusNode>(std::move(hub)), port);
  return opened;
}

// The comma expression registers the prefix while the program's statics are initialised, and true
// merely gives the constant a value.
[[maybe_unused]] const bool registered = (RegisterBus("mem:", "mem:NAME", OpenMemoryBus), true);

BusEvent EventOf(BusEvent::Kind kind) {
  BusEvent event;
  event.kind = kind;
  return event;
}

int64_t DeadlineOf(BusClock& clock, int64_t timeoutNs) {
  // A negative time-out counts as 0, and a longer one than the limit ends after the limit, so the
  // sum stays in range.
  return clock.NowNs() + std::clamp<int64_t>(timeoutNs, 0, kLongestWaitNs);
}

}  // namespace

MemoryBusNode::MemoryBusNode(std::shared_ptr<Hub> hub) : hub_(std::move(hub)) {
  std::lock_guard lock(hub_->mutex);
  // Done in the body, once every member is initialised, because another thread may post to this
  // node as soon as it is listed.
  hub_->nodes.push_back(this);
}

MemoryBusNode::~MemoryBusNode() {
  // Broadcast holds this mutex while it posts, so no sender can still be using the node once it is
  // off the list.
  std::lock_guard lock(hub_->mutex);
  std::erase(hub_->nodes, this);
}

void MemoryBusNode::Ring() {
  // Counts before it wakes: a thread about to sleep on the old value can then tell that it
  // changed.
  std::atomic_ref<uint32_t>(bell_).fetch_add(1, std::memory_order_release);
  platform::FutexWakeAll(&bell_);
}

void MemoryBusNode::Post(const BusEvent* events, size_t count) {
  {
    std::lock_guard lock(mutex_);
    // One insertion under one lock and a single ring: a waiter finds all of these events or none.
    events_.insert(events_.end(), events, events + count);
  }
  Ring();
}

void MemoryBusNode::AddLost(uint32_t count) {
  {
    std::lock_guard lock(mutex_);
    lostTotal_ += count;
  }
  Ring();
}

size_t MemoryBusNode::Wait(BusEvent* events, size_t capacity, int64_t timeoutNs, BusClock& clock) {
  const int64_t deadline = DeadlineOf(clock, timeoutNs);
  for (;;) {
    // Read before the queue is checked. If it reads 7 and a Post comes after the check, the bell
    // stands at 8 and the sleep, which is given 7, can tell that it must not block. Read after the
    // check, it would be 8 already and the arrival could be slept through.
    const uint32_t seen = Seen();
    {
      std::lock_guard lock(mutex_);
      // Comes before the queue: an interrupt returns 0 even with events waiting, and they stay for
      // the next call.
      if (std::exchange(interrupted_, false)) return 0;
      if (Ready()) {
        EventBatch out(events, capacity, kFactRoom);
        // What does not fit stays queued in order for the next Wait.
        while (out.FrameRoom() > 0 && !events_.empty()) {
          out.Add(events_.front());
          events_.pop_front();
        }
        out.ReportLost(lostTotal_, lostReported_);
        return out.size();
      }
    }
    // Checked after the queue, so a time-out of 0 still takes what is already there.
    if (clock.NowNs() >= deadline) return 0;
    clock.Sleep(bell_, seen, deadline);
  }
}

void MemoryBusNode::Sleep(int64_t timeoutNs, BusClock& clock) {
  const int64_t deadline = DeadlineOf(clock, timeoutNs);
  for (;;) {
    // Arrivals ring the same bell and wake this sleep too. Reading it afresh each round lets the
    // thread sleep again until the deadline, with the events left in the queue.
    const uint32_t seen = Seen();
    {
      std::lock_guard lock(mutex_);
      if (std::exchange(interrupted_, false)) return;
    }
    if (clock.NowNs() >= deadline) return;
    clock.Sleep(bell_, seen, deadline);
  }
}

void MemoryBusNode::Interrupt() {
  {
    std::lock_guard lock(mutex_);
    interrupted_ = true;
  }
  Ring();
}

void MemoryBusNode::Broadcast(const BusEvent* events, size_t count) {
  // Held over the whole round, so all nodes get the broadcasts of several senders in the same
  // order.
  std::lock_guard lock(hub_->mutex);
  for (MemoryBusNode* node : hub_->nodes) {
    if (node != this) node->Post(events, count);
  }
}

void MemoryBusNode::BroadcastLost(uint32_t count) {
  std::lock_guard lock(hub_->mutex);
  for (MemoryBusNode* node : hub_->nodes) {
    if (node != this) node->AddLost(count);
  }
}

MemoryBusPeer::MemoryBusPeer(const std::string& name) : node_(std::make_shared<MemoryBusNode>(JoinHub(name))) {}

MemoryBusPeer::~MemoryBusPeer() = default;

// Looks at neither down nor refuse: those switches stop the channels' sends, not a peer's.
void MemoryBusPeer::Send(const Frame& frame, int64_t endNs) {
  BusEvent event = EventOf(BusEvent::Kind::kFrame);
  event.frame = frame;
  event.endNs = endNs;
  node_->Broadcast(event);
}

void MemoryBusPeer::SendTogether(const std::vector<Frame>& frames) {
  // An empty list still rings the other nodes; they find nothing and go back to sleep.
  std::vector<BusEvent> events(frames.size(), EventOf(BusEvent::Kind::kFrame));
  for (size_t i = 0; i < frames.size(); ++i) events[i].frame = frames[i];
  node_->Broadcast(events.data(), events.size());
}

bool MemoryBusPeer::Receive(Frame& out, int timeoutMs, int64_t* endNs) {
  BusClock& real = BusClock::Real();
  // Real time even when the bus has a driven clock, so a test's clock that stands still cannot
  // hold this up. The LL factor widens the product: 20000 ms gives 20,000,000,000 ns, too much for
  // a 32-bit int.
  const int64_t deadline = real.NowNs() + std::max(timeoutMs, 0) * 1'000'000LL;
  for (;;) {
    BusEvent event;
    // Only channels send here, and they send only frames.
    if (node_->Wait(&event, 1, deadline - real.NowNs(), real) == 1 && event.kind == BusEvent::Kind::kFrame) {
      out = event.frame;
      if (endNs) *endNs = event.endNs;
      return true;
    }
    // Another kind of event, such as a loss report, is dropped and the wait goes on for the time
    // left. So does a time-out above Wait's limit: 25 hours take one wait of 24 and one of 1. On
    // false, out and endNs are untouched.
    if (real.NowNs() >= deadline) return false;
  }
}

void MemoryBusPeer::SendBad() { node_->Broadcast(EventOf(BusEvent::Kind::kBadFrame)); }

void MemoryBusPeer::SendError(uint32_t errorClass, std::vector<uint8_t> data) {
  BusEvent event = EventOf(BusEvent::Kind::kFrame);
  event.frame.error = true;
  event.frame.id = errorClass;
  // The minimum is taken before the cast: 256 bytes give 8, where casting first would give 0.
  event.frame.length = static_cast<uint8_t>(std::min<size_t>(data.size(), 8));
  std::copy_n(data.begin(), event.frame.length, event.frame.data);
  TakeErrorFacts(event);
  node_->Broadcast(event);
}

void MemoryBusPeer::SendController(std::optional<uint8_t> state,
                                   std::optional<std::pair<uint16_t, uint16_t>> rxTxErrors) {
  BusEvent event = EventOf(BusEvent::Kind::kController);
  event.hasState = state.has_value();
  // Without a state this is only a filler; hasState tells whether it counts.
  event.state = state.value_or(uint8_t{CAN_STATE_ERROR_ACTIVE});
  event.hasCounters = rxTxErrors.has_value();
  // Receive errors come first: {96, 0} sets rxErrors to 96 and txErrors to 0.
  if (rxTxErrors) std::tie(event.rxErrors, event.txErrors) = *rxTxErrors;
  node_->Broadcast(event);
}

void MemoryBusPeer::SendDown() {
  // Set before the event goes out, so a channel that wakes for it already finds Up() false and its
  // sends refused. SendUp keeps the same order.
  node_->hub().down = true;
  node_->Broadcast(EventOf(BusEvent::Kind::kLinkDown));
}

void MemoryBusPeer::SendUp() {
  node_->hub().down = false;
  node_->Broadcast(EventOf(BusEvent::Kind::kLinkUp));
}

void MemoryBusPeer::LoseFrames(uint32_t count) { node_->BroadcastLost(count); }

void MemoryBusPeer::RefuseSends(bool refuse) { node_->hub().refuse = refuse; }

void MemoryBusPeer::SetPacing(bool on) { node_->hub().pacing = on; }

// Stored inverted, so that a new hub's false means that peers acknowledge.
void MemoryBusPeer::Acknowledge(bool on) { node_->hub().peersDeaf = !on; }

void MemoryBusPeer::HideReceivers() { node_->hub().receiversUnknown = true; }

void MemoryBusPeer::ControllersOfTheirOwn() { node_->hub().ownControllers = true; }

void MemoryBusPeer::DriveTime(BusClock& clock) {
  Hub& hub = node_->hub();
  // OpenMemoryBus reads the clock and driven under this mutex, so a channel being opened sees both
  // changes or neither.
  std::lock_guard lock(hub.mutex);
  hub.clock = &clock;
  hub.driven = true;
}

void MemoryBusPeer::ShareTime(const std::string& name) {
  Hub& hub = node_->hub();
  std::lock_guard lock(hub.mutex);
  hub.sharedTime = name;
}

size_t MemoryBusPeer::Nodes() const {
  std::lock_guard lock(node_->hub().mutex);
  return node_->hub().nodes.size();
}

}  // namespace cansdk
