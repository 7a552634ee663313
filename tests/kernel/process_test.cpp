// Whole-process behaviour, seen from outside through kernel_probe: the bytes that
// wide and narrow output put on stdout, output of a killed process, exit while
// threads still run, the time scale from the environment and refused priorities.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "emulator.h"
#include "kernel/thread_priority.h"
#include "thread_nice.h"

namespace {

struct ProbeRun {
  std::string out;
  int status = -1;
};

ProbeRun RunProbe(const std::string& arguments, const std::string& environment = "") {
  // exec, so the status is the probe's own and not a shell's report of it
  std::string command =
      "exec env " + environment + " " + test_support::ChildShellCommand(KERNEL_PROBE) + " " + arguments;
  ProbeRun run;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) run.out.append(buffer, n);
  run.status = pclose(pipe);
  return run;
}

bool ExitedCleanly(const ProbeRun& run) { return WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0; }

TEST(Console, WideAndNarrowTextReachStdoutInOrder) {
  ProbeRun run = RunProbe("mixed");
  ASSERT_TRUE(ExitedCleanly(run)) << run.status;
  EXPECT_EQ(run.out,
            "Banner 7 \xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80|ascii\n"
            "\n\rnarrow 2a\n"
            "usage: -s\n"
            "[19 10]");
}

TEST(Console, TextLongerThanTheFirstBufferIsWhole) {
  ProbeRun run = RunProbe("long");
  ASSERT_TRUE(ExitedCleanly(run));
  // Appended, not added: g++ 12 takes string + literal here for an overflow (-Warray-bounds).
  std::string expected(5000, 'x');
  expected += "\xC3\xBC.[5002]";
  EXPECT_EQ(run.out, expected);
}

TEST(Console, KilledProcessHasLostNothingItPrinted) {
  ProbeRun run = RunProbe("killed");
  ASSERT_TRUE(WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGKILL) << run.status;
  EXPECT_EQ(run.out, "narrow wide");
}

TEST(Console, LinesOfConcurrentThreadsArriveWhole) {
  ProbeRun run = RunProbe("threads");
  ASSERT_TRUE(ExitedCleanly(run));
  const std::string narrow = "narrow line ..........................";
  const std::string accents = "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9";
  int narrowLines = 0, wideLines = 0;
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);) {
    if (line == narrow) {
      ++narrowLines;
    } else if (line.size() == 14 + accents.size() && line.compare(0, 10, "wide line ") == 0 &&
               line.compare(14, std::string::npos, accents) == 0) {
      ++wideLines;
    } else {
      ADD_FAILURE() << "torn line: " << line;
    }
  }
  EXPECT_EQ(narrowLines, 400);
  EXPECT_EQ(wideLines, 400);
}

TEST(Process, ExitWhileThreadsWaitSignalAndPrintIsClean) {
  for (int i = 0; i < 5; ++i) {
    ProbeRun run = RunProbe("exit");
    ASSERT_TRUE(ExitedCleanly(run)) << "run " << i << " status " << run.status;
    EXPECT_NE(run.out.find("main returns\n"), std::string::npos);
  }
}

// Which texts are a factor is for time_test.cpp, in-process; here only what takes a
// process: the factor comes from the environment at start, and only then, and a bad
// one is said in one line on stderr (here before stdout's text) and means 1.
TEST(Process, TimeScaleIsReadOnceFromTheEnvironment) {
  struct Case {
    std::string environment;
    std::string expected;
  };
  const std::string bad = "KERNEL: bad setting KERNEL_TIME_SCALE=";
  const std::string why = ": expected a whole number 1..4294967295; the scale is 1\n";
  const Case cases[] = {
      {"-u KERNEL_TIME_SCALE", "1 1"},
      {"KERNEL_TIME_SCALE=250", "250 250"},
      {"KERNEL_TIME_SCALE=12x", bad + "12x" + why + "1 1"},
      {"KERNEL_TIME_SCALE=' 100'", bad + " 100" + why + "1 1"},
      {"KERNEL_TIME_SCALE=4294967296", bad + "4294967296" + why + "1 1"},
      {"KERNEL_TIME_SCALE=", bad + why + "1 1"},
      {"KERNEL_TIME_SCALE=" + std::string(300, '9'), bad + std::string(200, '9') + "... (300 bytes)" + why + "1 1"},
  };
  for (const Case& c : cases) {
    ProbeRun run = RunProbe("timescale 2>&1", c.environment);
    ASSERT_TRUE(ExitedCleanly(run)) << c.environment;
    EXPECT_EQ(run.out, c.expected) << c.environment;
  }
}

// A closed stdin, stdout or stderr is /dev/null by main, so that no file or socket
// opened later takes its number. The open ones are left as they are.
TEST(Process, ClosedStandardDescriptorsAreNullByMain) {
  char folder[] = "/tmp/process-test-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string stream = std::string(folder) + "/stream", seen = std::string(folder) + "/seen";
  ASSERT_TRUE(std::ofstream(stream));
  struct Case {
    const char* closing;
    const char* expected;
  };
  const Case cases[] = {
      {"<&-", "null other other"},        {">&-", "other null other"},     {"2>&-", "other other null"},
      {"<&- >&- 2>&-", "null null null"}, {">&- 2>&-", "other null null"}, {"", "other other other"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.closing);
    std::remove(seen.c_str());
    // Every descriptor first on a file, so that only a closed one can be /dev/null.
    ProbeRun run = RunProbe("descriptors " + seen + " <" + stream + " >>" + stream + " 2>>" + stream + " " + c.closing);
    ASSERT_TRUE(ExitedCleanly(run)) << run.status;
    std::ifstream file(seen);
    std::string line;
    std::getline(file, line);
    EXPECT_EQ(line, c.expected);
  }
  std::remove(stream.c_str());
  std::remove(seen.c_str());
  rmdir(folder);
}

// Runs the probe without CAP_SYS_NICE and with RLIMIT_NICE = limit; what it reported.
ProbeRun RunRefused(int limit) { return RunProbe("refused " + std::to_string(limit)); }

constexpr int kLimitNotSettable = 3;  // the probe's exit code when RLIMIT_NICE cannot be raised

// Linux refuses a more urgent nice without CAP_SYS_NICE; the priority is kept and
// reported all the same, and the thread is never made less urgent instead.
TEST(Process, RefusedPriorityIsKept) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to drop privileges in the child";
  int base = test_support::NiceOfThisThread();
  ProbeRun run = RunRefused(0);
  ASSERT_TRUE(ExitedCleanly(run)) << run.out;
  EXPECT_EQ(run.out, "1 0 " + std::to_string(base));
}

// With RLIMIT_NICE 25 a thread may go down to nice -5: as far as Linux allows.
TEST(Process, RefusedPriorityIsAppliedAsFarAsAllowed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to drop privileges in the child";
  int base = test_support::NiceOfThisThread();
  ProbeRun run = RunRefused(25);
  if (WIFEXITED(run.status) && WEXITSTATUS(run.status) == kLimitNotSettable) {
    GTEST_SKIP() << "RLIMIT_NICE cannot be raised here (no CAP_SYS_RESOURCE)";
  }
  ASSERT_TRUE(ExitedCleanly(run)) << run.out;
  int expected = std::min(base, std::max(kernel::NiceForPriority(0, base), -5));
  EXPECT_EQ(run.out, "1 0 " + std::to_string(expected));
}

}  // namespace
