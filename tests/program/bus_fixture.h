// A controller of the program on the in-process test bus, with the test as the other
// node: what the program sends, the peer receives, and the other way round.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "cansdk.h"
#include "event_probe.h"
#include "eventually.h"
#include "kernel.h"
#include "memory_bus.h"
#include "test_frames.h"

using test_support::MakeFrame;

class BusFixture : public ::testing::Test {
 protected:
  // Each test gets a bus of its own, so frames never leak between tests.
  std::string BusName() const {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return std::string("mem:") + info->test_suite_name() + "." + info->name();
  }

  void SetUp() override {
    setenv("CANSDK_CAN1", BusName().c_str(), 1);
    setenv("CANSDK_CAN2", (BusName() + ".2").c_str(), 1);
    peer_ = std::make_unique<cansdk::MemoryBusPeer>(BusName().substr(4));
  }

  void TearDown() override {
    if (channel_ != INVALID_HANDLE_VALUE) CloseHandle(channel_);
  }

  // Channels opened after it stand for a driver without one of its named events: the
  // name is gone, the channel keeps the event for itself.
  void Publish(bool messageEvent, bool statusEvent) {
    publishMessage_ = messageEvent;
    publishStatus_ = statusEvent;
  }

  HANDLE Open() {
    channel_ = CANOpenHandle(L"CAN1:");
    EXPECT_NE(channel_, INVALID_HANDLE_VALUE);
    if (!publishMessage_) kernel::EventProbe::Unname(CANSDK_MESSAGE_EVENT_NAME);
    if (!publishStatus_) kernel::EventProbe::Unname(CANSDK_STATUS_EVENT_NAME);
    return channel_;
  }

  // Until the driver holds `count` frames from the bus (its message event's datum).
  bool WaitForWaiting(DWORD count) {
    HANDLE received = OpenEventW(EVENT_ALL_ACCESS, FALSE, L"CanMessageReceived");
    if (received == nullptr) return false;
    const bool reached = test_support::Eventually([&] { return GetEventData(received) >= count; });
    CloseHandle(received);
    return reached;
  }

  // Every frame the program sent, until the bus stays quiet for quietMs.
  std::vector<cansdk::Frame> DrainPeer(int quietMs = 200) {
    std::vector<cansdk::Frame> frames;
    cansdk::Frame frame;
    while (peer_->Receive(frame, quietMs)) frames.push_back(frame);
    return frames;
  }

  std::unique_ptr<cansdk::MemoryBusPeer> peer_;
  HANDLE channel_ = INVALID_HANDLE_VALUE;
  bool publishMessage_ = true, publishStatus_ = true;
};
