// The controller state on its own: the counter thresholds, whose word wins when the
// controller reports its own, the counters kept where it reports none, the rules
// frame by frame, and that another node's report moves a controller in software not at all.
#include "cansdk/controller_state.h"

#include <gtest/gtest.h>
#include <linux/can/error.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace cansdk {
namespace {

// Both counters are tried on each side of the limits at 96 and 128, and the transmit counter at
// 255 and 256. The larger counter decides, not the sum: 95 and 95 stay error-active though they
// add up to 190, and 127 and 127 are still a warning.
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
  for (const Case& c : cases) EXPECT_EQ(StateOfCounters(c.rx, c.tx), c.state) << "rx " << c.rx << " tx " << c.tx;
}

// An empty optional leaves its `has` flag unset, so a report that says nothing of the counters
// differs from one that gives them as 0 and 0. The pair is receive first, transmit second, the
// reverse of their places in the counter word.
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

// Counters decide the state only when the report names none; they are stored in either case. A
// state that can't be reported still keeps the counters from deciding: with CAN_STATE_STOPPED and
// counters 1 and 2 the controller stays at warning, though 1 and 2 alone would make it
// error-active.
TEST(ControllerState, TheControllersWordWinsOverItsCountersAndItsCountersStand) {
  using Counters = std::pair<uint16_t, uint16_t>;
  struct Case {
    const char* name;
    uint32_t from;  // the state entered first, by the controller's word
    BusEvent report;
    // `raised` is what Reported returns: the bit of a worse state just entered, and 0 for no
    // change or a return to error-active. `counterWord` has the transmit count in its upper 16
    // bits and the receive count in its lower, so counters 96 and 3 read 3 << 16 | 96.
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
    ControllerState controller(true, ControllerState::Model::kReports);
    // This report carries no counters, so the counter word is still 0 when the report under test
    // arrives. That is why the rows without counters expect 0.
    controller.Reported(Report(c.from, {}));
    EXPECT_EQ(controller.Reported(c.report), c.raised);
    EXPECT_EQ(controller.state(), c.state);
    EXPECT_EQ(controller.CounterWord(), c.counterWord);
  }
}

// The state stays stopped and nothing is raised while the link is down, yet the counters of the
// report are taken: the 300 shows in the upper half of the word.
TEST(ControllerState, ABusThatIsDownStaysStoppedWhateverItsControllerSays) {
  ControllerState controller(false, ControllerState::Model::kReports);
  EXPECT_EQ(controller.state(), CAN_STATE_STOPPED);
  EXPECT_EQ(controller.Reported(Report(CAN_STATE_BUS_OFF, std::pair<uint16_t, uint16_t>{0, 300})), 0u);
  EXPECT_EQ(controller.state(), CAN_STATE_STOPPED);
  EXPECT_EQ(controller.CounterWord(), 300u << 16);

  // Coming up starts from error-active even with a transmit count of 300 still stored; in this
  // model the stored counters are not consulted again here. Under kRules they are, as the row with
  // `U` further down shows.
  controller.LinkUp();
  EXPECT_EQ(controller.state(), CAN_STATE_ERROR_ACTIVE);
  EXPECT_EQ(controller.Reported(Report(CAN_STATE_ERROR_PASSIVE, {})), CAN_STATUS_PASSIVE);
  controller.Started();  // up already: the state stands
  EXPECT_EQ(controller.state(), CAN_STATE_ERROR_PASSIVE);
  controller.LinkDown();
  EXPECT_EQ(controller.state(), CAN_STATE_STOPPED);
  // After LinkDown, Started brings the controller up just as LinkUp does, and the error-passive
  // state from before the stop is not restored.
  controller.Started();
  EXPECT_EQ(controller.state(), CAN_STATE_ERROR_ACTIVE);
}

// ErrorSeen adds one to the receive count and SendFailed one to the transmit count, hence 1 and 3
// in the word.
TEST(ControllerState, OwnCountersCountUntilTheControllerReportsItsOwn) {
  ControllerState controller(true, ControllerState::Model::kReports);
  for (int i = 0; i < 3; ++i) controller.ErrorSeen();
  controller.SendFailed();
  EXPECT_EQ(controller.CounterWord(), 1u << 16 | 3u);
  EXPECT_EQ(controller.state(), CAN_STATE_ERROR_ACTIVE) << "own counts move no state";

  // The reported 7 and 9 replace the controller's own 3 and 1 instead of adding to them. From then
  // on ErrorSeen and SendFailed leave the counters alone; otherwise the word would end as 10 and
  // 8.
  controller.Reported(Report({}, std::pair<uint16_t, uint16_t>{7, 9}));
  controller.ErrorSeen();
  controller.SendFailed();
  EXPECT_EQ(controller.CounterWord(), 9u << 16 | 7u);
}

// 0x10005 rounds are 65541, six more than 16 bits can hold. Each counter must stay at 0xFFFF; one
// that wrapped would end at 5. Counts this high still leave the state error-active, since kCounts
// draws no state from them.
TEST(ControllerState, OwnCountersStopAtSixteenBits) {
  ControllerState controller(true, ControllerState::Model::kCounts);
  for (int i = 0; i < 0x10005; ++i) {
    controller.ErrorSeen();
    controller.SendFailed();
  }
  EXPECT_EQ(controller.CounterWord(), 0xFFFFFFFFu);
  EXPECT_EQ(controller.state(), CAN_STATE_ERROR_ACTIVE);
}

// On a wire a controller's state and counters are its own: what another node says of
// itself (its error frame's classes, its counters) is an error flag to a controller in
// software, which counts it as one error seen and takes nothing else of it.
TEST(ControllerState, AnotherNodesReportMovesAControllerInSoftwareNotAtAll) {
  using Counters = std::pair<uint16_t, uint16_t>;
  const BusEvent reports[] = {Report(CAN_STATE_BUS_OFF, {}), Report(CAN_STATE_ERROR_PASSIVE, Counters{16, 32}),
                              Report({}, Counters{0, 300}), Report(CAN_STATE_ERROR_ACTIVE, {})};
  for (const auto model : {ControllerState::Model::kCounts, ControllerState::Model::kRules}) {
    SCOPED_TRACE(model == ControllerState::Model::kRules ? "by the rules" : "counting");
    ControllerState controller(true, model);
    for (const BusEvent& report : reports) {
      // The two calls belong together for each report: Reported must change nothing, and ErrorSeen
      // then books the single receive error. Four reports give 4 in the lower half and 0 in the
      // upper.
      EXPECT_EQ(controller.Reported(report), 0u);
      EXPECT_EQ(controller.ErrorSeen(), 0u);
    }
    EXPECT_EQ(controller.state(), CAN_STATE_ERROR_ACTIVE);
    EXPECT_EQ(controller.CounterWord(), 4u) << "one error seen for each, and no counter taken";
    // And the rules, where they are followed, still move it by what it meets.
    if (model == ControllerState::Model::kRules) {
      // Twelve errors at 8 each make 96, exactly the warning limit. Had the transmit count of 32
      // been taken from the second report, the sum would be 128 and the state error-passive.
      for (int i = 0; i < 12; ++i) controller.TransmitError(false);
      EXPECT_EQ(controller.state(), CAN_STATE_ERROR_WARNING);
    }
  }
}

// One letter per frame: T a transmission destroyed, A one nobody acknowledged, D one
// another node's error flag destroyed, t one sent well, R a reception in error, E an
// error seen (another node's flag), r one received well, O bus-off, S the restart, U
// the link down and up again; "12T" repeats a letter. Returns each status word raised,
// with the frame it came at.
std::vector<std::pair<int, uint32_t>> Feed(ControllerState& controller, const std::string& frames) {
  std::vector<std::pair<int, uint32_t>> raised;
  int frame = 0;
  // Reading a number moves `i` on to its letter, and the loop's own step then passes the letter. A
  // string that ends in digits reaches the terminating null, which the default case reports as a
  // failure.
  for (size_t i = 0; i < frames.size(); ++i) {
    // Zero means that no number was given, and the letter then runs once.
    int times = 0;
    while (frames[i] >= '0' && frames[i] <= '9') times = times * 10 + (frames[i++] - '0');
    for (int n = 0; n < std::max(times, 1); ++n) {
      // Cleared for each frame, so `U`, whose calls yield no word here, records nothing.
      uint32_t word = 0;
      switch (frames[i]) {
        case 'T':
          word = controller.TransmitError(false);
          break;
        case 'A':
          word = controller.TransmitError(true);
          break;
        case 'D':
          word = controller.OwnFrameDestroyed();
          break;
        case 'E':
          word = controller.ErrorSeen();
          break;
        case 'U':
          controller.LinkDown();
          controller.LinkUp();
          break;
        case 't':
          word = controller.TransmittedWell();
          break;
        case 'R':
          word = controller.ReceiveError();
          break;
        case 'r':
          word = controller.ReceivedWell();
          break;
        case 'O':
          word = controller.GoBusOff();
          break;
        case 'S':
          word = controller.Restart();
          break;
        default:
          ADD_FAILURE() << "no such frame " << frames[i];
      }
      // Counted before it is recorded, so frames are numbered from 1. Every letter takes a number,
      // `O`, `S` and `U` too: in "10R3TOS" bus-off comes at 14 and the restart at 15.
      ++frame;
      if (word) raised.emplace_back(frame, word);
    }
  }
  return raised;
}

// Under the rules a change of state is raised as an error frame with its class, not as the bare
// state bit that Reported gives. A return to error-active has no state bit, but its word is still
// not 0, so Feed records it.
uint32_t Entered(uint32_t errorClass, uint32_t stateBit) {
  return CAN_STATUS_ERROR_FRAME | (errorClass << CAN_STATUS_ERROR_CLASS_SHIFT) | stateBit;
}

// Worked through for "16T1t32t": 12 errors reach 96, 16 reach 128, one good frame brings 127 and
// so warning at frame 17, and 32 more bring 95 and error-active at frame 49.
TEST(ControllerState, TheRulesMoveTheCountersAndTheStateFrameByFrame) {
  const uint32_t warning = Entered(CAN_ERR_CRTL, CAN_STATUS_WARNING);
  const uint32_t passive = Entered(CAN_ERR_CRTL, CAN_STATUS_PASSIVE);
  const uint32_t active = Entered(CAN_ERR_CRTL, 0);
  const uint32_t busOff = Entered(CAN_ERR_BUSOFF, CAN_STATUS_BUS_OFF);
  const uint32_t restarted = Entered(CAN_ERR_RESTARTED, 0);
  struct Case {
    const char* name;
    const char* frames;
    std::vector<std::pair<int, uint32_t>> raised;
    // Transmit comes first here, unlike the receive-first order of Report and of the threshold
    // table; swapped values would still compile.
    uint32_t state, tx, rx;
  } cases[] = {
      {"+8 a transmit error: warning at 96, passive at 128, bus-off past 255",
       "40T",
       {{12, warning}, {16, passive}, {32, busOff}},
       CAN_STATE_BUS_OFF,
       256,
       0},
      {"no counting while off the bus",
       "32T8t8R",
       {{12, warning}, {16, passive}, {32, busOff}},
       CAN_STATE_BUS_OFF,
       256,
       0},
      {"-1 a frame sent well, never below 0", "T9t", {}, CAN_STATE_ERROR_ACTIVE, 0, 0},
      {"an error every ninth frame holds the counter", "T8tT8tT8t", {}, CAN_STATE_ERROR_ACTIVE, 0, 0},
      {"down again through warning to active",
       "16T1t32t",
       {{12, warning}, {16, passive}, {17, warning}, {49, active}},
       CAN_STATE_ERROR_ACTIVE,
       95,
       0},
      {"no acknowledgement: up to error-passive and no further",
       "40A",
       {{12, warning}, {16, passive}},
       CAN_STATE_ERROR_PASSIVE,
       128,
       0},
      {"an error-passive sender's other errors still count",
       "16A16T",
       {{12, warning}, {16, passive}, {32, busOff}},
       CAN_STATE_BUS_OFF,
       256,
       0},
      {"+1 a reception in error: warning at 96, passive at 128, never bus-off",
       "300R",
       {{96, warning}, {128, passive}},
       CAN_STATE_ERROR_PASSIVE,
       0,
       300},
      {"a good frame takes a passive receiver back below 128 at once",
       "300R1r",
       {{96, warning}, {128, passive}, {301, warning}},
       CAN_STATE_ERROR_WARNING,
       0,
       127},
      {"-1 a frame received well", "5R3r", {}, CAN_STATE_ERROR_ACTIVE, 0, 2},
      {"bus-off now, then the restart clears both counters",
       "10R3TOS",
       {{14, busOff}, {15, restarted}},
       CAN_STATE_ERROR_ACTIVE,
       0,
       0},
      {"a restart only ends bus-off", "T S", {}, CAN_STATE_ERROR_ACTIVE, 8, 0},
      {"a frame another node's flag destroyed counts as a transmit error",
       "12D",
       {{12, warning}},
       CAN_STATE_ERROR_WARNING,
       96,
       0},
      {"an error flag of another node counts as a receive error",
       "96E",
       {{96, warning}},
       CAN_STATE_ERROR_WARNING,
       0,
       96},
      {"back up, the state the counters give",
       "16T U",
       {{12, warning}, {16, passive}},
       CAN_STATE_ERROR_PASSIVE,
       128,
       0},
      {"an error-passive receiver's errors count on",
       "130R",
       {{96, warning}, {128, passive}},
       CAN_STATE_ERROR_PASSIVE,
       0,
       130},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ControllerState controller(true, ControllerState::Model::kRules);
    std::string frames = c.frames;
    // Spaces only set the letters apart for the reader; Feed would fail on one as an unknown
    // frame.
    std::erase(frames, ' ');
    EXPECT_EQ(Feed(controller, frames), c.raised);
    EXPECT_EQ(controller.state(), c.state);
    EXPECT_EQ(controller.CounterWord(), c.tx << 16 | c.rx);
  }
}

// Outside kRules, `T`, `A`, `R`, `t` and even `O` change neither counters nor state. `D` adds one
// to the receive count, where the rules would add 8 to the transmit count, so 40 of them leave 40
// in the lower half.
TEST(ControllerState, WithoutTheRulesTheyCountNothing) {
  for (const auto model : {ControllerState::Model::kCounts, ControllerState::Model::kReports}) {
    ControllerState unruled(true, model);
    EXPECT_TRUE(Feed(unruled, "40T40A40D40R5tO").empty());
    EXPECT_EQ(unruled.CounterWord(), 40u) << "only the 40 frames destroyed by others, as errors seen";
    EXPECT_EQ(unruled.state(), CAN_STATE_ERROR_ACTIVE);
  }
}

}  // namespace
}  // namespace cansdk
