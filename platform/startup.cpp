// The platform's start-up: what the device's run-time did before main. It runs as a
// static initializer of this file, which is compiled into the program itself.
#include "platform/crt/console.h"

namespace {

struct PlatformStartup {
  PlatformStartup() {
    ConsoleStart();
    // Driver start-ups follow here, each after the console (the touch-screen driver).
  }
};

const PlatformStartup platformStartup;

}  // namespace
