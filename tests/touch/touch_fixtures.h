// Test helpers: a private folder whose FIFOs stand in for touch devices, and input_event
// records to write into them.
#pragma once

#include <fcntl.h>
#include <linux/input.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <string>

#include "common/unique_fd.h"
#include "eventually.h"

namespace touch_test {

// A record as a device stamps it: with the time of the event.
inline input_event Record(uint16_t type, uint16_t code, int32_t value) {
  input_event event = {};
  event.time.tv_sec = 1'766'400'000;
  event.time.tv_usec = 500'000;
  event.type = type;
  event.code = code;
  event.value = value;
  return event;
}
inline input_event Key(uint16_t code, int32_t value) { return Record(EV_KEY, code, value); }
inline input_event Sync() { return Record(EV_SYN, SYN_REPORT, 0); }

// The bytes a device would hand out for these records.
inline std::string Bytes(std::initializer_list<input_event> records) {
  std::string bytes;
  for (const input_event& event : records) bytes.append(reinterpret_cast<const char*>(&event), sizeof event);
  return bytes;
}

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "touch-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Root() const { return path_; }
  std::string Path(const std::string& name) const { return path_ + "/" + name; }
  // The path of a new FIFO, or "" when it could not be made.
  std::string Fifo(const std::string& name) const {
    std::string path = Path(name);
    return mkfifo(path.c_str(), 0600) == 0 ? path : "";
  }

 private:
  std::string path_;
};

// The write end of a FIFO, once a reader has opened the other end; invalid after the limit.
inline platform::UniqueFd OpenFifoWriter(const std::string& path) {
  int fd = -1;
  // Non-blocking, so that a reader that never comes fails the test instead of hanging it.
  test_support::Eventually([&] { return (fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; });
  platform::UniqueFd writer(fd);
  if (writer) fcntl(writer.get(), F_SETFL, fcntl(writer.get(), F_GETFL) & ~O_NONBLOCK);
  return writer;
}

inline bool WriteAll(int fd, const std::string& bytes) {
  for (size_t done = 0; done < bytes.size();) {
    ssize_t wrote = write(fd, bytes.data() + done, bytes.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    done += static_cast<size_t>(wrote);
  }
  return true;
}

}  // namespace touch_test
