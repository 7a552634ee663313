// The deferred line printer: its budget of lines in flight, the copy it takes at the
// call, and what reaches stdout.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "deferred_print.h"
#include "eventually.h"
#include "kernel.h"
#include "settings.h"

namespace {

// Until every line taken so far is printed.
bool WaitForPrinters() {
  return test_support::Eventually([] { return linesStarted.load() == linesDone.load(); });
}

TEST(DeferredPrint, TakesAtMost101LinesInFlight) {
  ASSERT_TRUE(WaitForPrinters());
  testing::internal::CaptureStdout();
  // printers block on the stdout lock, so none can finish while it is held
  flockfile(stdout);
  int32_t startedBefore = linesStarted.load();
  int taken = 0;
  for (int i = 0; i < 101; i++) taken += PrintLineDeferred("held");
  EXPECT_EQ(taken, 101);
  EXPECT_EQ(PrintLineDeferred("dropped"), 0);
  EXPECT_EQ(linesStarted.load(), startedBefore + 101);
  funlockfile(stdout);

  ASSERT_TRUE(WaitForPrinters());
  EXPECT_EQ(PrintLineDeferred("after"), 1);
  ASSERT_TRUE(WaitForPrinters());
  std::fflush(stdout);
  std::string out = testing::internal::GetCapturedStdout();

  size_t held = 0;
  for (size_t at = out.find("held\n"); at != std::string::npos; at = out.find("held\n", at + 1)) held++;
  EXPECT_EQ(held, 101u);
  EXPECT_EQ(out.find("dropped"), std::string::npos);
  EXPECT_NE(out.find("after\n"), std::string::npos);
}

// What the caller prints after waiting comes after the lines handed on before; while a
// printer cannot finish, the wait says so when its time is up.
TEST(DeferredPrint, AWaitForTheLinesInFlightPutsWhatFollowsAfterThem) {
  ASSERT_TRUE(WaitForPrinters());
  testing::internal::CaptureStdout();
  flockfile(stdout);
  ASSERT_EQ(PrintLineDeferred("report"), 1);
  EXPECT_EQ(WaitForDeferredLines(20), 0) << "a printer finished without stdout";
  funlockfile(stdout);
  EXPECT_EQ(WaitForDeferredLines(60000), 1);
  std::printf("summary\n");
  std::fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "report\nsummary\n");
}

TEST(DeferredPrint, PrintsTheTextAsItWasAtTheCall) {
  ASSERT_TRUE(WaitForPrinters());
  testing::internal::CaptureStdout();
  char buffer[32];
  flockfile(stdout);
  std::strcpy(buffer, "first line\n\r");
  EXPECT_EQ(PrintLineDeferred(buffer), 1);
  std::strcpy(buffer, "overwritten");  // at once, while the printer still waits
  funlockfile(stdout);
  ASSERT_TRUE(WaitForPrinters());
  EXPECT_EQ(PrintLineDeferred(""), 1);
  ASSERT_TRUE(WaitForPrinters());
  std::fflush(stdout);
  // puts adds its newline after the text's own "\n\r"; an empty text is an empty line
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "first line\n\r\n\n");
}

}  // namespace
