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
#include "cansdk/bus/error_frames.h"
#include "cansdk/sent_frames.h"
#include "driver_calls.h"
#include "eventually.h"
#include "kernel.h"
#include "memory_bus.h"
#include "test_frames.h"

namespace cansdk {
namespace {

TEST(FaultSetting, EachItemIsTakenOrTheWholeSettingRefused) {
  std::string why;
  const std::optional<FaultSettings> all = ParseFaults("tx:0.001,rx:1,seed:42,bus-off:500,ack,restart-ms:0", why);
  ASSERT_TRUE(all) << why;
  EXPECT_EQ(all->txErrorRate, 0.001);
  EXPECT_EQ(all->rxErrorRate, 1.0);
  EXPECT_EQ(all->seed, 42u);
  EXPECT_EQ(all->busOffAfter, 500u);
  EXPECT_FALSE(all->busOffNow);
  EXPECT_TRUE(all->ackOnBus);
  EXPECT_EQ(all->restartMs, 0u);

  const std::optional<FaultSettings> now = ParseFaults("bus-off:now", why);
  ASSERT_TRUE(now);
  EXPECT_TRUE(now->busOffNow);
  EXPECT_EQ(now->restartMs, 100u) << "the default restart";
  EXPECT_EQ(now->seed, 1u) << "a run is reproducible unless a seed is given";

  const std::optional<FaultSettings> scheduled =
      ParseFaults("tx:1,id:0x111/0x7F0,after:10,frames:3,errors:2,kind:form,restart-ms:3600000", why);
  ASSERT_TRUE(scheduled) << why;
  EXPECT_EQ(scheduled->idValue, 0x111u);
  EXPECT_EQ(scheduled->idMask, 0x7F0u);
  EXPECT_EQ(scheduled->after, 10u);
  EXPECT_EQ(scheduled->frames, 3u);
  EXPECT_EQ(scheduled->errors, 2u);
  EXPECT_EQ(scheduled->kind, ErrorKind::kForm);
  EXPECT_EQ(scheduled->restartMs, 3'600'000u);
  const std::optional<FaultSettings> one = ParseFaults("rx:.5,id:0x1ABCDE0", why);
  ASSERT_TRUE(one) << why;
  EXPECT_EQ(one->rxErrorRate, 0.5);
  EXPECT_EQ(one->idMask, 0x1FFFFFFFu) << "an identifier alone: that identifier";

  struct Bad {
    const char* setting;
    const char* why;  // a part of the refusal
  };
  const Bad bad[] = {
      {"", "is none of"},
      {"tx", "is none of"},
      {"tx:", "is none of"},
      {"tx:1.5", "is none of"},
      {"tx:-0.1", "is none of"},
      {"tx:nan", "is none of"},
      {"tx:0.1x", "is none of"},
      {"tx:0x1p-4", "is none of"},
      {"tx:1e-2", "is none of"},
      {"tx:0..1", "is none of"},
      {"tx: 0.5", "is none of"},
      {"tx:0.5 ", "is none of"},
      {" tx:0.5", "is none of"},
      {"rx:abc", "is none of"},
      {"seed:-1", "is none of"},
      {"seed:1e3", "is none of"},
      {"seed:0x10", "is none of"},
      {"bus-off:", "is none of"},
      {"bus-off:soon", "is none of"},
      {"ack:1", "is none of"},
      {"restart-ms:3600001", "is none of"},
      {"tx:0.1,", "is none of"},
      {",tx:0.1", "is none of"},
      {"tx:0.1,,ack", "is none of"},
      {"TX:0.1", "is none of"},
      {"burst:3", "is none of"},
      {"seed:99999999999999999999", "is none of"},
      {"tx:0.1,id:111", "is none of"},
      {"tx:0.1,id:0x20000000", "is none of"},
      {"tx:0.1,id:0x111/", "is none of"},
      {"tx:0.1,kind:parity", "is none of"},
      {"tx:0.9,tx:0", "\"tx\" is given twice: \"tx:0.9\" and \"tx:0\""},
      {"bus-off:now,bus-off:5", "\"bus-off\" is given twice"},
      {"ack,ack", "\"ack\" is given twice"},
      {"id:0x111", "strikes no frame without tx:P or rx:P"},
      {"after:5,bus-off:3", "strikes no frame without tx:P or rx:P"},
      {"rx:0.1,errors:2", "needs tx:P"},
      {"tx:0.1,kind:crc", "is no error a transmitter meets"},
      {"rx:0.1,kind:ack", "is no error a receiver meets"},
  };
  for (const Bad& b : bad) {
    why.clear();
    EXPECT_FALSE(ParseFaults(b.setting, why)) << b.setting;
    EXPECT_NE(why.find(b.why), std::string::npos) << b.setting << ": " << why;
  }
  // A long item is shown in part.
  const std::string huge = "tx:" + std::string(100'000, '0') + "x";
  EXPECT_FALSE(ParseFaults(huge, why));
  EXPECT_EQ(why.substr(0, 85), "\"" + huge.substr(0, 80) + "...\"");
  EXPECT_NE(why.find("(100004 characters)"), std::string::npos) << why.substr(0, 200);
  EXPECT_LT(why.size(), 400u);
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
  // 'e' a bus error frame (its transmit counter, data[6], in `counters`).
  std::string Heard(std::vector<uint8_t>* sequence = nullptr, std::vector<uint8_t>* counters = nullptr) {
    std::string kinds;
    for (Frame f; peer_->Receive(f, 0);) {
      if (!f.error) {
        kinds += 'd';
        if (sequence) sequence->push_back(f.data[0]);
        continue;
      }
      kinds += 'e';
      EXPECT_EQ(f.id, static_cast<uint32_t>(CAN_ERR_PROT | CAN_ERR_BUSERROR | CAN_ERR_CNT));
      // As the node that sent the frame reports it, or one that received it.
      EXPECT_TRUE(f.data[2] == (CAN_ERR_PROT_BIT | CAN_ERR_PROT_TX) || f.data[2] == CAN_ERR_PROT_STUFF) << +f.data[2];
      EXPECT_NE(f.data[3], 0) << "a place in the frame";
      if (counters) counters->push_back(f.data[6]);
    }
    return kinds;
  }
  // The status words raised and not yet taken, each by a wait of its own, in order.
  std::vector<DWORD> Words() {
    std::vector<DWORD> words;
    while (WaitForSingleObject(status_, 0) == WAIT_OBJECT_0) words.push_back(GetEventData(status_));
    return words;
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

// A status word of a bus error of class `errorClass` besides, and the state bits.
DWORD Word(uint32_t errorClass, uint32_t bits = 0) {
  return CAN_STATUS_ERROR_FRAME |
         ((CAN_ERR_PROT | CAN_ERR_BUSERROR | CAN_ERR_CNT | errorClass) << CAN_STATUS_ERROR_CLASS_SHIFT) | bits;
}

TEST_F(Faults, ANodeDrivenToBusOffLosesItsFrameSendsNothingAndComesBackAfterItsRestart) {
  Open("bus-off:3,restart-ms:50");
  for (uint8_t n = 1; n <= 3; ++n) ASSERT_EQ(Send(n), 1u);
  ASSERT_EQ(Send(4), 1u) << "taken, as a board's queue takes it, and lost at bus-off";
  std::vector<uint8_t> counters;
  EXPECT_EQ(Heard(nullptr, &counters), "ddd" + std::string(32, 'e'));
  ASSERT_EQ(counters.size(), 32u);
  for (size_t i = 0; i < counters.size(); ++i) {
    EXPECT_EQ(counters[i], std::min<size_t>(8 * (i + 1), 255)) << "each report with its transmit counter";
  }
  // Each change of state in its own word, in order; the bus errors between them share one.
  EXPECT_EQ(Words(), (std::vector<DWORD>{Word(0), Word(CAN_ERR_CRTL, CAN_STATUS_WARNING), Word(0),
                                         Word(CAN_ERR_CRTL, CAN_STATUS_PASSIVE), Word(0),
                                         Word(CAN_ERR_BUSOFF, CAN_STATUS_BUS_OFF)}));
  EXPECT_EQ(Status().lastControllerStatus, CAN_STATE_BUS_OFF);
  EXPECT_EQ(Status().errCnt, 256u << 16);

  // A frame heard while off the bus is not received.
  peer_->Send(test_support::MakeFrame(0x100, false, {1}));
  ASSERT_EQ(Send(5), 1u) << "waits for the restart, then goes";
  std::vector<uint8_t> sequence;
  EXPECT_EQ(Heard(&sequence), "d");
  EXPECT_EQ(sequence, std::vector<uint8_t>{5});
  EXPECT_EQ(Status().lastControllerStatus, CAN_STATE_ERROR_ACTIVE);
  EXPECT_EQ(Status().errCnt, 0u);
  EXPECT_EQ(Status().glob, 0u);
  EXPECT_EQ(Words(), std::vector<DWORD>{CAN_STATUS_ERROR_FRAME | (CAN_ERR_RESTARTED << CAN_STATUS_ERROR_CLASS_SHIFT)});
  for (uint8_t n = 6; n < 40; ++n) ASSERT_EQ(Send(n), 1u);
  EXPECT_EQ(Heard(), std::string(34, 'd')) << "once only";
}

TEST_F(Faults, ANodeOffTheBusWithoutRestartFailsItsSendsAsAFullQueueDoes) {
  Open("bus-off:now,restart-ms:0");
  EXPECT_EQ(Send(1), 0u);
  EXPECT_EQ(Words(), (std::vector<DWORD>{
                         CAN_STATUS_ERROR_FRAME | (CAN_ERR_BUSOFF << CAN_STATUS_ERROR_CLASS_SHIFT) | CAN_STATUS_BUS_OFF,
                         CAN_STATUS_TX_FAILED}));
  EXPECT_EQ(Status().errCnt, 256u << 16) << "a refused send is no error of the bus";
  EXPECT_EQ(Heard(), "");
}

TEST_F(Faults, ANodeNobodyAcknowledgesGoesErrorPassiveAndKeepsItsFramesUntilANodeReceives) {
  Open("ack");
  peer_->Acknowledge(false);
  for (uint8_t n = 1; n <= 3; ++n) ASSERT_EQ(Send(n), 1u) << "kept in the controller's queue";
  const DWORD ack = CAN_STATUS_ERROR_FRAME | ((CAN_ERR_ACK | CAN_ERR_CNT) << CAN_STATUS_ERROR_CLASS_SHIFT);
  const DWORD changed = CAN_ERR_CRTL << CAN_STATUS_ERROR_CLASS_SHIFT;
  EXPECT_EQ(Words(),
            (std::vector<DWORD>{ack, ack | changed | CAN_STATUS_WARNING, ack, ack | changed | CAN_STATUS_PASSIVE}));
  EXPECT_EQ(Status().lastControllerStatus, CAN_STATE_ERROR_PASSIVE);
  EXPECT_EQ(Status().errCnt, 128u << 16) << "no acknowledgement raises no error-passive counter";
  EXPECT_EQ(Heard(), "");

  peer_->Acknowledge(true);
  std::vector<uint8_t> sequence;
  ASSERT_TRUE(test_support::Eventually([&] {
    Heard(&sequence);
    return sequence.size() >= 3;
  }));
  EXPECT_EQ(sequence, (std::vector<uint8_t>{1, 2, 3})) << "in their order, without another send";
  EXPECT_EQ(Status().errCnt, 125u << 16);
  EXPECT_EQ(Status().lastControllerStatus, CAN_STATE_ERROR_WARNING);
}

TEST_F(Faults, AFullQueueOfUnacknowledgedFramesFailsTheNextSendAndGivesThemUp) {
  Open("ack");
  peer_->Acknowledge(false);
  for (uint8_t n = 1; n <= 11; ++n) ASSERT_EQ(Send(n), 1u);
  EXPECT_EQ(Send(12), 0u) << "after the wait a full queue gets";
  EXPECT_EQ(Words().back(), CAN_STATUS_TX_FAILED);
  peer_->Acknowledge(true);
  ASSERT_EQ(Send(13), 1u);
  std::vector<uint8_t> sequence;
  Heard(&sequence);
  EXPECT_EQ(sequence, std::vector<uint8_t>{13}) << "frames kept longer than a send waits are given up";
}

// An error-active receiver's flag destroys the frame for every node: its report goes on
// the bus with the frame's end, and the frame, standing for its repetition, is still
// delivered. Error-passive, its flag destroys nothing: the frame is lost to it alone.
TEST_F(Faults, AnActiveReceiversErrorsGoOnTheBusAndAPassiveOnesStayItsOwn) {
  Open("rx:1");
  constexpr int kFrames = 130;
  for (int n = 0; n < kFrames; ++n) peer_->Send(test_support::MakeFrame(0x222, false, {1}), 1'000'000 + n);
  ASSERT_TRUE(test_support::Eventually([&] { return Status().glob >= kFrames; }));
  EXPECT_EQ(Status().rx, 128u) << "the two received while error-passive are lost to it";
  EXPECT_EQ(Status().errCnt, 130u);
  EXPECT_EQ(Status().lastControllerStatus, CAN_STATE_ERROR_PASSIVE);
  std::string heard;
  ASSERT_TRUE(test_support::Eventually([&] {
    heard += Heard();
    return heard.size() >= 128;
  }));
  EXPECT_EQ(heard, std::string(128, 'e')) << "one report for each error while error-active";
}

// A frame this node sent that another node's error flag destroyed: by its end, the
// error frame is the node's own transmit error, and the frame's repetition takes its
// time with the next frame; any other error frame is an error seen.
TEST_F(Faults, AnotherNodesErrorFlagOnAFrameOfOursCountsAsATransmitError) {
  Open("tx:0");
  ASSERT_EQ(Send(1), 1u);
  int64_t end = 0;
  Frame sent;
  ASSERT_TRUE(peer_->Receive(sent, 2000, &end));
  ASSERT_GT(end, 0);
  const Frame flag = BusErrorFrame(CAN_ERR_PROT_STUFF, CAN_ERR_PROT_LOC_DATA, 0, 1);
  peer_->Send(flag, end + SentFrames::kSameEndNs / 2);
  ASSERT_TRUE(test_support::Eventually([&] { return Status().glob >= 1; }));
  EXPECT_EQ(Status().errCnt, 8u << 16) << "its own frame destroyed: +8";
  peer_->Send(flag, end + 10 * SentFrames::kSameEndNs);
  ASSERT_TRUE(test_support::Eventually([&] { return Status().glob >= 2; }));
  EXPECT_EQ(Status().errCnt, 8u << 16 | 1u) << "another's: +1 received";
  EXPECT_EQ(Words(), (std::vector<DWORD>(2, Word(0))));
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
       "bus-off:now, bus-off:N, ack, restart-ms:N, id:0xID or id:0xID/0xMASK, after:N, frames:N, errors:N, "
       "kind:bit|stuff|form|crc|ack\n"},
  };
  MemoryBusPeer peer("faults-own-controllers");
  peer.ControllersOfTheirOwn();
  for (const auto& c : cases) {
    setenv("CANSDK_CAN1", c.bus, 1);
    setenv("CANSDK_FAULTS", c.faults, 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(CANOpenHandle(L"CAN1:"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
  }
  unsetenv("CANSDK_FAULTS");
  setenv("CANSDK_CAN1", "mem:faults-own-controllers", 1);
  const HANDLE plain = CANOpenHandle(L"CAN1:");
  EXPECT_NE(plain, INVALID_HANDLE_VALUE) << "no faults asked for: opens as before";
  CloseHandle(plain);
}

}  // namespace
}  // namespace cansdk
