// The pacer waits by sleeping: a paced sender's CPU time per frame against the frame's
// time on the bus (100 bits at 1 Mbit/s: 100 µs). The share is its "cpu_share"; the
// target is below one half, as a spinning sender would take all of it.
#include <benchmark/benchmark.h>
#include <time.h>

#include "cansdk/pacing/pacer.h"

namespace {

double Seconds(clockid_t clock) {
  timespec ts;
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec * 1e-9;
}

void PacedFrames(benchmark::State& state) {
  cansdk::Pacer pacer(1'000'000);
  constexpr int kFrames = 2000;  // 0.2 s of bus time
  double cpu = 0, elapsed = 0;
  for (auto _ : state) {
    const double cpuStart = Seconds(CLOCK_THREAD_CPUTIME_ID), start = Seconds(CLOCK_MONOTONIC);
    for (int i = 0; i < kFrames; ++i) pacer.Transmit(100, 0);
    cpu += Seconds(CLOCK_THREAD_CPUTIME_ID) - cpuStart;
    elapsed += Seconds(CLOCK_MONOTONIC) - start;
  }
  state.SetItemsProcessed(state.iterations() * kFrames);
  state.counters["cpu_share"] = cpu / elapsed;
  state.counters["cpu_us_per_frame"] = cpu * 1e6 / (static_cast<double>(state.iterations()) * kFrames);
}
BENCHMARK(PacedFrames)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
