// An error number's text, as strerror gives it, but in a buffer of the caller's:
// strerror's own is shared, and a driver thread's call may overwrite it while another
// thread still reads it.
#pragma once

#include <cstring>
#include <string>
#include <type_traits>

namespace platform {

inline std::string ErrorText(int error) {
  // C++ builds define _GNU_SOURCE, so glibc gives the GNU form: the text, in the buffer
  // or a static string of its own.
  char buffer[256];
  static_assert(std::is_same_v<decltype(strerror_r(error, buffer, sizeof buffer)), char*>, "GNU strerror_r");
  return strerror_r(error, buffer, sizeof buffer);
}

}  // namespace platform
