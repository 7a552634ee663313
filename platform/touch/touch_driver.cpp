// Start-up of the touch-screen driver: the event, the device and Ctrl+C.
#include "touch/touch_driver.h"

#include <cstdlib>
#include <optional>
#include <string>

#include "common/error_line.h"
#include "kernel.h"
#include "touch/interrupt_touch.h"
#include "touch/touch_device.h"
#include "touch/touch_reader.h"

namespace {

constexpr const wchar_t* kTouchEventName = L"EventTouch";
constexpr const char* kDeviceSetting = "TOUCH_DEVICE";
constexpr const char* kInputDirectory = "/dev/input";

// A device the user named and that cannot be used is said in one line; the program
// then runs without a touch screen, as on a device that has none.
std::optional<touch::TouchDevice> ChooseDevice() {
  // NOLINTNEXTLINE(concurrency-mt-unsafe): nothing in the program changes its environment.
  const char* named = std::getenv(kDeviceSetting);
  if (named == nullptr || *named == '\0') return touch::FindTouchDevice(kInputDirectory);
  std::string why;
  std::optional<touch::TouchDevice> device = touch::OpenTouchDevice(named, &why);
  if (!device) {
    platform::PrintErrorLine(std::string("TOUCH: ") + kDeviceSetting + "=" + platform::ShownValue(named) + ": " + why +
                             ": no touch screen");
  }
  return device;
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
