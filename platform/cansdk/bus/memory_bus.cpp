// mem:NAME: nodes of one bus in one process, each with an unbounded FIFO of the
// events the others sent it.
#include "platform/cansdk/bus/memory_bus.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "platform/common/no_destructor.h"

namespace cansdk {

namespace {

struct Hub;

}  // namespace

// One endpoint of a hub, listed there from constructor to destructor. Its own mutex guards the
// queue, the loss total and the interrupt flag. A broadcast takes the hub's mutex first and then
// each receiver's, so code holding a node's mutex must not take the hub's, or the two could
// deadlock.
class MemoryBusNode {
 public:
  explicit MemoryBusNode(std::shared_ptr<Hub> hub);
  ~MemoryBusNode();
  MemoryBusNode(const MemoryBusNode&) = delete;
  MemoryBusNode& operator=(const MemoryBusNode&) = delete;

  void Post(const BusEvent& event);
  void AddLost(uint32_t count);
  // kNone after the time-out or an interrupt.
  BusEvent Wait(int timeoutMs);
  // The first as Wait, then whatever else is queued, up to capacity.
  size_t WaitMany(BusEvent* events, size_t capacity, int timeoutMs);
  void Interrupt();

  // To every node of the bus but this one.
  void Broadcast(const BusEvent& event);
  void BroadcastLost(uint32_t count);

  Hub& hub() { return *hub_; }

 private:
  std::shared_ptr<Hub> hub_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<BusEvent> events_;
  uint32_t lostTotal_ = 0;
  // Latched: an interrupt that comes while nobody waits ends the next Wait at once, and several
  // before that Wait count as one.
  bool interrupted_ = false;
};

namespace {

// The node pointers are not owned; they stay valid because a node takes itself out under the same
// mutex. The flags are atomic since Send and NeedsPacing read them without it.
struct Hub {
  std::mutex mutex;
  std::vector<MemoryBusNode*> nodes;
  std::atomic<bool> down{false};
  std::atomic<bool> refuse{false};
  std::atomic<bool> pacing{false};
};

struct Registry {
  std::mutex mutex;
  // Weak, so the nodes alone keep a hub alive. When the last one goes, the next join of that name
  // gets a new hub with its flags cleared.
  std::map<std::string, std::weak_ptr<Hub>> hubs;
};

Registry& registry() {
  static platform::NoDestructor<Registry> instance;
  return *instance;
}

std::shared_ptr<Hub> JoinHub(const std::string& name) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  std::erase_if(r.hubs, [](const auto& entry) { return entry.second.expired(); });
  // A new name gets an empty entry here, so lock() gives null for it. The registry stays locked
  // until the new hub is stored, so two threads joining one name share one hub.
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
  explicit MemoryBus(std::shared_ptr<MemoryBusNode> node) : node_(std::move(node)) {}

  bool Send(const Frame& frame) override {
    Hub& hub = node_->hub();
    // A refused frame reaches no queue. MemoryBusPeer::Send goes straight to Broadcast and so
    // skips this test.
    if (hub.down || hub.refuse) return false;
    BusEvent event;
    event.kind = BusEvent::Kind::kFrame;
    event.frame = frame;
    node_->Broadcast(event);
    return true;
  }
  BusEvent Receive(int timeoutMs) override { return node_->Wait(timeoutMs); }
  size_t ReceiveMany(BusEvent* events, size_t capacity, int timeoutMs) override {
    return node_->WaitMany(events, capacity, timeoutMs);
  }
  bool NeedsPacing() const override { return node_->hub().pacing; }
  void Interrupt() override { node_->Interrupt(); }

 private:
  std::shared_ptr<MemoryBusNode> node_;
};

BusEvent EventOf(BusEvent::Kind kind) {
  BusEvent event;
  event.kind = kind;
  return event;
}

}  // namespace

MemoryBusNode::MemoryBusNode(std::shared_ptr<Hub> hub) : hub_(std::move(hub)) {
  // The parameter is already moved from, so the lock goes through the member.
  std::lock_guard lock(hub_->mutex);
  hub_->nodes.push_back(this);
}

MemoryBusNode::~MemoryBusNode() {
  // Waits out a broadcast in progress, which may be posting to this node. hub_ is released only
  // after this body, so the mutex outlives its guard.
  std::lock_guard lock(hub_->mutex);
  std::erase(hub_->nodes, this);
}

void MemoryBusNode::Post(const BusEvent& event) {
  {
    std::lock_guard lock(mutex_);
    events_.push_back(event);
  }
  arrived_.notify_one();
}

void MemoryBusNode::AddLost(uint32_t count) {
  std::lock_guard lock(mutex_);
  // Wakes nobody: the new total goes out with the next event, or with the empty one of a time-out.
  lostTotal_ += count;
}

BusEvent MemoryBusNode::Wait(int timeoutMs) {
  std::unique_lock lock(mutex_);
  // A negative time-out counts as 0, which polls: an event already queued is still returned.
  arrived_.wait_for(lock, std::chrono::milliseconds(std::max(timeoutMs, 0)),
                    [this] { return interrupted_ || !events_.empty(); });
  BusEvent event;
  // An interrupt goes before queued events, which stay in place for the next call.
  if (interrupted_) {
    interrupted_ = false;
  } else if (!events_.empty()) {
    event = events_.front();
    events_.pop_front();
  }
  // Stamped on the way out, on a kNone event too, so a frame queued before a loss still carries
  // the newest total.
  event.lostTotal = lostTotal_;
  return event;
}

size_t MemoryBusNode::WaitMany(BusEvent* events, size_t capacity, int timeoutMs) {
  // Written without a look at capacity, which must be at least 1. A time-out also returns 1, with
  // a kNone event that carries the loss total.
  events[0] = Wait(timeoutMs);
  if (events[0].kind == BusEvent::Kind::kNone) return 1;
  std::lock_guard lock(mutex_);
  size_t n = 1;
  for (; n < capacity && !events_.empty(); ++n) {
    events[n] = events_.front();
    events_.pop_front();
    events[n].lostTotal = lostTotal_;
  }
  return n;
}

void MemoryBusNode::Interrupt() {
  {
    std::lock_guard lock(mutex_);
    interrupted_ = true;
  }
  arrived_.notify_all();
}

void MemoryBusNode::Broadcast(const BusEvent& event) {
  // Held across the whole loop, so two broadcasts at once arrive in the same order at every node
  // that gets both.
  std::lock_guard lock(hub_->mutex);
  for (MemoryBusNode* node : hub_->nodes) {
    if (node != this) node->Post(event);
  }
}

void MemoryBusNode::BroadcastLost(uint32_t count) {
  std::lock_guard lock(hub_->mutex);
  for (MemoryBusNode* node : hub_->nodes) {
    if (node != this) node->AddLost(count);
  }
}

std::unique_ptr<Bus> OpenMemoryBus(const std::string& name, std::string& error) {
  if (name.empty()) {
    error = "a memory bus needs a name (mem:NAME)";
    return nullptr;
  }
  return std::make_unique<MemoryBus>(std::make_shared<MemoryBusNode>(JoinHub(name)));
}

MemoryBusPeer::MemoryBusPeer(const std::string& name)
    : node_(std::make_shared<MemoryBusNode>(JoinHub(name))) {}

MemoryBusPeer::~MemoryBusPeer() = default;

void MemoryBusPeer::Send(const Frame& frame) {
  BusEvent event = EventOf(BusEvent::Kind::kFrame);
  event.frame = frame;
  node_->Broadcast(event);
}

bool MemoryBusPeer::Receive(Frame& out, int timeoutMs) {
  using Clock = std::chrono::steady_clock;
  // The deadline is fixed once, so events that are no frames do not extend the wait: with 50 ms
  // given and a kDown after 20, the next Wait gets about 30.
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    BusEvent event = node_->Wait(static_cast<int>(std::max<int64_t>(left.count(), 0)));
    if (event.kind == BusEvent::Kind::kFrame) {
      out = event.frame;
      return true;
    }
    // Only channels send here, and they send only frames: anything else is a time-out.
    if (Clock::now() >= deadline) return false;
  }
}

void MemoryBusPeer::SendBad() { node_->Broadcast(EventOf(BusEvent::Kind::kBadFrame)); }

void MemoryBusPeer::SendError(uint32_t errorClass) {
  BusEvent event = EventOf(BusEvent::Kind::kFrame);
  event.frame.error = true;
  event.frame.id = errorClass;
  node_->Broadcast(event);
}

void MemoryBusPeer::SendDown() {
  // Set before the event goes out, so a channel that has received kDown already finds its sends
  // refused. SendUp keeps the same order, so one that answers kUp can send.
  node_->hub().down = true;
  node_->Broadcast(EventOf(BusEvent::Kind::kDown));
}

void MemoryBusPeer::SendUp() {
  node_->hub().down = false;
  node_->Broadcast(EventOf(BusEvent::Kind::kUp));
}

void MemoryBusPeer::LoseFrames(uint32_t count) { node_->BroadcastLost(count); }

// Posts no event, unlike SendDown: channels notice only by Send returning false.
void MemoryBusPeer::RefuseSends(bool refuse) { node_->hub().refuse = refuse; }

void MemoryBusPeer::SetPacing(bool on) { node_->hub().pacing = on; }

// Counts this peer's own node too.
size_t MemoryBusPeer::Nodes() const {
  std::lock_guard lock(node_->hub().mutex);
  return node_->hub().nodes.size();
}

}  // namespace cansdk
