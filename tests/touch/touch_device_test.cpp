// Which paths are read as a touch device, and which eventN the search of a folder picks.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "touch/touch_device.h"
#include "touch_fixtures.h"

namespace {

enum class Kind { kFifo, kFile, kFolder };

// Creates one entry of the given kind in dir; false when that fails, so that a test stops on a
// broken fixture and not on a misleading result.
bool Make(const touch_test::TempDir& dir, const std::string& name, Kind kind) {
  const std::string path = dir.Path(name);
  switch (kind) {
    case Kind::kFifo:
      return !dir.Fifo(name).empty();
    case Kind::kFile:
      // The temporary stream converts to false when the file could not be opened.
      return static_cast<bool>(std::ofstream(path) << "not a device");
    case Kind::kFolder:
      return mkdir(path.c_str(), 0700) == 0;
  }
  // Reached only by a value outside the enumerators, since the cases above all return.
  return false;
}

TEST(TouchDevice, StreamsAreAcceptedAndEverythingElseRefused) {
  touch_test::TempDir dir;
  // One entry of each kind; "missing" below is deliberately never made.
  ASSERT_TRUE(Make(dir, "fifo", Kind::kFifo));
  ASSERT_TRUE(Make(dir, "file", Kind::kFile));
  ASSERT_TRUE(Make(dir, "folder", Kind::kFolder));
  struct Case {
    std::string path;
    bool accepted;
  };
  const Case cases[] = {
      {dir.Path("fifo"), true},
      {dir.Path("file"), false},
      {dir.Path("folder"), false},
      {dir.Path("missing"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // A FIFO without a writer must not block here: this would hang.
    std::optional<touch::TouchDevice> device = touch::OpenTouchDevice(c.path);
    ASSERT_EQ(device.has_value(), c.accepted);
    if (device) {
      EXPECT_EQ(device->path, c.path);
      EXPECT_FALSE(device->fd) << "a FIFO is opened by its reader";
    }
  }
}

TEST(TouchDevice, ACharacterDeviceThatIsNoInputDeviceIsRefusedWithWhy) {
  // /dev/zero and /dev/null answer the capability ioctl with ENOTTY, /dev/urandom and
  // /dev/random with EINVAL; read, /dev/zero and /dev/urandom would be endless streams
  // of records that never block.
  for (const char* path : {"/dev/zero", "/dev/null", "/dev/full", "/dev/urandom", "/dev/random"}) {
    SCOPED_TRACE(path);
    struct stat info;
    // A device that this system lacks is passed over, so the test also runs where /dev is reduced.
    if (stat(path, &info) != 0 || !S_ISCHR(info.st_mode)) continue;
    std::string why;
    EXPECT_FALSE(touch::OpenTouchDevice(path, &why).has_value());
    EXPECT_EQ(why, "a character device that is no input device (evdev)");
  }
  std::string why;
  EXPECT_FALSE(touch::OpenTouchDevice("/nonexistent/touch", &why));
  EXPECT_EQ(why, "No such file or directory");
}

TEST(TouchDevice, TheSearchTakesTheLowestAcceptedEventNumber) {
  struct Entry {
    std::string name;
    Kind kind;
  };
  struct Case {
    const char* what;
    std::vector<Entry> entries;
    std::string expected;  // "" for none
  };
  // In the first case alphabetic order would put event10 first, while by number 2 comes before 9
  // and 10. In the second, only event7 has nothing but digits after "event". In the third, 0 and 1
  // are lower but are a plain file and a folder, so 3 wins.
  const Case cases[] = {
      {"numeric, not alphabetic order",
       {{"event10", Kind::kFifo}, {"event2", Kind::kFifo}, {"event9", Kind::kFifo}},
       "event2"},
      {"only names eventN",
       {{"mouse0", Kind::kFifo},
        {"event", Kind::kFifo},
        {"eventx", Kind::kFifo},
        {"event1a", Kind::kFifo},
        {"event-1", Kind::kFifo},
        {"event7", Kind::kFifo}},
       "event7"},
      {"refused entries are passed over",
       {{"event0", Kind::kFile}, {"event1", Kind::kFolder}, {"event3", Kind::kFifo}},
       "event3"},
      {"nothing usable", {{"event0", Kind::kFile}, {"js0", Kind::kFifo}}, ""},
      {"empty", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new folder for each case, so that entries of an earlier one cannot be found.
    touch_test::TempDir dir;
    for (const Entry& entry : c.entries) ASSERT_TRUE(Make(dir, entry.name, entry.kind));
    std::optional<touch::TouchDevice> found = touch::FindTouchDevice(dir.Root());
    if (c.expected.empty()) {
      // The message is evaluated only when the expectation fails, and then found holds a value, so
      // reading its path is valid.
      EXPECT_FALSE(found.has_value()) << found->path;
    } else {
      ASSERT_TRUE(found.has_value());
      // Only the last part is compared, because the folder in front of it is a temporary one.
      EXPECT_EQ(std::filesystem::path(found->path).filename(), c.expected);
    }
  }
  // A folder that does not exist gives no device, the same as an empty one.
  EXPECT_FALSE(touch::FindTouchDevice("/nonexistent/input").has_value());
}

}  // namespace
