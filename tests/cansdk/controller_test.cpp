// The controller model through the real driver API and kernel, on the in-process bus:
// message buffer chains, the receive queue and its bound, the request block as the
// program fills and reads it, the named events and the counters.
#include <gtest/gtest.h>
#include <linux/can/error.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cansdk.h"
#include "cansdk/pacing/pacer.h"
#include "common/monotonic.h"
#include "driver_calls.h"
#include "emulator.h"
#include "event_probe.h"
#include "eventually.h"
#include "kernel.h"
#include "kernel/event_waiters.h"
#include "memory_bus.h"
#include "pacer_probe.h"
#include "test_frames.h"

namespace cansdk {
namespace {

using test_support::MakeFrame;

constexpr uint32_t kQueueFrames = 4096;

// A channel CAN1 on a bus of its own, a peer node on it, and the driver's events.
class Controller : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string bus = std::string("controller-") + testing::UnitTest::GetInstance()->current_test_info()->name();
    peer_ = std::make_unique<MemoryBusPeer>(bus);
    setenv("CANSDK_CAN1", ("mem:" + bus).c_str(), 1);
    unsetenv("CANSDK_PACING");
    Open();
  }
  void TearDown() override { Close(); }

  void Open() {
    channel_ = CANOpenHandle(L"CAN1:");
    ASSERT_NE(channel_, INVALID_HANDLE_VALUE);
    message_ = OpenEventW(EVENT_ALL_ACCESS, FALSE, CANSDK_MESSAGE_EVENT_NAME);
    status_ = OpenEventW(EVENT_ALL_ACCESS, FALSE, CANSDK_STATUS_EVENT_NAME);
    ASSERT_NE(message_, nullptr);
    ASSERT_NE(status_, nullptr);
  }
  void Close() {
    if (message_) CloseHandle(message_);
    if (status_) CloseHandle(status_);
    if (channel_ != INVALID_HANDLE_VALUE) CloseHandle(channel_);
    message_ = status_ = nullptr;
    channel_ = INVALID_HANDLE_VALUE;
  }
  // The channel again, with a board's controller, whose error frames and reports are
  // its own.
  void ReopenOnABoard() {
    Close();
    peer_->ControllersOfTheirOwn();
    Open();
  }

  ChannelStatus Status() {
    ChannelStatus s{};
    EXPECT_TRUE(CANGetStatus(channel_, &s));
    return s;
  }
  // Frames reach the controller on its own thread: wait until it has seen them all.
  void WaitSeen(uint32_t glob) {
    ASSERT_TRUE(test_support::Eventually([&] { return Status().glob >= glob; })) << "controller saw " << Status().glob;
  }
  void SendAndWait(const std::vector<Frame>& frames) {
    const uint32_t before = Status().glob;
    for (const Frame& f : frames) peer_->Send(f);
    WaitSeen(before + static_cast<uint32_t>(frames.size()));
  }

  void FillReceiveRequest() { test_support::FillReceiveRequest(request_, &result_); }
  DWORD ReceiveOne() {
    FillReceiveRequest();
    result_ = 0xDEAD;
    return CANTransfer(channel_, &request_);
  }
  const BufferDescriptor& Served() { return request_.descriptors[request_.served - 1]; }

  DWORD SendOne(uint32_t id, uint32_t extended, uint16_t length, std::vector<uint8_t> data) {
    TransferRequest& r = sendRequest_;
    r.descriptorCount = 1;
    BufferDescriptor& d = r.descriptors[0];
    d.buffer = 9;
    d.direction = 0;
    d.extended = extended;
    d.id = id;
    d.length = length;
    d.fixedC = 1;
    d.resultAddress = &result_;
    std::copy_n(data.begin(), std::min<size_t>(data.size(), 8), d.data);
    result_ = 0xDEAD;
    return CANTransfer(channel_, &r);
  }

  // The status word of the one status event raised, or 0 if none is pending.
  DWORD TakeStatusEvent(DWORD timeoutMs = 2000) {
    return WaitForSingleObject(status_, timeoutMs) == WAIT_OBJECT_0 ? GetEventData(status_) : 0;
  }

  std::unique_ptr<MemoryBusPeer> peer_;
  HANDLE channel_ = INVALID_HANDLE_VALUE;
  HANDLE message_ = nullptr;
  HANDLE status_ = nullptr;
  TransferRequest request_{};
  TransferRequest sendRequest_{};
  uint32_t result_ = 0;
};

TEST_F(Controller, EachFormatFillsItsOwnChainAndItsBuffersTakeTurns) {
  ASSERT_TRUE(test_support::PrepareExchangeChains(channel_));
  std::vector<Frame> frames;
  for (uint8_t i = 0; i < 5; ++i) {
    frames.push_back(MakeFrame(0x222, false, {i}));
    frames.push_back(MakeFrame(0x1234567, true, {static_cast<uint8_t>(0x80 + i)}));
  }
  SendAndWait(frames);

  const uint32_t standardBuffers[] = {1, 2, 3, 4, 1}, extendedBuffers[] = {5, 6, 7, 8, 5};
  for (uint8_t i = 0; i < 5; ++i) {
    ASSERT_EQ(ReceiveOne(), 1u);
    EXPECT_EQ(request_.served, 1);
    EXPECT_EQ(Served().id, 0x222u);
    EXPECT_EQ(Served().extended, 0u);
    EXPECT_EQ(Served().data[0], i);
    EXPECT_EQ(result_, standardBuffers[i]);

    ASSERT_EQ(ReceiveOne(), 1u);
    EXPECT_EQ(request_.served, 2);
    EXPECT_EQ(Served().id, 0x1234567u);
    EXPECT_EQ(Served().extended, 1u);
    EXPECT_EQ(Served().data[0], 0x80 + i);
    EXPECT_EQ(result_, extendedBuffers[i]);
  }
  EXPECT_EQ(ReceiveOne(), 0u);
  const ChannelStatus s = Status();
  EXPECT_EQ(s.rx, 10u);
  EXPECT_EQ(s.del, 10u);
  EXPECT_EQ(s.drop, 0u);
}

TEST_F(Controller, MonitorsMixedChainDeliversBothFormatsThroughBufferOne) {
  ASSERT_TRUE(test_support::PrepareMonitorChains(channel_));
  SendAndWait({MakeFrame(0x555, true, {0xFF}), MakeFrame(0x123, false, {0x01})});

  ASSERT_EQ(ReceiveOne(), 1u);
  EXPECT_EQ(request_.served, 1);
  EXPECT_EQ(Served().id, 0x555u);
  EXPECT_EQ(Served().extended, 1u);  // written over the 0 the request held
  EXPECT_EQ(result_, 2u);

  ASSERT_EQ(ReceiveOne(), 1u);
  EXPECT_EQ(request_.served, 1);
  EXPECT_EQ(Served().id, 0x123u);
  EXPECT_EQ(Served().extended, 0u);
  EXPECT_EQ(result_, 1u);
}

TEST_F(Controller, FrameWithoutPreparedBufferIsSeenButNotDelivered) {
  ASSERT_TRUE(CANPrepareMB(channel_, 1, 1, 0, 1, 0));  // standard only
  SendAndWait({MakeFrame(0x1000, true, {1}), MakeFrame(0x100, false, {2})});

  ChannelStatus s = Status();
  EXPECT_EQ(s.glob, 2u);
  EXPECT_EQ(s.rx, 1u);
  EXPECT_EQ(GetEventData(message_), 1u);
  ASSERT_EQ(ReceiveOne(), 1u);
  EXPECT_EQ(Served().id, 0x100u);
  EXPECT_EQ(ReceiveOne(), 0u);
  s = Status();
  EXPECT_EQ(s.drop, 0u);
  EXPECT_EQ(s.del, 1u);
}

TEST_F(Controller, FrameNoDescriptorCanTakeIsDroppedAndTheNextDelivered) {
  ASSERT_TRUE(test_support::PrepareExchangeChains(channel_));
  SendAndWait({MakeFrame(0x1000, true, {1}), MakeFrame(0x100, false, {2})});

  FillReceiveRequest();
  request_.descriptorCount = 1;  // buffer 1 only: nothing can take the extended frame
  ASSERT_EQ(CANTransfer(channel_, &request_), 1u);
  EXPECT_EQ(request_.served, 1);
  EXPECT_EQ(request_.descriptors[0].id, 0x100u);
  const ChannelStatus s = Status();
  EXPECT_EQ(s.drop, 1u);
  EXPECT_EQ(s.del, 1u);
}

TEST_F(Controller, MessageEventStaysSignalledWhileFramesWaitWithTheirCount) {
  ASSERT_TRUE(test_support::PrepareExchangeChains(channel_));
  EXPECT_EQ(WaitForSingleObject(message_, 0), WAIT_TIMEOUT);
  SendAndWait({MakeFrame(0x222, false, {1}), MakeFrame(0x222, false, {2}), MakeFrame(0x222, false, {3})});

  for (DWORD waiting = 3; waiting > 0; --waiting) {
    EXPECT_EQ(GetEventData(message_), waiting);
    // Manual reset: a satisfied wait does not clear it, only an empty queue does.
    EXPECT_EQ(WaitForSingleObject(message_, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(message_, 0), WAIT_OBJECT_0);
    ASSERT_EQ(ReceiveOne(), 1u);
  }
  EXPECT_EQ(GetEventData(message_), 0u);
  EXPECT_EQ(WaitForSingleObject(message_, 0), WAIT_TIMEOUT);
}

// A burst that comes while the program waits wakes it once: it then finds every frame
// waiting, and neither the driver's lock nor the event's holds it up. Counted in the
// waiting thread's own context switches, not timed.
TEST_F(Controller, ABurstWhileTheProgramWaitsCostsItAHandfulOfWakeUps) {
  constexpr int kBurst = 64;
  constexpr long kHandful = 4;
  // An emulator's own locks block the thread as well, however the driver hands frames on.
  if (test_support::UnderEmulator()) GTEST_SKIP() << "blocking counted under an emulator";
  ASSERT_TRUE(test_support::PrepareExchangeChains(channel_));
  std::atomic<long> switches{-1};
  std::thread program([&] {
    const HANDLE events[2] = {message_, status_};
    rusage before{}, after{};
    getrusage(RUSAGE_THREAD, &before);
    for (int received = 0; received < kBurst;) {
      if (WaitForMultipleObjects(2, events, FALSE, 5000) != WAIT_OBJECT_0) break;
      received += static_cast<int>(ReceiveOne());
    }
    getrusage(RUSAGE_THREAD, &after);
    switches = after.ru_nvcsw - before.ru_nvcsw;  // blocking; preemption is the machine's load
  });
  ASSERT_TRUE(test_support::Eventually([&] { return kernel::EventWaiters(message_)->load() == 1; }));
  std::vector<Frame> burst;
  for (int k = 0; k < kBurst; ++k) burst.push_back(MakeFrame(0x222, false, {static_cast<uint8_t>(k)}));
  peer_->SendTogether(burst);
  program.join();
  ASSERT_GE(switches.load(), 0);
  EXPECT_LE(switches.load(), kHandful) << "times the program's thread blocked for " << kBurst << " frames";
  EXPECT_EQ(Status().del, static_cast<uint32_t>(kBurst));
}

TEST_F(Controller, QueueHoldsFourThousandNinetySixAndOverrunIsRaisedOncePerEpisode) {
  ASSERT_TRUE(test_support::PrepareExchangeChains(channel_));
  std::vector<Frame> frames(kQueueFrames + 10, MakeFrame(0x222, false, {7}));
  SendAndWait(frames);

  ChannelStatus s = Status();
  EXPECT_EQ(s.rx, kQueueFrames);
  EXPECT_EQ(s.drop, 10u);
  EXPECT_EQ(GetEventData(message_), kQueueFrames);
  EXPECT_EQ(TakeStatusEvent(), CAN_STATUS_RX_OVERRUN);
  EXPECT_EQ(TakeStatusEvent(0), 0u) << "raised again within the same overrun";

  // One taken, one accepted again, then the next overflows: a new overrun.
  ASSERT_EQ(ReceiveOne(), 1u);
  SendAndWait({MakeFrame(0x222, false, {8}), MakeFrame(0x222, false, {9})});
  s = Status();
  EXPECT_EQ(s.rx, kQueueFrames + 1);
  EXPECT_EQ(s.drop, 11u);
  EXPECT_EQ(TakeStatusEvent(), CAN_STATUS_RX_OVERRUN);

  // Arrival order is kept: the frames delivered next are the oldest.
  uint32_t delivered = 1;
  while (ReceiveOne() == 1) ++delivered;
  EXPECT_EQ(delivered, kQueueFrames + 1);
  EXPECT_EQ(Served().data[0], 8);
}

TEST_F(Controller, DropCountRunsPastSixteenBits) {
  ASSERT_TRUE(test_support::PrepareExchangeChains(channel_));
  SendAndWait(std::vector<Frame>(kQueueFrames + 70000, MakeFrame(0x222, false, {7})));
  EXPECT_EQ(Status().drop, 70000u);
}

// The millisecond count of CLOCK_MONOTONIC, in the 16 bits of a stamp.
uint16_t StampClock() { return static_cast<uint16_t>(platform::MonotonicNs() / 1'000'000); }

TEST_F(Controller, DeliveryWritesOnlyTheFramesBytesAndStampsIt) {
  ASSERT_TRUE(test_support::PrepareExchangeChains(channel_));
  const uint16_t sent = StampClock();
  SendAndWait({MakeFrame(0x222, false, {0xA1, 0xA2, 0xA3})});
  FillReceiveRequest();
  std::memset(request_.descriptors[0].data, 0xEE, 8);
  ASSERT_EQ(CANTransfer(channel_, &request_), 1u);
  const uint16_t delivered = StampClock();

  const BufferDescriptor& d = request_.descriptors[0];
  EXPECT_EQ(d.length, 3);
  const uint8_t want[8] = {0xA1, 0xA2, 0xA3, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
  EXPECT_EQ(0, std::memcmp(d.data, want, 8));
  // A free-running millisecond timer, read when the frame arrived: between its send
  // and its delivery, modulo 2^16.
  EXPECT_LE(static_cast<uint16_t>(d.stamp - sent), static_cast<uint16_t>(delivered - sent))
      << "sent at " << sent << ", delivered at " << delivered;
  // The other descriptor is left alone.
  EXPECT_EQ(request_.descriptors[1].stamp, 0xFFFF);
  EXPECT_EQ(request_.descriptors[1].id, 1u);
}

TEST_F(Controller, NothingWaitingLeavesTheRequestAlone) {
  ASSERT_TRUE(test_support::PrepareExchangeChains(channel_));
  request_.served = 2;
  EXPECT_EQ(ReceiveOne(), 0u);
  EXPECT_EQ(request_.served, 2);
  EXPECT_EQ(result_, 0xDEADu);
  EXPECT_EQ(request_.descriptors[0].id, 1u);
}

TEST_F(Controller, SendPutsDescriptorZeroOnTheBus) {
  // clang-format off
  struct Case {
    uint32_t id;
    uint32_t extended;
    uint16_t length;
    bool wantExtended;
    uint8_t wantLength;
  } cases[] = {
      {0x222, 0, 1, false, 1},       {0x7FF, 0, 0, false, 0},
      {0x1FFFFFFF, 1, 8, true, 8},   {0x123, 2, 2, false, 2},  // only 1 means extended
      {0x555, 0, 12, false, 8},      // above 8: 8 bytes
  };
  // clang-format on
  const std::vector<uint8_t> data = {1, 2, 3, 4, 5, 6, 7, 8};
  for (const Case& c : cases) {
    ASSERT_EQ(SendOne(c.id, c.extended, c.length, data), 1u) << std::hex << c.id;
    EXPECT_EQ(result_, 9u);
    Frame got;
    ASSERT_TRUE(peer_->Receive(got, 2000));
    EXPECT_EQ(got.id, c.id);
    EXPECT_EQ(got.extended, c.wantExtended);
    ASSERT_EQ(got.length, c.wantLength);
    EXPECT_EQ(0, std::memcmp(got.data, data.data(), got.length));
  }
  Frame none;
  EXPECT_FALSE(peer_->Receive(none, 0));
}

TEST_F(Controller, InvalidIdentifierIsRefusedAndNotSent) {
  EXPECT_EQ(SendOne(0x800, 0, 1, {1}), 0u);
  EXPECT_EQ(SendOne(0x20000000, 1, 1, {1}), 0u);
  Frame none;
  EXPECT_FALSE(peer_->Receive(none, 50));
}

TEST_F(Controller, RefusedTransmissionCountsAndRaisesTxFailed) {
  peer_->RefuseSends(true);
  EXPECT_EQ(SendOne(0x222, 0, 1, {1}), 0u);
  EXPECT_EQ(TakeStatusEvent(), CAN_STATUS_TX_FAILED);
  EXPECT_EQ(Status().errCnt, 1u << 16);
  peer_->RefuseSends(false);
  EXPECT_EQ(SendOne(0x222, 0, 1, {1}), 1u);
}

TEST_F(Controller, BusEventsRaiseTheirStatusWordAndCount) {
  ASSERT_TRUE(test_support::PrepareExchangeChains(channel_));
  struct Case {
    const char* name;
    std::function<void(MemoryBusPeer&)> cause;
    DWORD word;
    uint32_t glob, drop, state;
  } cases[] = {
      {"error frame", [](MemoryBusPeer& p) { p.SendError(0x4); }, CAN_STATUS_ERROR_FRAME | (0x4u << 16), 1, 0,
       CAN_STATE_ERROR_ACTIVE},
      {"error class beyond 12 bits", [](MemoryBusPeer& p) { p.SendError(0x1FFF); },
       CAN_STATUS_ERROR_FRAME | (0xFFFu << 16), 1, 0, CAN_STATE_ERROR_ACTIVE},
      {"bad frame", [](MemoryBusPeer& p) { p.SendBad(); }, CAN_STATUS_BAD_FRAME, 1, 1, CAN_STATE_ERROR_ACTIVE},
      {"bus down", [](MemoryBusPeer& p) { p.SendDown(); }, CAN_STATUS_BUS_DOWN, 0, 0, CAN_STATE_STOPPED},
      {"bus up", [](MemoryBusPeer& p) { p.SendUp(); }, CAN_STATUS_BUS_UP, 0, 0, CAN_STATE_ERROR_ACTIVE},
  };
  for (const Case& c : cases) {
    const ChannelStatus before = Status();
    c.cause(*peer_);
    EXPECT_EQ(TakeStatusEvent(), c.word) << c.name;
    const ChannelStatus after = Status();
    EXPECT_EQ(after.glob - before.glob, c.glob) << c.name;
    EXPECT_EQ(after.drop - before.drop, c.drop) << c.name;
    EXPECT_EQ(after.lastControllerStatus, c.state) << c.name;
    EXPECT_EQ(after.rx, 0u) << c.name;
  }
  EXPECT_EQ(ReceiveOne(), 0u);  // none of them is a frame to deliver
}

// On a board the state comes from what its controller reports, in one place: an error
// frame's details, then counters and the controller's own word where a bus has them.
TEST_F(Controller, ErrorFrameDetailsSetTheControllerState) {
  // clang-format off
  struct Case {
    const char* name;
    uint32_t errorClass;
    std::vector<uint8_t> data;
    uint32_t stateBit;  // of the status word
    uint32_t state;
    uint32_t errCnt;
  } cases[] = {
      {"rx warning", CAN_ERR_CRTL, {0, CAN_ERR_CRTL_RX_WARNING}, CAN_STATUS_WARNING, CAN_STATE_ERROR_WARNING, 1},
      {"a bit error says nothing of the state", CAN_ERR_PROT, {0, 0, CAN_ERR_PROT_BIT}, 0, CAN_STATE_ERROR_WARNING, 2},
      {"tx passive", CAN_ERR_CRTL, {0, CAN_ERR_CRTL_TX_PASSIVE}, CAN_STATUS_PASSIVE, CAN_STATE_ERROR_PASSIVE, 3},
      {"passive wins over warning", CAN_ERR_CRTL, {0, CAN_ERR_CRTL_TX_WARNING | CAN_ERR_CRTL_RX_PASSIVE}, 0,
       CAN_STATE_ERROR_PASSIVE, 4},
      {"bus-off", CAN_ERR_BUSOFF, {}, CAN_STATUS_BUS_OFF, CAN_STATE_BUS_OFF, 5},
      {"restarted", CAN_ERR_RESTARTED, {}, 0, CAN_STATE_ERROR_ACTIVE, 6},
      {"an overrun is no state", CAN_ERR_CRTL, {0, CAN_ERR_CRTL_RX_OVERFLOW}, 0, CAN_STATE_ERROR_ACTIVE, 7},
#ifdef CAN_ERR_CNT
      // The controller's own counters replace the driver's count: tx in data[6], rx in 7.
      {"counters", CAN_ERR_CRTL | CAN_ERR_CNT, {0, 0, 0, 0, 0, 0, 130, 3}, CAN_STATUS_PASSIVE,
       CAN_STATE_ERROR_PASSIVE, (130u << 16) | 3},
#endif
  };
  // clang-format on
  ReopenOnABoard();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    peer_->SendError(c.errorClass, c.data);
    EXPECT_EQ(TakeStatusEvent(), CAN_STATUS_ERROR_FRAME | (c.errorClass << CAN_STATUS_ERROR_CLASS_SHIFT) | c.stateBit);
    EXPECT_EQ(Status().lastControllerStatus, c.state);
    EXPECT_EQ(Status().errCnt, c.errCnt);
  }
}

TEST_F(Controller, TheControllersOwnWordWinsAndItsCountersStand) {
  ReopenOnABoard();
  peer_->SendController(std::nullopt, std::pair<uint16_t, uint16_t>{100, 0});
  EXPECT_EQ(TakeStatusEvent(), CAN_STATUS_WARNING) << "state from the counters";
  EXPECT_EQ(Status().errCnt, 100u);
  peer_->SendController(CAN_STATE_ERROR_PASSIVE, std::pair<uint16_t, uint16_t>{100, 5});
  EXPECT_EQ(TakeStatusEvent(), CAN_STATUS_PASSIVE) << "the controller says passive";
  EXPECT_EQ(Status().lastControllerStatus, CAN_STATE_ERROR_PASSIVE);
  EXPECT_EQ(Status().errCnt, (5u << 16) | 100);
  // A bad frame and a failed send no longer count: the controller keeps the counters.
  peer_->SendBad();
  EXPECT_EQ(TakeStatusEvent(), CAN_STATUS_BAD_FRAME);
  peer_->RefuseSends(true);
  EXPECT_EQ(SendOne(0x222, 0, 1, {1}), 0u);
  EXPECT_EQ(TakeStatusEvent(), CAN_STATUS_TX_FAILED);
  EXPECT_EQ(Status().errCnt, (5u << 16) | 100);
  peer_->SendController(CAN_STATE_ERROR_PASSIVE, std::nullopt);
  EXPECT_EQ(TakeStatusEvent(200), 0u) << "no change, no event";
}

TEST_F(Controller, SendsFailWhileTheBusIsDown) {
  peer_->SendDown();
  EXPECT_EQ(TakeStatusEvent(), CAN_STATUS_BUS_DOWN);
  EXPECT_EQ(SendOne(0x222, 0, 1, {1}), 0u);
  EXPECT_EQ(TakeStatusEvent(), CAN_STATUS_TX_FAILED);
  peer_->SendUp();
  EXPECT_EQ(TakeStatusEvent(), CAN_STATUS_BUS_UP);
  EXPECT_EQ(SendOne(0x222, 0, 1, {1}), 1u);
}

TEST_F(Controller, FramesLostBelowCountInDropAndRaiseOverrun) {
  ASSERT_TRUE(test_support::PrepareExchangeChains(channel_));
  peer_->LoseFrames(7);
  SendAndWait({MakeFrame(0x222, false, {1})});
  EXPECT_EQ(Status().drop, 7u);
  EXPECT_EQ(TakeStatusEvent(), CAN_STATUS_RX_OVERRUN);
}

TEST_F(Controller, RefusesBadArguments) {
  EXPECT_FALSE(CANPrepareMB(channel_, 64, 1, 0, 1, 0));
  EXPECT_FALSE(CANPrepareMB(channel_, 0x400001, 1, 0, 1, 0));  // chain head 64
  EXPECT_FALSE(CANPrepareMB(channel_, 1, 1, 2, 1, 0));
  EXPECT_TRUE(CANPrepareMB(channel_, 63, 1, 0, 1, 0));
  EXPECT_TRUE(CANPrepareMB(channel_, 0, 1, 0, 1, 0));

  for (DWORD rate : {9999u, 1000001u}) {
    testing::internal::CaptureStderr();
    EXPECT_FALSE(CANSetClockRate(channel_, rate));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "CANSDK: CAN1: bit rate " + std::to_string(rate) + " out of range (10000..1000000)\n");
  }
  EXPECT_TRUE(CANSetClockRate(channel_, 10000));
  EXPECT_TRUE(CANSetClockRate(channel_, 1000000));
  EXPECT_TRUE(CANSetMode(channel_, 9, 0));

  EXPECT_EQ(CANTransfer(channel_, nullptr), 0u);
  FillReceiveRequest();
  for (uint32_t count : {0u, 65u}) {
    request_.descriptorCount = count;
    EXPECT_EQ(CANTransfer(channel_, &request_), 0u) << count;
  }
  FillReceiveRequest();
  request_.descriptors[0].direction = 2;
  EXPECT_EQ(CANTransfer(channel_, &request_), 0u);
  EXPECT_FALSE(CANGetStatus(channel_, nullptr));

  // Handles that are no channel: invalid, null, and an event.
  for (HANDLE h : {INVALID_HANDLE_VALUE, static_cast<HANDLE>(nullptr), message_}) {
    ChannelStatus s;
    FillReceiveRequest();
    EXPECT_EQ(CANTransfer(h, &request_), 0u);
    EXPECT_FALSE(CANGetStatus(h, &s));
    EXPECT_FALSE(CANPrepareMB(h, 1, 1, 0, 1, 0));
    EXPECT_FALSE(CANSetClockRate(h, 1000000));
    EXPECT_FALSE(CANSetMode(h, 9, 0));
  }
}

TEST_F(Controller, CloseLeavesTheBusAndTheEventsSayNothingWaits) {
  ASSERT_TRUE(test_support::PrepareExchangeChains(channel_));
  SendAndWait({MakeFrame(0x222, false, {1})});
  EXPECT_EQ(WaitForSingleObject(message_, 0), WAIT_OBJECT_0);
  EXPECT_EQ(peer_->Nodes(), 2u);

  ASSERT_TRUE(CloseHandle(channel_));
  const HANDLE closed = channel_;
  channel_ = INVALID_HANDLE_VALUE;
  EXPECT_EQ(peer_->Nodes(), 1u);  // receive thread joined, bus node gone
  EXPECT_EQ(WaitForSingleObject(message_, 0), WAIT_TIMEOUT);
  EXPECT_EQ(GetEventData(message_), 0u);
  FillReceiveRequest();
  EXPECT_EQ(CANTransfer(closed, &request_), 0u);
  EXPECT_FALSE(CloseHandle(closed));
}

// Whether sends are paced in software, by the setting and by whether the bus times
// frames itself, at 10 kbit/s: a paced send books its frame with the pacer, an
// unpaced one never does. Paced, 40 one-byte frames also take 188 ms at least.
TEST(ControllerPacing, PacesWhereTheSettingAndTheBusSay) {
  // clang-format off
  struct Case {
    const char* setting;  // nullptr: unset
    bool busTimesFrames;
    bool paced;
  } cases[] = {
      {nullptr, false, true}, {"on", false, true},      {"on", true, false},
      {"off", false, false},  {"always", true, true},   {"always", false, true},
  };
  // clang-format on
  constexpr int kFrames = 40;
  constexpr int64_t kFrameNs = 47 * 100'000;                               // 47 bits at 10 kbit/s
  constexpr double kPacedSeconds = (kFrames - 1) * 47 / 10000.0 - 0.0005;  // less the transmit queue
  const Frame frame = MakeFrame(0x222, false, {0});
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.setting ? c.setting : "unset") + (c.busTimesFrames ? ", bus times frames" : ""));
    MemoryBusPeer peer("pacing");
    peer.SetPacing(!c.busTimesFrames);
    setenv("CANSDK_CAN1", "mem:pacing", 1);
    c.setting ? setenv("CANSDK_PACING", c.setting, 1) : unsetenv("CANSDK_PACING");
    HANDLE channel = CANOpenHandle(L"CAN1:");
    unsetenv("CANSDK_PACING");
    ASSERT_NE(channel, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(CANSetClockRate(channel, 10000));
    TransferRequest r{};
    r.descriptorCount = 1;
    r.descriptors[0].id = frame.id;
    r.descriptors[0].length = frame.length;
    const int64_t startNs = platform::MonotonicNs();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kFrames; ++i) ASSERT_EQ(CANTransfer(channel, &r), 1u);
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Booked one after another from the first transfer on, or never.
    const int64_t freeAtNs = PacerProbe::FreeAtNs(channel);
    CloseHandle(channel);
    if (c.paced) {
      EXPECT_GE(freeAtNs - startNs, kFrames * kFrameNs);
    } else {
      EXPECT_LT(freeAtNs, startNs) << "an unpaced channel booked its frames";
    }
    if (c.paced) {
      EXPECT_GE(elapsed, kPacedSeconds);
    }
  }
}

// A controller found stopped (an interface still down) is not a change to report: it
// is stopped from the start, and the bus coming up is the change.
TEST(ControllerOpen, AControllerFoundStoppedSaysSoWithoutAnEvent) {
  MemoryBusPeer peer("found-stopped");
  peer.SendDown();
  setenv("CANSDK_CAN1", "mem:found-stopped", 1);
  HANDLE channel = CANOpenHandle(L"CAN1:");
  ASSERT_NE(channel, INVALID_HANDLE_VALUE);
  HANDLE status = OpenEventW(EVENT_ALL_ACCESS, FALSE, CANSDK_STATUS_EVENT_NAME);
  ChannelStatus s{};
  ASSERT_TRUE(CANGetStatus(channel, &s));
  EXPECT_EQ(s.lastControllerStatus, CAN_STATE_STOPPED);
  EXPECT_EQ(WaitForSingleObject(status, 200), WAIT_TIMEOUT);
  peer.SendUp();
  ASSERT_EQ(WaitForSingleObject(status, 2000), WAIT_OBJECT_0);
  EXPECT_EQ(GetEventData(status), CAN_STATUS_BUS_UP);
  ASSERT_TRUE(CANGetStatus(channel, &s));
  EXPECT_EQ(s.lastControllerStatus, CAN_STATE_ERROR_ACTIVE);
  CloseHandle(status);
  CloseHandle(channel);
}

// Both events go by their names while the channel is open. A name forgotten (as the
// program's tests stand for a driver without that event) costs the channel nothing: its
// frames still raise its event, which is found no more.
TEST(ControllerOpen, EventsHaveTheirNamesAndTheChannelKeepsAnEventWhoseNameIsGone) {
  MemoryBusPeer peer("published-events");
  setenv("CANSDK_CAN1", "mem:published-events", 1);
  HANDLE channel = CANOpenHandle(L"CAN1:");
  ASSERT_NE(channel, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(test_support::PrepareMonitorChains(channel));
  HANDLE message = OpenEventW(EVENT_ALL_ACCESS, FALSE, CANSDK_MESSAGE_EVENT_NAME);
  HANDLE status = OpenEventW(EVENT_ALL_ACCESS, FALSE, CANSDK_STATUS_EVENT_NAME);
  ASSERT_NE(message, nullptr);
  ASSERT_NE(status, nullptr);
  CloseHandle(status);

  kernel::EventProbe::Unname(CANSDK_MESSAGE_EVENT_NAME);
  EXPECT_EQ(OpenEventW(EVENT_ALL_ACCESS, FALSE, CANSDK_MESSAGE_EVENT_NAME), nullptr);
  status = OpenEventW(EVENT_ALL_ACCESS, FALSE, CANSDK_STATUS_EVENT_NAME);
  EXPECT_NE(status, nullptr) << "the other name went too";
  peer.Send(MakeFrame(0x123, false, {1}));
  EXPECT_EQ(WaitForSingleObject(message, 2000), WAIT_OBJECT_0);
  EXPECT_EQ(GetEventData(message), 1u);
  if (status) CloseHandle(status);
  CloseHandle(message);
  CloseHandle(channel);
}

}  // namespace
}  // namespace cansdk

namespace cansdk {
namespace {

// The program ends with the channel open and its receive thread busy: nothing the
// driver leaves behind may be torn down under that thread.
TEST(ControllerExit, ProcessEndsCleanlyWhileFramesArrive) {
  // Re-executing needs a program the machine runs natively; under an emulator the
  // child is forked, which holds because CTest gives each test a process of its own.
  GTEST_FLAG_SET(death_test_style, test_support::UnderEmulator() ? "fast" : "threadsafe");
  EXPECT_EXIT(
      {
        auto peer = std::make_unique<MemoryBusPeer>("exit-with-traffic");
        setenv("CANSDK_CAN1", "mem:exit-with-traffic", 1);
        HANDLE channel = CANOpenHandle(L"CAN1:");
        CANPrepareMB(channel, 1, 1, 0, 1, 0);
        std::thread([&peer] {
          for (uint8_t i = 0;; ++i) peer->Send(MakeFrame(0x222, false, {i}));
        }).detach();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::exit(0);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace cansdk
