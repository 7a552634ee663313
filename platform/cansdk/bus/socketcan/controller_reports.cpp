#include "cansdk/bus/socketcan/controller_reports.h"

namespace cansdk {

bool ControllerReports::Take(const netlink::CanLink& link, BusEvent& event) {
  if (link.rxOverruns >= overrunsBase_) overruns_ = link.rxOverruns - overrunsBase_;
  TakeDropped(link.rxDropped);
  if (!link.hasState && !link.hasCounters) return false;
  const bool same = reported_ && link.hasState == last_.hasState && link.state == last_.state &&
                    link.hasCounters == last_.hasCounters && link.rxErrors == last_.rxErrors &&
                    link.txErrors == last_.txErrors;
  if (same) return false;
  event = BusEvent{};
  event.kind = BusEvent::Kind::kController;
  event.hasState = link.hasState;
  event.state = static_cast<uint8_t>(std::min<uint32_t>(link.state, static_cast<uint32_t>(CAN_STATE_STOPPED)));
  event.hasCounters = link.hasCounters;
  event.rxErrors = link.rxErrors;
  event.txErrors = link.txErrors;
  reported_ = true;
  last_ = link;
  return true;
}

void ControllerReports::NewInterface() {
  // Must come first: Lost reads the fields cleared below.
  lostBefore_ = Lost();
  overrunFrames_ = 0;
  overruns_ = 0;
  overrunsBase_ = 0;
  dropped_ = 0;
  droppedBase_ = 0;
  reported_ = false;
}

uint32_t ControllerReports::Lost() const {
  // With 3 overrun frames, 5 overruns and 2 drops this adds 7.
  return lostBefore_ + static_cast<uint32_t>(std::max<uint64_t>(overrunFrames_, overruns_) + dropped_);
}

uint32_t ControllerReports::UnseenOverrunFrames() const {
  return overruns_ > overrunFrames_ ? static_cast<uint32_t>(overruns_ - overrunFrames_) : 0;
}

}  // namespace cansdk
