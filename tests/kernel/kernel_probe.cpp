// A small program linked like morvek (platform start-up, console, kernel) that the
// kernel tests run as a child process: what must hold across a whole process, its
// output bytes, its exit and its environment.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>

#include "kernel.h"
#include "kernel/time_scale.h"

namespace {

// Wide, narrow and wide again on one stdout, with text beyond ASCII.
int Mixed() {
  int wide = wprintf(L"Banner %d %ls|%s\n", 7, L"\u00e4\u20ac\U0001F600", "ascii");
  printf("\n\rnarrow %x", 0x2a);
  puts("");
  int wide2 = wprintf(L"usage: -%c\n", L's');
  printf("[%d %d]", wide, wide2);
  return 0;
}

// Longer than any first guess of the formatting buffer.
int Long() {
  std::wstring text(5000, L'x');
  text += L"\u00fc";
  int length = wprintf(L"%ls.", text.c_str());
  printf("[%d]", length);
  return 0;
}

// A killed process has lost nothing it printed.
int Killed() {
  printf("narrow ");
  wprintf(L"wide");
  raise(SIGKILL);
  return 1;
}

struct Printer {
  bool wide;
  HANDLE done;
};

DWORD PrintLines(LPVOID parameter) {
  const auto* printer = static_cast<const Printer*>(parameter);
  for (int i = 0; i < 200; ++i) {
    if (printer->wide) {
      wprintf(L"wide line %03d \u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\n", i);
    } else {
      puts("narrow line ..........................");
    }
  }
  if (printer->done != nullptr) SetEvent(printer->done);
  return 0;
}

// Lines of several threads, wide and narrow, each arrive whole.
int Threads() {
  constexpr int kPrinters = 4;
  Printer printers[kPrinters];
  HANDLE done[kPrinters];
  for (int i = 0; i < kPrinters; ++i) {
    done[i] = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    printers[i] = {i % 2 == 1, done[i]};
    CloseHandle(CreateThread(nullptr, 0, PrintLines, &printers[i], 0, nullptr));
  }
  for (HANDLE event : done) {
    if (WaitForSingleObject(event, 60000) != WAIT_OBJECT_0) return 1;
  }
  return 0;
}

DWORD WaitForever(LPVOID event) {
  WaitForSingleObject(static_cast<HANDLE>(event), INFINITE);
  return 0;
}

DWORD SignalAndPrint(LPVOID event) {
  for (DWORD i = 0;; ++i) {
    SetEventData(static_cast<HANDLE>(event), i);
    SetEvent(static_cast<HANDLE>(event));
    if (i % 64 == 0) printf("%u\n\r", i);
  }
}

DWORD WaitInLoop(LPVOID event) {
  for (;;) WaitForSingleObject(static_cast<HANDLE>(event), 5);
}

// main returns while other threads wait, signal, print and make threads.
int Exit() {
  HANDLE touch = CreateEventW(nullptr, FALSE, FALSE, L"EventTouch");
  HANDLE message = CreateEventW(nullptr, TRUE, FALSE, L"CanMessageReceived");
  CloseHandle(CreateThread(nullptr, 0, WaitForever, touch, 0, nullptr));
  CloseHandle(CreateThread(nullptr, 0, SignalAndPrint, message, 0, nullptr));
  CloseHandle(CreateThread(nullptr, 0, WaitInLoop, message, 0, nullptr));
  static const Printer printer = {false, nullptr};
  for (int i = 0; i < 20; ++i)
    CloseHandle(CreateThread(nullptr, 0, PrintLines, const_cast<Printer*>(&printer), 0, nullptr));
  Sleep(20);
  wprintf(L"main returns\n");
  return 0;
}

int TimeScale() {
  uint32_t factor = KernelTimeScale();
  setenv("KERNEL_TIME_SCALE", "7", 1);  // read once: too late now
  printf("%u %u", factor, KernelTimeScale());
  return 0;
}

// What descriptors 0, 1 and 2 are by main ("null", "closed" or "other"), written to
// the file at `path`, as stdout may be closed.
int Descriptors(const char* path) {
  struct stat null;
  if (stat("/dev/null", &null) != 0) return 2;
  std::string seen;
  for (int fd = 0; fd <= 2; ++fd) {
    struct stat info;
    const char* kind = "other";
    if (fstat(fd, &info) != 0) {
      kind = "closed";
    } else if (S_ISCHR(info.st_mode) && info.st_rdev == null.st_rdev) {
      kind = "null";
    }
    seen += (fd ? " " : "") + std::string(kind);
  }
  FILE* out = fopen(path, "w");
  if (out == nullptr) return 2;
  fputs(seen.c_str(), out);
  return fclose(out) == 0 ? 0 : 2;
}

// Without CAP_SYS_NICE and with RLIMIT_NICE = limit, asks for the most urgent
// priority and prints what is reported and which nice the thread got.
int Refused(const char* limitText) {
  rlim_t limit = std::strtoul(limitText, nullptr, 10);
  rlimit nice = {limit, limit};
  if (setrlimit(RLIMIT_NICE, &nice) != 0) return 3;  // a hard limit below it needs CAP_SYS_RESOURCE
  if (setresuid(65534, 65534, 65534) != 0) {
    perror("setresuid");
    return 2;
  }
  BOOL ok = CeSetThreadPriority(GetCurrentThread(), 0);
  printf("%d %d %d", ok, CeGetThreadPriority(GetCurrentThread()), getpriority(PRIO_PROCESS, 0));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "mixed") return Mixed();
  if (mode == "long") return Long();
  if (mode == "killed") return Killed();
  if (mode == "threads") return Threads();
  if (mode == "exit") return Exit();
  if (mode == "timescale") return TimeScale();
  if (mode == "descriptors" && argc > 2) return Descriptors(argv[2]);
  if (mode == "refused" && argc > 2) return Refused(argv[2]);
  fprintf(stderr, "kernel_probe: unknown mode\n");
  return 2;
}
