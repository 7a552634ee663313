// Ctrl+C (SIGINT) is a touch while a thread waits on "EventTouch" and ends the program
// otherwise. Each case runs the driver in a child process, so this runner survives.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/unique_fd.h"
#include "emulator.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kGenerous = std::chrono::seconds(30);

std::string Describe(int status) {
  if (WIFEXITED(status)) return "exited with " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("killed by ") + strsignal(WTERMSIG(status));
  return "status " + std::to_string(status);
}

// The child program, its stdin, stdout and stderr. TOUCH_DEVICE names nothing, so it
// has no touch screen (and says so in one line) and only Ctrl+C can touch.
constexpr const char* kNoTouchScreen =
    "TOUCH: TOUCH_DEVICE=/nonexistent/touch-device: No such file or directory: no touch screen\n";
class Child {
 public:
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  ::testing::AssertionResult Start(const char* mode, bool interruptIgnored) {
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
      return ::testing::AssertionFailure() << "pipe: " << strerror(errno);
    }
    // Everything the child needs is made before fork: after it, only exec.
    std::vector<std::string> environment = {"TOUCH_DEVICE=/nonexistent/touch-device"};
    for (char** entry = environ; *entry != nullptr; ++entry) {
      if (strncmp(*entry, "TOUCH_DEVICE=", 13) != 0) environment.push_back(*entry);
    }
    std::vector<char*> envp;
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<std::string> command = test_support::ChildCommand(TOUCH_INTERRUPT_CHILD, {mode});
    std::vector<char*> argv;
    for (std::string& word : command) argv.push_back(word.data());
    argv.push_back(nullptr);

    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], STDIN_FILENO);
      dup2(out[1], STDOUT_FILENO);
      dup2(err[1], STDERR_FILENO);
      // A handler of this runner would reset on exec anyway; ignoring survives it.
      signal(SIGINT, interruptIgnored ? SIG_IGN : SIG_DFL);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      execvpe(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    input_ = platform::UniqueFd(in[1]);
    output_ = platform::UniqueFd(out[0]);
    errors_ = platform::UniqueFd(err[0]);
    if (pid_ < 0) return ::testing::AssertionFailure() << "fork: " << strerror(errno);
    return ::testing::AssertionSuccess();
  }

  // The next line of stdout without its line feed; what came so far at the time limit or the end.
  std::string ReadLine() {
    const auto end = Clock::now() + kGenerous;
    for (;;) {
      if (size_t at = pending_.find('\n'); at != std::string::npos) {
        std::string line = pending_.substr(0, at);
        pending_.erase(0, at + 1);
        return line;
      }
      std::string more = ReadSome(output_.get(), end);
      if (more.empty()) return std::exchange(pending_, "");
      pending_ += more;
    }
  }

  void Interrupt() { kill(pid_, SIGINT); }
  void EndInput() { input_ = platform::UniqueFd(); }

  // How the child ended, or nothing when it did not end in time (then it is killed).
  std::optional<int> Wait() {
    for (auto end = Clock::now() + kGenerous; Clock::now() < end;) {
      int status;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return status;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return std::nullopt;
  }

  // After Wait: whatever else the child printed.
  std::string RestOfOutput() { return pending_ + ReadAll(output_.get()); }
  std::string Errors() { return ReadAll(errors_.get()); }

 private:
  static std::string ReadSome(int fd, Clock::time_point end) {
    char buffer[256];
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      if (left <= 0) return "";
      pollfd ready = {fd, POLLIN, 0};
      int polled = poll(&ready, 1, static_cast<int>(left));
      if (polled < 0 && errno == EINTR) continue;
      if (polled <= 0) return "";
      ssize_t got = read(fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      return got > 0 ? std::string(buffer, static_cast<size_t>(got)) : "";
    }
  }
  static std::string ReadAll(int fd) {
    std::string all;
    for (std::string more; !(more = ReadSome(fd, Clock::now() + kGenerous)).empty();) all += more;
    return all;
  }

  pid_t pid_ = -1;
  platform::UniqueFd input_, output_, errors_;
  std::string pending_;
};

TEST(InterruptTouch, CtrlCWhileAThreadWaitsIsATouchAndTheProgramLivesOn) {
  Child child;
  ASSERT_TRUE(child.Start("wait", false));
  ASSERT_EQ(child.ReadLine(), "waiting");
  child.Interrupt();
  EXPECT_EQ(child.ReadLine(), "touched");

  // The wait has ended, nobody waits any more: now Ctrl+C ends the program.
  child.Interrupt();
  std::optional<int> status = child.Wait();
  ASSERT_TRUE(status.has_value()) << "still running after the second Ctrl+C";
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGINT) << Describe(*status);
  EXPECT_EQ(child.Errors(), kNoTouchScreen);
}

TEST(InterruptTouch, CtrlCWithNobodyWaitingActsAsWithoutTheDriver) {
  struct Case {
    bool ignoredAtStart;
    bool killed;  // by SIGINT; else it exits 0 at the end of its input
  };
  const Case cases[] = {{false, true}, {true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ignoredAtStart ? "SIGINT ignored at start" : "SIGINT at its default");
    Child child;
    ASSERT_TRUE(child.Start("idle", c.ignoredAtStart));
    ASSERT_EQ(child.ReadLine(), "ready");
    child.Interrupt();
    // Killed, it ends by the signal alone, however late it takes it (qemu-user defers
    // signals); else it ends at the end of its input.
    if (!c.killed) child.EndInput();
    std::optional<int> status = child.Wait();
    ASSERT_TRUE(status.has_value()) << "still running";
    if (c.killed) {
      EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGINT) << Describe(*status);
    } else {
      EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << Describe(*status);
    }
    // Without a touch screen the driver prints nothing but the line that says so.
    EXPECT_EQ(child.RestOfOutput(), "");
    EXPECT_EQ(child.Errors(), kNoTouchScreen);
  }
}

}  // namespace
