// The controller state on its own: the counter thresholds, whose word wins when the
// controller reports its own, and the counters kept where it reports none.
#include "cansdk/controller_state.h"

#include <gtest/gtest.h>

#include <optional>

namespace cansdk {
namespace {

TEST(ControllerState, CountersPutTheControllerInItsState) {
  struct Case {
    uint16_t rx, tx;
    uint32_t state;
  } cases[] = {
      {0, 0, CAN_STATE_ERROR_ACTIVE},       {95, 95, CAN_STATE_ERROR_ACTIVE},    {96, 0, CAN_STATE_ERROR_WARNING},
      {0, 96, CAN_STATE_ERROR_WARNING},     {127, 127, CAN_STATE_ERROR_WARNING}, {128, 0, CAN_STATE_ERROR_PASSIVE},
      {0, 128, CAN_STATE_ERROR_PASSIVE},    {0, 255, CAN_STATE_ERROR_PASSIVE},   {0, 256, CAN_STATE_BUS_OFF},
      {0xFFFF, 0, CAN_STATE_ERROR_PASSIVE},  // receive errors alone never take it off the bus
      {300, 300, CAN_STATE_BUS_OFF},
  };
  for (const Case& c : cases) EXPECT_EQ(StateOf(c.rx, c.tx), c.state) << "rx " << c.rx << " tx " << c.tx;
}

BusEvent Report(std::optional<uint8_t> state, std::optional<std::pair<uint16_t, uint16_t>> counters) {
  BusEvent event;
  event.kind = BusEvent::Kind::kController;
  if (state) {
    event.hasState = true;
    event.state = *state;
  }
  if (counters) {
    event.hasCounters = true;
    event.rxErrors = counters->first;
    event.txErrors = counters->second;
  }
  return event;
}

TEST(ControllerState, TheControllersWordWinsOverItsCountersAndItsCountersStand) {
  using Counters = std::pair<uint16_t, uint16_t>;
  struct Case {
    const char* name;
    uint32_t from;  // the state entered first, by the controller's word
    BusEvent report;
    uint32_t raised, state, counterWord;
  } cases[] = {
      {"counters alone decide", CAN_STATE_ERROR_ACTIVE, Report({}, Counters{96, 3}), CAN_STATUS_WARNING,
       CAN_STATE_ERROR_WARNING, 3 << 16 | 96},
      {"counters past bus-off", CAN_STATE_ERROR_PASSIVE, Report({}, Counters{0, 256}), CAN_STATUS_BUS_OFF,
       CAN_STATE_BUS_OFF, 256 << 16},
      {"counters back down", CAN_STATE_ERROR_PASSIVE, Report({}, Counters{5, 0}), 0, CAN_STATE_ERROR_ACTIVE, 5},
      {"its word over its counters", CAN_STATE_ERROR_ACTIVE, Report(CAN_STATE_ERROR_PASSIVE, Counters{0, 0}),
       CAN_STATUS_PASSIVE, CAN_STATE_ERROR_PASSIVE, 0},
      {"its word active with bus-off counters", CAN_STATE_ERROR_WARNING,
       Report(CAN_STATE_ERROR_ACTIVE, Counters{0, 300}), 0, CAN_STATE_ERROR_ACTIVE, 300 << 16},
      {"its word alone", CAN_STATE_ERROR_ACTIVE, Report(CAN_STATE_BUS_OFF, {}), CAN_STATUS_BUS_OFF, CAN_STATE_BUS_OFF,
       0},
      {"the state it is in already", CAN_STATE_ERROR_WARNING, Report(CAN_STATE_ERROR_WARNING, {}), 0,
       CAN_STATE_ERROR_WARNING, 0},
      {"no state a controller can report", CAN_STATE_ERROR_WARNING, Report(CAN_STATE_STOPPED, Counters{1, 2}), 0,
       CAN_STATE_ERROR_WARNING, 2 << 16 | 1},
      {"nothing said", CAN_STATE_ERROR_PASSIVE, Report({}, {}), 0, CAN_STATE_ERROR_PASSIVE, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ControllerState controller(true);
    controller.EnterState(c.from);
    EXPECT_EQ(controller.TakeController(c.report), c.raised);
    EXPECT_EQ(controller.state(), c.state);
    EXPECT_EQ(controller.CounterWord(), c.counterWord);
  }
}

TEST(ControllerState, ABusThatIsDownStaysStoppedWhateverItsControllerSays) {
  ControllerState controller(false);
  EXPECT_EQ(controller.state(), CAN_STATE_STOPPED);
  EXPECT_EQ(controller.TakeController(Report(CAN_STATE_BUS_OFF, std::pair<uint16_t, uint16_t>{0, 300})), 0u);
  EXPECT_EQ(controller.state(), CAN_STATE_STOPPED);
  EXPECT_EQ(controller.txErrors(), 300u);

  controller.LinkUp();
  EXPECT_EQ(controller.state(), CAN_STATE_ERROR_ACTIVE);
  EXPECT_EQ(controller.EnterState(CAN_STATE_ERROR_PASSIVE), CAN_STATUS_PASSIVE);
  controller.Started();  // up already: the state stands
  EXPECT_EQ(controller.state(), CAN_STATE_ERROR_PASSIVE);
  controller.LinkDown();
  EXPECT_EQ(controller.state(), CAN_STATE_STOPPED);
  controller.Started();
  EXPECT_EQ(controller.state(), CAN_STATE_ERROR_ACTIVE);
}

TEST(ControllerState, OwnCountersCountUntilTheControllerReportsItsOwn) {
  ControllerState controller(true);
  for (int i = 0; i < 3; ++i) controller.CountRxError();
  controller.CountTxError();
  EXPECT_EQ(controller.CounterWord(), 1u << 16 | 3u);
  EXPECT_EQ(controller.state(), CAN_STATE_ERROR_ACTIVE) << "own counts move no state";

  controller.SetCounters(7, 9);
  controller.CountRxError();
  controller.CountTxError();
  EXPECT_EQ(controller.CounterWord(), 9u << 16 | 7u);
}

TEST(ControllerState, OwnCountersStopAtSixteenBits) {
  ControllerState controller(true);
  for (int i = 0; i < 0x10005; ++i) {
    controller.CountRxError();
    controller.CountTxError();
  }
  EXPECT_EQ(controller.rxErrors(), 0xFFFFu);
  EXPECT_EQ(controller.CounterWord(), 0xFFFFFFFFu);
}

}  // namespace
}  // namespace cansdk
