// Finding the touch screen: the capability check of an evdev device, and the order in
// which /dev/input is searched.
#include "touch/touch_device.h"

#include <fcntl.h>
#include <linux/input.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "common/error_text.h"

namespace touch {
namespace {

enum class Capability { kTouch, kNoTouch, kNotEvdev };

Capability TouchCapability(int fd) {
  constexpr int kBitsPerLong = sizeof(unsigned long) * CHAR_BIT;
  unsigned long keys[KEY_MAX / kBitsPerLong + 1] = {};
  if (ioctl(fd, EVIOCGBIT(EV_KEY, sizeof keys), keys) < 0) {
    // EINVAL: a driver that checks its requests itself (/dev/urandom); ENOSYS: an
    // emulator (qemu-user) that does not pass the request on. An evdev device knows
    // this request.
    return errno == ENOTTY || errno == EINVAL || errno == ENOSYS ? Capability::kNotEvdev : Capability::kNoTouch;
  }
  return (keys[BTN_TOUCH / kBitsPerLong] >> (BTN_TOUCH % kBitsPerLong)) & 1 ? Capability::kTouch : Capability::kNoTouch;
}

// N of a name "eventN", or nothing for any other name.
std::optional<unsigned> EventNumber(const std::string& name) {
  constexpr std::string_view kPrefix = "event";
  if (name.size() <= kPrefix.size() || name.compare(0, kPrefix.size(), kPrefix) != 0) return std::nullopt;
  const char* first = name.data() + kPrefix.size();
  const char* last = name.data() + name.size();
  unsigned number;
  auto [end, error] = std::from_chars(first, last, number);
  if (error != std::errc() || end != last) return std::nullopt;
  return number;
}

}  // namespace

std::optional<TouchDevice> OpenTouchDevice(const std::string& path, std::string* why) {
  auto refuse = [why](std::string reason) -> std::optional<TouchDevice> {
    if (why) *why = std::move(reason);
    return std::nullopt;
  };
  // Non-blocking, so that neither a FIFO without a writer nor a slow device holds up
  // the platform's start-up.
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return refuse(platform::ErrorText(errno));
  struct stat info;
  if (fstat(fd.get(), &info) != 0) return refuse(platform::ErrorText(errno));
  // This descriptor would read end-of-file until a writer comes; the reader opens anew.
  if (S_ISFIFO(info.st_mode)) return TouchDevice{path, UniqueFd()};
  if (!S_ISCHR(info.st_mode)) return refuse("neither an input device nor a FIFO");
  switch (TouchCapability(fd.get())) {
    case Capability::kNoTouch:
      return refuse("an input device without BTN_TOUCH");
    case Capability::kNotEvdev:
      return refuse("a character device that is no input device (evdev)");
    case Capability::kTouch:
      break;
  }
  const int flags = fcntl(fd.get(), F_GETFL);
  if (flags < 0 || fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return refuse(platform::ErrorText(errno));
  return TouchDevice{path, std::move(fd)};
}

std::optional<TouchDevice> FindTouchDevice(const std::string& directory) {
  std::vector<std::pair<unsigned, std::string>> candidates;
  std::error_code error;
  for (std::filesystem::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
    std::string name = it->path().filename().string();
    if (std::optional<unsigned> number = EventNumber(name)) {
      candidates.emplace_back(*number, it->path().string());
    }
  }
  // event10 comes after event2, as the kernel numbered them.
  std::sort(candidates.begin(), candidates.end());
  for (const auto& candidate : candidates) {
    if (std::optional<TouchDevice> device = OpenTouchDevice(candidate.second)) return device;
  }
  return std::nullopt;
}

}  // namespace touch
