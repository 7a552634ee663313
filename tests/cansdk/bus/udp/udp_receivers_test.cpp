// Who else is bound to a virtual bus's port, read from tables of /proc/net/udp's
// layout: a line that is not of it, or holds a number that is no number or too big,
// counts as no socket.
#include "cansdk/bus/udp/udp_receivers.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace cansdk::udp {
namespace {

constexpr uint16_t kPort = 0x1234;
constexpr const char* kHeading =
    "   sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ref pointer "
    "drops\n";

// A line as the kernel writes it, with any of its fields given.
struct Line {
  std::string slot = "12:";
  std::string local = "0100007F:1234";
  std::string state = "07";
  std::string uid = "1000";
  std::string timeout = "0";
  std::string inode = "4567";
  std::string Text() const {
    return "  " + slot + " " + local + " 00000000:0000 " + state + " 00000000:00000000 00:00000000 00000000  " + uid +
           "        " + timeout + " " + inode + " 2 0000000000000000 0\n";
  }
};

// A table file of its own, removed with it.
class Table {
 public:
  explicit Table(const std::string& text) {
    std::string pattern = (std::filesystem::temp_directory_path() / "udp-table-XXXXXX").string();
    const int fd = mkstemp(pattern.data());
    if (fd < 0) return;
    close(fd);
    path_ = pattern;
    std::ofstream(path_) << text;
  }
  ~Table() {
    if (!path_.empty()) unlink(path_.c_str());
  }
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;
  const char* path() const { return path_.c_str(); }

 private:
  std::string path_;
};

int Bound(const std::string& lines, ino_t except = 0) {
  const Table table(kHeading + lines);
  EXPECT_NE(std::string(table.path()), "") << "no table file";
  return BoundSockets(table.path(), kPort, except);
}

TEST(PortReceivers, CountsTheLinesOfThePortLeavingOutTheOwnSocket) {
  Line six;
  six.local = "00000000000000000000000001000000:1234";
  Line otherPort;
  otherPort.local = "0100007F:1235";
  Line own;
  own.inode = "99";
  const std::string lines = Line().Text() + six.Text() + otherPort.Text() + own.Text();
  EXPECT_EQ(Bound(lines, 99), 2);
  EXPECT_EQ(Bound(lines, 1), 3);
}

TEST(PortReceivers, ALineThatIsNotOfTheLayoutCountsAsNoSocket) {
  struct Case {
    const char* why;
    Line line;
  };
  const auto with = [](std::string Line::*field, const char* value) {
    Line line;
    line.*field = value;
    return line;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"port past 16 bits, its low ones the port's", with(&Line::local, "0100007F:11234")},
      {"port signed",                                 with(&Line::local, "0100007F:+1234")},
      {"port not hex",                                with(&Line::local, "0100007F:12G4")},
      {"port missing",                                with(&Line::local, "0100007F:")},
      {"no port",                                     with(&Line::local, "0100007F")},
      {"address not hex",                             with(&Line::local, "0100Z07F:1234")},
      {"address missing",                             with(&Line::local, ":1234")},
      {"inode past 64 bits",                          with(&Line::inode, "18446744073709551616")},
      {"inode negative",                              with(&Line::inode, "-1")},
      {"inode with a tail",                           with(&Line::inode, "4567x")},
      {"inode in hex",                                with(&Line::inode, "0x11D7")},
      {"slot without its colon",                      with(&Line::slot, "12")},
      {"slot not a number",                           with(&Line::slot, "a2:")},
      {"state not hex",                               with(&Line::state, "0Z")},
      {"uid not a number",                            with(&Line::uid, "10e0")},
      {"timeout not a number",                        with(&Line::timeout, "-")},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(Bound(c.line.Text()), 0) << c.line.Text();
    // and the good lines around it still count
    EXPECT_EQ(Bound(Line().Text() + c.line.Text() + Line().Text()), 2);
  }
  const std::string truncated = Line().Text().substr(0, Line().Text().rfind(" 4567 "));
  EXPECT_EQ(Bound(truncated + "\n"), 0) << "a line ending before its inode";
  EXPECT_EQ(Bound("\n"), 0);
}

TEST(PortReceivers, ATableThatCannotBeReadSaysWhy) {
  errno = 0;
  EXPECT_EQ(BoundSockets("/nonexistent/udp", kPort, 0), -1);
  EXPECT_EQ(errno, ENOENT);
  const Table empty("");
  errno = 0;
  EXPECT_EQ(BoundSockets(empty.path(), kPort, 0), -1);
  EXPECT_EQ(errno, ENODATA);
  EXPECT_EQ(Bound(""), 0) << "the heading alone";
}

}  // namespace
}  // namespace cansdk::udp
