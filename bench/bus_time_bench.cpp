// What sharing one bus costs its senders: n processes, each a paced node of one shared
// bus time at 1 Mbit/s, send half a second of the exchange's frames between them, all
// at once. Shown: their rate together against the bus's capacity for those frames, and
// the CPU each node spends per frame it sends (its "cpu_us_per_frame_per_node"), which
// should stay near one sender's as n grows. Each node has its own processor when the
// machine has enough; sleeping, not spinning, is what keeps the figure flat.
#include <benchmark/benchmark.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cansdk/pacing/bus_time.h"
#include "cansdk/pacing/pacer.h"
#include "common/monotonic.h"

namespace {

constexpr unsigned kFrameBits = 57;              // the exchange's frames: 56.69 bits on average
constexpr int64_t kFrameNs = kFrameBits * 1000;  // at 1 Mbit/s
constexpr uint32_t kKey = 0x222u << 21;          // all contend with the same identifier
constexpr int kBusFrames = 8772;                 // half a second of them
constexpr double kCapacity = 1e6 / kFrameBits;

struct Result {
  int64_t endNs;  // of the last frame it booked
  double cpuSeconds;
  long sleeps;  // voluntary context switches
  int frames;
};

long Sleeps() {
  rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_nvcsw;
}

double CpuSeconds() {
  rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

void SendersOnOneBus(benchmark::State& state) {
  const int senders = static_cast<int>(state.range(0));
  const std::string name = "/morvek-bench-bus-time-" + std::to_string(getpid());
  void* memory = mmap(nullptr, sizeof(Result) * senders + sizeof(int64_t), PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  auto* results = static_cast<Result*>(memory);
  double perNode = 0, rate = 0, sleepsPerFrame = 0;
  for (auto _ : state) {
    int go[2];
    if (pipe(go) != 0) state.SkipWithError("pipe");
    std::vector<pid_t> children;
    for (int i = 0; i < senders; ++i) {
      const pid_t child = fork();
      if (child == 0) {
        close(go[1]);
        std::string error;
        std::unique_ptr<cansdk::BusTime> time = cansdk::BusTime::OpenShared(name, static_cast<uint16_t>(i + 1), error);
        if (!time) _exit(1);
        char byte;
        if (read(go[0], &byte, 1) != 0) _exit(1);  // all start when the pipe closes
        const double cpuStart = CpuSeconds();
        const long sleepsStart = Sleeps();
        const int frames = kBusFrames / senders;
        int64_t end = 0;
        for (int k = 0; k < frames; ++k) {
          end = time->Book(kFrameNs, kKey, cansdk::Pacer::kQueueAheadNs, cansdk::Pacer::kResumeNs) + kFrameNs;
        }
        results[i] = {end, CpuSeconds() - cpuStart, Sleeps() - sleepsStart, frames};
        time.reset();  // _exit runs no destructor: the last node to leave removes the segment
        _exit(0);
      }
      children.push_back(child);
    }
    close(go[0]);
    usleep(200'000);  // let every child open the bus time
    const int64_t start = platform::MonotonicNs();
    close(go[1]);
    bool failed = false;
    for (pid_t child : children) {
      int status;
      waitpid(child, &status, 0);
      failed |= !WIFEXITED(status) || WEXITSTATUS(status) != 0;
    }
    if (failed) state.SkipWithError("a sender failed");
    double cpuPerFrame = 0;
    int frames = 0;
    int64_t end = start;
    for (int i = 0; i < senders; ++i) {
      end = std::max(end, results[i].endNs);
      cpuPerFrame += results[i].cpuSeconds / results[i].frames;
      sleepsPerFrame += static_cast<double>(results[i].sleeps) / results[i].frames / senders;
      frames += results[i].frames;
    }
    perNode += cpuPerFrame / senders;
    rate += frames / ((end - start) * 1e-9);  // the bus's time, not when the booking ended
  }
  munmap(memory, sizeof(Result) * senders + sizeof(int64_t));
  const double runs = static_cast<double>(state.iterations());
  state.counters["cpu_us_per_frame_per_node"] = perNode / runs * 1e6;
  state.counters["sleeps_per_frame"] = sleepsPerFrame / runs;
  state.counters["frames_per_s"] = rate / runs;
  state.counters["of_capacity_pct"] = 100 * rate / runs / kCapacity;
}
BENCHMARK(SendersOnOneBus)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
