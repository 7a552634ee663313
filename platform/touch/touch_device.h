// Which paths the touch driver reads as a touch screen, and the search of /dev/input
// for the first one. Every path, named or found, passes the same rule.
#pragma once

#include <optional>
#include <string>

#include "common/unique_fd.h"

namespace touch {

using platform::UniqueFd;

struct TouchDevice {
  std::string path;
  // Open and blocking, except for a FIFO: opening one blocks until a writer comes, so
  // its reader thread opens it.
  UniqueFd fd;
};

// An evdev device is accepted when it reports BTN_TOUCH. A FIFO is read as a stream of
// input_event records without that check. Anything else is refused, with why in
// `why` where given: a missing path, a regular file, a directory, an evdev device
// without BTN_TOUCH, and a character device that is no evdev device (/dev/zero would
// be an endless stream of records that never blocks).
std::optional<TouchDevice> OpenTouchDevice(const std::string& path, std::string* why = nullptr);

// The first entry eventN of `directory`, in the order of N, that OpenTouchDevice accepts.
std::optional<TouchDevice> FindTouchDevice(const std::string& directory);

}  // namespace touch
