// The platform's start-up: what the device's run-time did before main. It runs as a
// static initializer of this file, which is compiled into the program itself.
#include "crt/console.h"
#include "touch/touch_driver.h"

namespace {

struct PlatformStartup {
  PlatformStartup() {
    ConsoleStart();
    // Drivers come after the console, so that anything they report is seen.
    TouchDriverStart();
  }
};

const PlatformStartup platformStartup;

}  // namespace
