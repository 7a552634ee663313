// CANOpenHandle: which names and settings open a channel, and the one line on stderr
// that says why one does not.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "cansdk.h"
#include "memory_bus.h"

namespace {

// Opens name with the settings given (nullptr: unset), and returns what went to stderr.
std::string OpenFails(LPCWSTR name, const char* can1, const char* can2 = nullptr, const char* interface = nullptr,
                      const char* ttl = nullptr) {
  // A null value removes the variable, so nothing left by an earlier test or by the shell reaches
  // the open. An empty string is still set, which is a different case.
  auto set = [](const char* variable, const char* value) { value ? setenv(variable, value, 1) : unsetenv(variable); };
  set("CANSDK_CAN1", can1);
  set("CANSDK_CAN2", can2);
  set("CANSDK_UDP_INTERFACE", interface);
  set("CANSDK_UDP_TTL", ttl);
  // The capture spans the open alone, so the returned text is what that one call wrote. It must be
  // ended by GetCapturedStderr before another capture can start.
  testing::internal::CaptureStderr();
  HANDLE h = CANOpenHandle(name);
  std::string err = testing::internal::GetCapturedStderr();
  // The two UDP variables are cleared again, but CANSDK_CAN1 and CANSDK_CAN2 keep the values given
  // here, so a test that opens a channel itself has to set them first. CANSDK_PACING is not
  // touched at all: a test that sets it must unset it.
  unsetenv("CANSDK_UDP_INTERFACE");
  unsetenv("CANSDK_UDP_TTL");
  // EXPECT and not ASSERT, because a fatal assertion can only be used in a function that returns
  // void. A handle that opened against expectation is closed, so that its channel does not stay on
  // the bus during later tests.
  EXPECT_EQ(h, INVALID_HANDLE_VALUE);
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  return err;
}

// The name must match exactly: a missing colon or lower case is refused like an unknown number,
// and the line quotes the name as it was given. A null name has nothing to quote and gets wording
// of its own.
TEST(Open, UnknownNamesFailWithOneLine) {
  const struct {
    LPCWSTR name;
    const char* line;
  } cases[] = {
      {L"CAN3:", "CANSDK: \"CAN3:\" is no CAN controller (CAN1: or CAN2:)\n"},
      {L"CAN1", "CANSDK: \"CAN1\" is no CAN controller (CAN1: or CAN2:)\n"},
      {L"can1:", "CANSDK: \"can1:\" is no CAN controller (CAN1: or CAN2:)\n"},
      {L"", "CANSDK: \"\" is no CAN controller (CAN1: or CAN2:)\n"},
      {nullptr, "CANSDK: a null name is no CAN controller (CAN1: or CAN2:)\n"},
  };
  // CAN1 has a usable memory bus here, so the name is the only reason left to fail. Comparing the
  // whole capture also catches a second line or a missing line end.
  for (const auto& c : cases) EXPECT_EQ(OpenFails(c.name, "mem:open-names"), c.line);
}

// In the first case CAN1 has a bus, which shows that each controller is judged by its own setting.
// The value none is reported as an absent controller, not as a bad setting.
TEST(Open, ControllerSetToNoneDoesNotExist) {
  EXPECT_EQ(OpenFails(L"CAN2:", "mem:open-none", "none"), "CANSDK: CAN2: CANSDK_CAN2=none: no such controller\n");
  EXPECT_EQ(OpenFails(L"CAN1:", "none"), "CANSDK: CAN1: CANSDK_CAN1=none: no such controller\n");
}

TEST(Open, BadSettingsAreNamedWithTheReason) {
  const struct {
    const char* setting;
    const char* interface;
    const char* ttl;
    const char* reason;
  } cases[] = {
      {"udp:x:1", nullptr, nullptr, "\"x\" is not an IPv4 multicast group"},
      {"udp:10.0.0.1:43113", nullptr, nullptr, "\"10.0.0.1\" is not an IPv4 multicast group"},
      {"udp:ff15::1:43113", nullptr, nullptr, "\"ff15::1\" is not an IPv4 multicast group"},
      {"udp:239.1.2.3:0", nullptr, nullptr, "\"0\" is not a port (1..65535)"},
      {"udp:239.1.2.3:65536", nullptr, nullptr, "\"65536\" is not a port (1..65535)"},
      {"udp:239.1.2.3:-1", nullptr, nullptr, "\"-1\" is not a port (1..65535)"},
      {"udp:239.1.2.3:", nullptr, nullptr, "\"\" is not a port (1..65535)"},
      {"udp:239.1.2.3", nullptr, nullptr, "expected udp:GROUP:PORT"},
      {"udp:239.1.2.3:43113", "eth0", nullptr, "CANSDK_UDP_INTERFACE=eth0 is not the IPv4 address of an interface"},
      {"udp:239.1.2.3:43113", "239.1.1.1", nullptr,
       "CANSDK_UDP_INTERFACE=239.1.1.1 is not the IPv4 address of an interface"},
      {"udp:239.1.2.3:43113", nullptr, "256", "CANSDK_UDP_TTL=256 is not a time to live (0..255)"},
      {"udp:239.1.2.3:43113", nullptr, "one", "CANSDK_UDP_TTL=one is not a time to live (0..255)"},
      {"mem:", nullptr, nullptr, "a memory bus needs a name (mem:NAME)"},
      {"can0", nullptr, nullptr, "unknown bus (expected udp:GROUP:PORT, socketcan:IFNAME, mem:NAME or none)"},
      {"socketcan:", nullptr, nullptr, "a SocketCAN bus needs an interface (socketcan:IFNAME)"},
  };
  // The line starts with the controller's own setting even when the fault lies in
  // CANSDK_UDP_INTERFACE or CANSDK_UDP_TTL; the reason then names that variable.
  for (const auto& c : cases) {
    EXPECT_EQ(OpenFails(L"CAN1:", c.setting, nullptr, c.interface, c.ttl),
              std::string("CANSDK: CAN1: bad setting CANSDK_CAN1=") + c.setting + ": " + c.reason + "\n");
  }
}

// A value is shown up to 200 bytes, then cut with its length; a line that names it
// twice cuts it twice, so that no setting makes a line of its own size.
TEST(Open, ALongValueIsCutWhereverTheLineShowsIt) {
  // The first string is exactly at the limit and must be shown whole; one more byte brings the
  // cut. The second is 128 * 1024 = 131072 bytes.
  const std::string cut200 = std::string(200, 'p'), x = std::string(131072, 'x');
  const std::string x200 = std::string(200, 'x');
  struct Case {
    const char* what;
    const char* variable;
    std::string value;
    std::string line;
  };
  // The prefix counts towards the 200 bytes shown and towards the length. With "udp:" in front,
  // 196 x's remain, hence substr(4), and the length is 4 + 131072 + 2 = 131078. With "socketcan:"
  // 190 remain, and the length is 10 + 131072 = 131082.
  const Case cases[] = {
      {"200 bytes: whole", "CANSDK_PACING", cut200,
       "CANSDK: CAN1: bad setting CANSDK_PACING=" + cut200 + ": expected on, off or always\n"},
      {"201 bytes: cut", "CANSDK_PACING", cut200 + "q",
       "CANSDK: CAN1: bad setting CANSDK_PACING=" + cut200 + "... (201 bytes): expected on, off or always\n"},
      {"128 KiB, shown once", "CANSDK_UDP_TTL", x,
       "CANSDK: CAN1: bad setting CANSDK_CAN1=udp:239.1.2.3:43113: CANSDK_UDP_TTL=" + x200 +
           "... (131072 bytes) is not a time to live (0..255)\n"},
      {"128 KiB, shown twice", "CANSDK_CAN1", "udp:" + x + ":1",
       "CANSDK: CAN1: bad setting CANSDK_CAN1=udp:" + x200.substr(4) + "... (131078 bytes): \"" + x200 +
           "... (131072 bytes)\" is not an IPv4 multicast group\n"},
      {"an interface name, twice", "CANSDK_CAN1", "socketcan:" + x,
       "CANSDK: CAN1: bad setting CANSDK_CAN1=socketcan:" + x200.substr(10) + "... (131082 bytes): \"" + x200 +
           "... (131072 bytes)\" is no interface name\n"},
      // Cut before it is escaped: 200 bytes, each shown as \xNN.
      {"control bytes", "CANSDK_PACING", std::string(300, '\n'),
       "CANSDK: CAN1: bad setting CANSDK_PACING=" +
           [] {
             // Each byte becomes four characters, so the shown value is 800 characters long: the
             // limit applies to the bytes of the setting, not to the text printed.
             std::string shown;
             for (int i = 0; i < 200; ++i) shown += "\\x0a";
             return shown;
           }() +
           "... (300 bytes): expected on, off or always\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // This matters for CANSDK_PACING, which OpenFails leaves alone. The other two variables are
    // overwritten or unset there, so their values must also be passed as arguments below.
    setenv(c.variable, c.value.c_str(), 1);
    const char* can1 = std::string(c.variable) == "CANSDK_CAN1" ? c.value.c_str() : "udp:239.1.2.3:43113";
    const char* ttl = std::string(c.variable) == "CANSDK_UDP_TTL" ? c.value.c_str() : nullptr;
    EXPECT_EQ(OpenFails(L"CAN1:", can1, nullptr, nullptr, ttl), c.line);
    // Without this, a bad pacing value would still be set in the next case and in later tests.
    unsetenv("CANSDK_PACING");
  }
}

// The values are near misses: wrong case, a trailing space, a digit. The empty string counts as a
// value and is refused, not treated as unset.
TEST(Open, PacingTakesOnOffOrAlwaysAndNothingElse) {
  cansdk::MemoryBusPeer peer("open-pacing");
  for (const char* value : {"OFF", "0", "", "yes", "on "}) {
    SCOPED_TRACE(value);
    setenv("CANSDK_PACING", value, 1);
    EXPECT_EQ(OpenFails(L"CAN1:", "mem:open-pacing"),
              std::string("CANSDK: CAN1: bad setting CANSDK_PACING=") + value + ": expected on, off or always\n");
  }
  unsetenv("CANSDK_PACING");
}

// Each peer sits on a bus of its own name, so its node count shows which controller joined that
// bus.
TEST(Open, BothControllersOpenOnTheirOwnSettings) {
  cansdk::MemoryBusPeer one("open-one"), two("open-two");
  setenv("CANSDK_CAN1", "mem:open-one", 1);
  setenv("CANSDK_CAN2", "mem:open-two", 1);
  HANDLE can1 = CANOpenHandle(L"CAN1:");
  HANDLE can2 = CANOpenHandle(L"CAN2:");
  // Fatal, since the checks below mean nothing without both channels.
  ASSERT_NE(can1, INVALID_HANDLE_VALUE);
  ASSERT_NE(can2, INVALID_HANDLE_VALUE);
  EXPECT_NE(can1, can2);
  // The peer counts itself, so 2 is the peer and one channel. If both controllers had used the
  // same setting, the counts would be 3 and 1.
  EXPECT_EQ(one.Nodes(), 2u);
  EXPECT_EQ(two.Nodes(), 2u);
  EXPECT_NE(OpenEventW(EVENT_ALL_ACCESS, FALSE, CANSDK_MESSAGE_EVENT_NAME), nullptr);
  CloseHandle(can1);
  CloseHandle(can2);
  // Read without waiting: a channel must have left its bus by the time CloseHandle returns.
  EXPECT_EQ(one.Nodes(), 1u);
  EXPECT_EQ(two.Nodes(), 1u);
}

}  // namespace
