// The two message wrappers against the real driver: what they put into the request
// block, and what reaches the record from the bus and the bus from the record.
#include <cstring>

#include "bus_fixture.h"
#include "can_driver.h"
#include "driver_calls.h"

namespace {

// Every test here starts with an open channel_ and works on receiveRequest and sendRequest, which
// keep their contents from one transfer to the next.
class MessageTransfer : public BusFixture {
 protected:
  void SetUp() override {
    // The base must run first: it points CAN1 at this test's own bus and creates the peer, and
    // Open() then connects to that bus. A failed assertion here keeps the test body from running.
    BusFixture::SetUp();
    ASSERT_TRUE(test_support::PrepareExchangeChains(Open()));
  }

  // Takes one frame that must already be waiting. The record is zeroed first, so after a failed
  // receive the caller compares zeros rather than stack garbage.
  CanMessage Receive() {
    CanMessage msg;
    std::memset(&msg, 0, sizeof(msg));
    EXPECT_NE(ReceiveCanMessage(channel_, &msg), 0);
    return msg;
  }
};

TEST_F(MessageTransfer, InvalidHandleTouchesNothing) {
  static TransferRequest receiveBefore, sendBefore;
  // Raw byte snapshots, so a write to any field of either request block shows in the memcmp below.
  std::memcpy(&receiveBefore, &receiveRequest, sizeof(receiveBefore));
  std::memcpy(&sendBefore, &sendRequest, sizeof(sendBefore));
  CanMessage msg;
  std::memset(&msg, 0xA5, sizeof(msg));
  CanMessage untouched = msg;

  EXPECT_EQ(ReceiveCanMessage(INVALID_HANDLE_VALUE, &msg), 0);
  EXPECT_EQ(SendCanMessage(INVALID_HANDLE_VALUE, &msg), 0);

  EXPECT_EQ(std::memcmp(&msg, &untouched, sizeof(msg)), 0);
  EXPECT_EQ(std::memcmp(&receiveBefore, &receiveRequest, sizeof(receiveBefore)), 0);
  EXPECT_EQ(std::memcmp(&sendBefore, &sendRequest, sizeof(sendBefore)), 0);
  EXPECT_TRUE(DrainPeer(50).empty());
}

TEST_F(MessageTransfer, NothingWaitingLeavesTheRecord) {
  CanMessage msg;
  std::memset(&msg, 0x5A, sizeof(msg));
  CanMessage untouched = msg;
  // An empty queue gives 0, and the 0x5A pattern would reveal even a write of zeros to the record.
  EXPECT_EQ(ReceiveCanMessage(channel_, &msg), 0);
  EXPECT_EQ(std::memcmp(&msg, &untouched, sizeof(msg)), 0);
}

TEST_F(MessageTransfer, ReceiveRequestLayout) {
  CanMessage msg;
  // The result does not matter: no frame is waiting, and only the request block left by the call
  // is examined.
  ReceiveCanMessage(channel_, &msg);
  EXPECT_EQ(receiveRequest.descriptorCount, 2u);
  const BufferDescriptor& d0 = receiveRequest.descriptors[0];
  const BufferDescriptor& d1 = receiveRequest.descriptors[1];
  EXPECT_EQ(d0.buffer, 1);
  EXPECT_EQ(d1.buffer, 5);
  for (const BufferDescriptor* d : {&d0, &d1}) {
    EXPECT_EQ(d->direction, 1);
    EXPECT_EQ(d->id, 1u);
    EXPECT_EQ(d->length, 8);
    EXPECT_EQ(d->fixedA, 0u);
    EXPECT_EQ(d->fixedB, 0u);
    EXPECT_EQ(d->fixedC, 1u);
    EXPECT_EQ(d->stamp, 0xFFFF);
  }
  // The descriptors differ in buffer and frame format: 0 takes standard frames, 1 extended ones.
  // The slot values in the next test follow from this.
  EXPECT_EQ(d0.extended, 0u);
  EXPECT_EQ(d1.extended, 1u);
  EXPECT_EQ(d0.resultAddress, d1.resultAddress);
}

// Descriptor 0 is cleared before every transfer, descriptor 1 is not: a short frame
// through 1 shows what the frame before it left behind.
TEST_F(MessageTransfer, ShortFramesShowClearedOrLeftoverBytes) {
  peer_->Send(MakeFrame(0x123, false, {1, 2, 3, 4, 5, 6, 7, 8}));
  peer_->Send(MakeFrame(0x124, false, {9, 9, 9}));
  peer_->Send(MakeFrame(0x1ABCDE0, true, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}));
  peer_->Send(MakeFrame(0x1ABCDE1, true, {0xAA, 0xBB}));
  // A receive on an empty queue returns 0, so all four frames must have reached the driver before
  // the first Receive().
  ASSERT_TRUE(WaitForWaiting(4));

  CanMessage first = Receive();
  EXPECT_EQ(first.id, 0x123u);
  EXPECT_EQ(first.slot, 0);
  EXPECT_EQ(first.extended, 0u);

  CanMessage shortStandard = Receive();
  EXPECT_EQ(shortStandard.id, 0x124u);
  EXPECT_EQ(shortStandard.length, 3);
  EXPECT_EQ(shortStandard.slot, 0);
  // Frame 0x123 filled all eight bytes of descriptor 0, yet bytes 3 to 7 are zero here.
  const uint8_t cleared[8] = {9, 9, 9, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(shortStandard.data, cleared, 8), 0);

  CanMessage longExtended = Receive();
  EXPECT_EQ(longExtended.id, 0x1ABCDE0u);
  EXPECT_EQ(longExtended.slot, 1);
  EXPECT_EQ(longExtended.extended, 1u);

  CanMessage shortExtended = Receive();
  EXPECT_EQ(shortExtended.slot, 1);
  EXPECT_EQ(shortExtended.length, 2);
  // Only two bytes are new; 0x33 to 0x88 come from frame 0x1ABCDE0, which went through the same
  // descriptor.
  const uint8_t leftover[8] = {0xAA, 0xBB, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
  EXPECT_EQ(std::memcmp(shortExtended.data, leftover, 8), 0);
  EXPECT_EQ(shortExtended.stamp >> 16, 0u);
}

TEST_F(MessageTransfer, SendCopiesAtMostEightBytesAndUsesBuffer9) {
  CanMessage msg;
  std::memset(&msg, 0, sizeof(msg));
  msg.id = 0x222;
  msg.extended = 1;
  // The slot has no say in sending: the checks below find the frame in descriptor 0.
  msg.slot = 3;
  msg.length = 12;
  for (int i = 0; i < 8; i++) msg.data[i] = static_cast<uint8_t>(0x10 + i);
  SendCanMessage(channel_, &msg);
  EXPECT_EQ(sendRequest.descriptorCount, 1u);
  // The length reaches the descriptor unclipped as 12, while the frame on the bus carries 8.
  EXPECT_EQ(sendRequest.descriptors[0].length, 12);
  EXPECT_EQ(sendRequest.descriptors[0].buffer, 9);
  EXPECT_EQ(sendRequest.descriptors[0].direction, 0);

  // length 0 copies nothing: the descriptor keeps the bytes of the send before
  msg.length = 0;
  msg.extended = 2;  // anything but 1 is a standard frame
  std::memset(msg.data, 0xEE, 8);
  SendCanMessage(channel_, &msg);
  // Still 0x10 from the first send, not the 0xEE now in the record.
  EXPECT_EQ(sendRequest.descriptors[0].data[0], 0x10);
  EXPECT_EQ(sendRequest.descriptors[0].extended, 0u);

  auto frames = DrainPeer();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_TRUE(frames[0].extended);
  EXPECT_EQ(frames[0].length, 8);
  // The last of the eight copied bytes: 0x10 + 7.
  EXPECT_EQ(frames[0].data[7], 0x17);
  EXPECT_FALSE(frames[1].extended);
  EXPECT_EQ(frames[1].id, 0x222u);
  EXPECT_EQ(frames[1].length, 0);
}

}  // namespace
