// Which paths the touch driver reads as a touch screen, and the search of /dev/input
// for the first one. Every path, named or found, passes the same rule.
#pragma once

#include <optional>
#include <string>

#include "platform/common/unique_fd.h"

namespace touch {

using platform::UniqueFd;

struct TouchDevice {
  std::string path;
  // Open and blocking, except for a FIFO: opening one blocks until a writer comes, so
  // its reader thread opens it.
  UniqueFd fd;
};

// An evdev device is accepted when it reports BTN_TOUCH. A FIFO, or a character device
// that is no evdev device (the capability ioctl fails with ENOTTY), is read as a stream
// of input_event records without that check. Anything else is refused: a missing path,
// a regular file, a directory, an evdev device without BTN_TOUCH.
std::optional<TouchDevice> OpenTouchDevice(const std::string& path);

// The first entry eventN of `directory`, in the order of N, that OpenTouchDevice accepts.
std::optional<TouchDevice> FindTouchDevice(const std::string& directory);

}  // namespace touch
