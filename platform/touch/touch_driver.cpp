// Start-up of the touch-screen driver: the event, the device and Ctrl+C.
#include "platform/touch/touch_driver.h"

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/kernel/kernel.h"
#include "platform/touch/interrupt_touch.h"
#include "platform/touch/touch_device.h"
#include "platform/touch/touch_reader.h"

namespace {

constexpr const wchar_t* kTouchEventName = L"EventTouch";
constexpr const char* kDeviceSetting = "TOUCH_DEVICE";
constexpr const char* kInputDirectory = "/dev/input";

std::optional<touch::TouchDevice> ChooseDevice() {
  const char* named = std::getenv(kDeviceSetting);
  if (named != nullptr && *named != '\0') return touch::OpenTouchDevice(named);
  return touch::FindTouchDevice(kInputDirectory);
}

bool Start() {
  // This handle is never closed, so the event exists whenever the program looks for it.
  HANDLE touchEvent = CreateEventW(nullptr, FALSE, FALSE, kTouchEventName);
  if (touchEvent == nullptr) return false;
  touch::ArmInterruptTouch(touchEvent);
  if (std::optional<touch::TouchDevice> device = ChooseDevice()) {
    touch::StartReader(std::move(*device), touchEvent);
  }
  return true;
}

}  // namespace

bool TouchDriverStart() {
  static const bool started = Start();
  return started;
}
