// Faults a node is asked to meet, through the real driver API on the in-process bus: the
// setting's items, transmissions destroyed and sent again, bus-off and the restart, a
// node that nobody acknowledges, and errors on reception.
#include "cansdk/faults.h"

#include <gtest/gtest.h>
#include <linux/can/error.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "cansdk.h"
#include "driver_calls.h"
#include "eventually.h"
#include "kernel.h"
#include "memory_bus.h"
#include "test_frames.h"

namespace cansdk {
namespace {

// Items are separated by commas and may come together in one setting. A refusal returns no value
// and fills `why`, so no part of a bad setting takes effect.
TEST(FaultSetting, EachItemIsTakenOrTheWholeSettingRefused) {
  std::string why;
  // The closing restart-ms:0 matters: zero has to arrive as a given value and not be mistaken for
  // an absent item, which would read 100.
  const std::optional<FaultSettings> all = ParseFaults("tx:0.001,rx:1,seed:42,bus-off:500,ack,restart-ms:0", why);
  ASSERT_TRUE(all) << why;
  EXPECT_EQ(all->txErrorRate, 0.001);
  EXPECT_EQ(all->rxErrorRate, 1.0);
  EXPECT_EQ(all->seed, 42u);
  EXPECT_EQ(all->busOffAfter, 500u);
  EXPECT_FALSE(all->busOffNow);
  EXPECT_TRUE(all->ackOnBus);
  EXPECT_EQ(all->restartMs, 0u);

  // With a single item given, the other fields show their defaults.
  const std::optional<FaultSettings> now = ParseFaults("bus-off:now", why);
  ASSERT_TRUE(now);
  EXPECT_TRUE(now->busOffNow);
  EXPECT_EQ(now->restartMs, 100u) << "the default restart";
  EXPECT_EQ(now->seed, 1u) << "a run is reproducible unless a seed is given";

  // Each entry breaks the syntax in its own way: an empty setting or item, a missing value, a rate
  // outside 0 to 1, text after a number, a value where ack takes none, capitals, an unknown name.
  // nan is listed because it compares false with both bounds, and the last seed is larger than 64
  // bits can hold.
  for (const char* bad : {"",
                          "tx",
                          "tx:",
                          "tx:1.5",
                          "tx:-0.1",
                          "tx:nan",
                          "tx:0.1x",
                          "rx:abc",
                          "seed:-1",
                          "seed:1e3",
                          "bus-off:",
                          "bus-off:soon",
                          "ack:1",
                          "restart-ms:3600001",
                          "tx:0.1,",
                          ",tx:0.1",
                          "tx:0.1,,ack",
                          "TX:0.1",
                          "burst:3",
                          "seed:99999999999999999999"}) {
    // Cleared each time, so a message left by the entry before cannot satisfy the search below.
    why.clear();
    EXPECT_FALSE(ParseFaults(bad, why)) << bad;
    EXPECT_NE(why.find("is none of"), std::string::npos) << bad << ": " << why;
  }
}

// CAN1 on a bus of its own with the faults given, and a peer node that records.
class Faults : public ::testing::Test {
 protected:
  void Open(const char* faults) {
    // The bus is named after the running test, so frames of one test cannot reach the peer of
    // another.
    const std::string bus = std::string("faults-") + testing::UnitTest::GetInstance()->current_test_info()->name();
    peer_ = std::make_unique<MemoryBusPeer>(bus);
    setenv("CANSDK_CAN1", ("mem:" + bus).c_str(), 1);
    setenv("CANSDK_FAULTS", faults, 1);
    // Removed so that a value inherited from the caller's environment does not alter the run.
    unsetenv("CANSDK_PACING");
    channel_ = CANOpenHandle(L"CAN1:");
    // Cleared before the first assertion can return, so the faults do not leak into a later open
    // in this process even if this one failed.
    unsetenv("CANSDK_FAULTS");
    ASSERT_NE(channel_, INVALID_HANDLE_VALUE);
    status_ = OpenEventW(EVENT_ALL_ACCESS, FALSE, CANSDK_STATUS_EVENT_NAME);
    ASSERT_NE(status_, nullptr);
    ASSERT_TRUE(test_support::PrepareExchangeChains(channel_));
  }
  // The guards let this run after an Open that stopped half way, and after a test that closed the
  // handles itself and reset them.
  void TearDown() override {
    if (status_) CloseHandle(status_);
    if (channel_ != INVALID_HANDLE_VALUE) CloseHandle(channel_);
  }

  // Sends one frame whose only data byte is its sequence number, so the peer can tell which frames
  // arrived and in what order. Returns the count of frames taken: 1, or 0 when the send is
  // refused.
  DWORD Send(uint8_t sequence) {
    TransferRequest r{};
    r.descriptorCount = 1;
    BufferDescriptor& d = r.descriptors[0];
    d.buffer = 9;
    d.id = 0x222;
    d.length = 1;
    d.fixedC = 1;
    d.data[0] = sequence;
    return CANTransfer(channel_, &r);
  }
  ChannelStatus Status() {
    ChannelStatus s{};
    EXPECT_TRUE(CANGetStatus(channel_, &s));
    return s;
  }
  // What the peer received so far: 'd' a data frame (its sequence byte in `sequence`),
  // 'e' a bus error frame.
  std::string Heard(std::vector<uint8_t>* sequence = nullptr) {
    std::string kinds;
    // Receiving consumes the frames, so each call tells only what came since the call before; the
    // tests use this to look at one phase at a time.
    for (Frame f; peer_->Receive(f, 0);) {
      if (!f.error) {
        kinds += 'd';
        if (sequence) sequence->push_back(f.data[0]);
        continue;
      }
      kinds += 'e';
      // An error frame carries its class bits in the id, the kind of protocol error in data[2] and
      // its location in data[3].
      EXPECT_EQ(f.id, static_cast<uint32_t>(CAN_ERR_PROT | CAN_ERR_BUSERROR));
      EXPECT_EQ(f.data[2], CAN_ERR_PROT_BIT);
      EXPECT_NE(f.data[3], 0) << "a place in the frame";
    }
    return kinds;
  }

  std::unique_ptr<MemoryBusPeer> peer_;
  HANDLE channel_ = INVALID_HANDLE_VALUE;
  HANDLE status_ = nullptr;
};

// Replays the rules on what the bus carried: +8 an error frame, -1 a frame sent well.
uint32_t TransmitCounterOf(const std::string& heard) {
  // The counter stops at zero, so good frames earn no credit: "edd" gives 8, 7, 6, while "dde"
  // gives 0, 0, 8.
  uint32_t counter = 0;
  for (char kind : heard) counter = kind == 'e' ? counter + 8 : (counter > 0 ? counter - 1 : 0);
  return counter;
}

TEST_F(Faults, DestroyedFramesAreSentAgainAndTheCounterFollowsWhatTheBusCarried) {
  Open("tx:0.08,seed:7");
  std::vector<uint8_t> sequence;
  std::string heard;
  for (int n = 0; n < 400; ++n) {
    ASSERT_EQ(Send(static_cast<uint8_t>(n)), 1u);
    heard += Heard(&sequence);
  }
  ASSERT_EQ(sequence.size(), 400u) << "every frame once, however often destroyed";
  // The sequence byte wraps, so frame 256 carries 0 again; the cast on both sides keeps the
  // comparison true.
  for (int n = 0; n < 400; ++n) ASSERT_EQ(sequence[n], static_cast<uint8_t>(n));
  // `heard` has one letter for each frame and 400 of them are data, so the rest are errors. At a
  // rate of 0.08, with repeats exposed to it too, about 400 * 0.08 / 0.92 = 35 are expected, well
  // inside the bounds.
  const size_t errors = heard.size() - 400;
  EXPECT_GT(errors, 10u);
  EXPECT_LT(errors, 60u);
  // errCnt holds the transmit counter from bit 16 up and the receive counter below it, which stays
  // zero here.
  EXPECT_EQ(Status().errCnt, TransmitCounterOf(heard) << 16);

  // The same seed throws the same errors.
  CloseHandle(channel_);
  // Reset before opening again, so TearDown does not close an old handle twice if the second Open
  // fails.
  channel_ = INVALID_HANDLE_VALUE;
  CloseHandle(status_);
  status_ = nullptr;
  Open("tx:0.08,seed:7");
  std::string again;
  for (int n = 0; n < 400; ++n) {
    ASSERT_EQ(Send(static_cast<uint8_t>(n)), 1u);
    again += Heard();
  }
  // The strings keep the order, so this proves that the errors struck the same attempts, not
  // merely that there were as many.
  EXPECT_EQ(again, heard);
}

TEST_F(Faults, ANodeDrivenToBusOffLosesItsFrameSendsNothingAndComesBackAfterItsRestart) {
  Open("bus-off:3,restart-ms:50");
  for (uint8_t n = 1; n <= 3; ++n) ASSERT_EQ(Send(n), 1u);
  ASSERT_EQ(Send(4), 1u) << "taken, as a board's queue takes it, and lost at bus-off";
  // Three good frames leave the counter at 0. The fourth is destroyed on every attempt, adding 8
  // each time, and 32 * 8 = 256 is where a node goes bus-off.
  EXPECT_EQ(Heard(), "ddd" + std::string(32, 'e'));
  EXPECT_EQ(GetEventData(status_),
            CAN_STATUS_ERROR_FRAME | (CAN_ERR_BUSOFF << CAN_STATUS_ERROR_CLASS_SHIFT) | CAN_STATUS_BUS_OFF);
  EXPECT_EQ(Status().lastControllerStatus, CAN_STATE_BUS_OFF);
  EXPECT_EQ(Status().errCnt, 256u << 16);

  // A frame heard while off the bus is not received.
  peer_->Send(test_support::MakeFrame(0x100, false, {1}));
  // The peer's frame must go out before this send, which returns only once the node is back on the
  // bus. The zero in glob below shows that the frame was not counted.
  ASSERT_EQ(Send(5), 1u) << "waits for the restart, then goes";
  std::vector<uint8_t> sequence;
  EXPECT_EQ(Heard(&sequence), "d");
  EXPECT_EQ(sequence, std::vector<uint8_t>{5});
  EXPECT_EQ(Status().lastControllerStatus, CAN_STATE_ERROR_ACTIVE);
  EXPECT_EQ(Status().errCnt, 0u);
  EXPECT_EQ(Status().glob, 0u);
  // 34 more frames, far beyond the three that set off the first bus-off, show that the fault does
  // not strike again after the restart.
  for (uint8_t n = 6; n < 40; ++n) ASSERT_EQ(Send(n), 1u);
  EXPECT_EQ(Heard(), std::string(34, 'd')) << "once only";
}

TEST_F(Faults, ANodeOffTheBusWithoutRestartFailsItsSendsAsAFullQueueDoes) {
  Open("bus-off:now,restart-ms:0");
  // The node is off the bus from the open on, so the event data is there before anything is sent.
  EXPECT_EQ(GetEventData(status_),
            CAN_STATUS_ERROR_FRAME | (CAN_ERR_BUSOFF << CAN_STATUS_ERROR_CLASS_SHIFT) | CAN_STATUS_BUS_OFF);
  EXPECT_EQ(Send(1), 0u);
  EXPECT_EQ(GetEventData(status_), CAN_STATUS_TX_FAILED);
  EXPECT_EQ(Status().errCnt, 256u << 16) << "a refused send is no error of the bus";
  EXPECT_EQ(Heard(), "");
}

TEST_F(Faults, ANodeNobodyAcknowledgesGoesErrorPassiveAndKeepsItsFramesUntilANodeReceives) {
  Open("ack");
  // Set before the first send, or the frames would be acknowledged and leave at once.
  peer_->Acknowledge(false);
  for (uint8_t n = 1; n <= 3; ++n) ASSERT_EQ(Send(n), 1u) << "kept in the controller's queue";
  EXPECT_EQ(GetEventData(status_), CAN_STATUS_ERROR_FRAME |
                                       ((CAN_ERR_ACK | CAN_ERR_CRTL) << CAN_STATUS_ERROR_CLASS_SHIFT) |
                                       CAN_STATUS_WARNING | CAN_STATUS_PASSIVE);
  EXPECT_EQ(Status().lastControllerStatus, CAN_STATE_ERROR_PASSIVE);
  // Each unacknowledged attempt adds 8 until 128, reached after 16; from there on the counter
  // stands still, so the node never gets to bus-off this way.
  EXPECT_EQ(Status().errCnt, 128u << 16) << "no acknowledgement raises no error-passive counter";
  EXPECT_EQ(Heard(), "");

  peer_->Acknowledge(true);
  std::vector<uint8_t> sequence;
  // Polled because the kept frames leave on their own, not within a call of this test. Heard
  // appends to `sequence`, so frames caught in separate rounds add up.
  ASSERT_TRUE(test_support::Eventually([&] {
    Heard(&sequence);
    return sequence.size() >= 3;
  }));
  EXPECT_EQ(sequence, (std::vector<uint8_t>{1, 2, 3})) << "in their order, without another send";
  // Three good frames take 128 down to 125: below the passive limit of 128, still above the
  // warning limit of 96.
  EXPECT_EQ(Status().errCnt, 125u << 16);
  EXPECT_EQ(Status().lastControllerStatus, CAN_STATE_ERROR_WARNING);
}

TEST_F(Faults, AFullQueueOfUnacknowledgedFramesFailsTheNextSendAndGivesThemUp) {
  Open("ack");
  peer_->Acknowledge(false);
  // Eleven frames are taken with none leaving; the twelfth finds no place.
  for (uint8_t n = 1; n <= 11; ++n) ASSERT_EQ(Send(n), 1u);
  EXPECT_EQ(Send(12), 0u) << "after the wait a full queue gets";
  EXPECT_EQ(GetEventData(status_), CAN_STATUS_TX_FAILED);
  peer_->Acknowledge(true);
  ASSERT_EQ(Send(13), 1u);
  std::vector<uint8_t> sequence;
  Heard(&sequence);
  EXPECT_EQ(sequence, std::vector<uint8_t>{13}) << "frames kept longer than a send waits are given up";
}

TEST_F(Faults, ErrorsOnReceptionCountByTheRulesAndEveryFrameIsStillDelivered) {
  Open("rx:1");
  // 130 frames with one error each take the receive counter just past 128, where the node turns
  // error-passive.
  std::vector<Frame> frames(130, test_support::MakeFrame(0x222, false, {1}));
  for (const Frame& f : frames) peer_->Send(f);
  // Waits for the last frame to be counted, since the peer's sends do not wait for the channel to
  // take them.
  ASSERT_TRUE(test_support::Eventually([&] { return Status().glob >= 130; }));
  EXPECT_EQ(Status().rx, 130u);
  EXPECT_EQ(Status().errCnt, 130u);
  EXPECT_EQ(Status().lastControllerStatus, CAN_STATE_ERROR_PASSIVE);
  EXPECT_EQ(Heard(), "") << "a receiver's error sends nothing of its own here";
}

TEST(FaultSetting, ABadValueOrABusThatDoesNotModelThemIsRefusedWithOneLine) {
  const struct {
    const char* bus;
    const char* faults;
    const char* line;
  } cases[] = {
      {"mem:faults-own-controllers", "tx:0.1",
       "CANSDK: CAN1: bad setting CANSDK_FAULTS=tx:0.1: the controller of mem:faults-own-controllers meets its bus's "
       "own faults (only the virtual bus makes them)\n"},
      {"mem:faults-refused", "tx:2",
       "CANSDK: CAN1: bad setting CANSDK_FAULTS=tx:2: \"tx:2\" is none of tx:P, rx:P (P from 0 to 1), seed:N, "
       "bus-off:now, bus-off:N, ack, restart-ms:N\n"},
  };
  // The peer has to be on the bus before the open, which then finds controllers that do not model
  // faults. The second case needs no peer, as its value is refused for its text.
  MemoryBusPeer peer("faults-own-controllers");
  peer.ControllersOfTheirOwn();
  for (const auto& c : cases) {
    setenv("CANSDK_CAN1", c.bus, 1);
    setenv("CANSDK_FAULTS", c.faults, 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(CANOpenHandle(L"CAN1:"), INVALID_HANDLE_VALUE);
    // The whole captured text is compared, so any further line on stderr fails the test too.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
  }
  unsetenv("CANSDK_FAULTS");
  // The same bus opens without the setting, so it was the faults that were refused and not the
  // bus.
  setenv("CANSDK_CAN1", "mem:faults-own-controllers", 1);
  const HANDLE plain = CANOpenHandle(L"CAN1:");
  EXPECT_NE(plain, INVALID_HANDLE_VALUE) << "no faults asked for: opens as before";
  CloseHandle(plain);
}

}  // namespace
}  // namespace cansdk
