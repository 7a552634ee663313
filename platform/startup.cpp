// The platform's start-up: what the device's run-time did before main. It runs as
// static initializers of this file, which is compiled into the program itself.
#include "crt/console.h"
#include "kernel/time_scale.h"
#include "touch/touch_driver.h"

namespace {

// Both noexcept: an exception out of a static initializer ends the program anyway, as
// nothing before main can catch it.

// Ahead of every other initializer of the program (priority 101 is the first one
// that programs may use), so that no descriptor opened at start-up can take the
// place of a closed stdin, stdout or stderr. What runs earlier is the C and C++
// run-time (and a sanitizer's), which opens none that it keeps.
struct StandardDescriptors {
  StandardDescriptors() noexcept { OpenStandardDescriptors(); }
};

__attribute__((init_priority(101))) const StandardDescriptors standardDescriptors;

struct PlatformStartup {
  PlatformStartup() noexcept {
    ConsoleStart();
    // Read now, so that a bad setting is said at start and not at the first wait.
    KernelTimeScale();
    // Drivers come after the console, so that anything they report is seen.
    TouchDriverStart();
  }
};

const PlatformStartup platformStartup;

}  // namespace
