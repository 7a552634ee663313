// The real time of the kernel's shortest waits: Sleep(0), which only yields; a wait
// with time-out 0, which only polls; and a 5 s wait at time scale 10000, which the
// monitor and exchange tests make a thousand times and should last 0.5 ms.
#include <benchmark/benchmark.h>

#include "kernel.h"
#include "kernel/time_scale.h"

namespace {

void SleepZero(benchmark::State& state) {
  for (auto _ : state) Sleep(0);
}
BENCHMARK(SleepZero);

void WaitZero(benchmark::State& state) {
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  for (auto _ : state) benchmark::DoNotOptimize(WaitForSingleObject(event, 0));
  CloseHandle(event);
}
BENCHMARK(WaitZero);

void ScaledWait(benchmark::State& state) {
  KernelSetTimeScale(10000);
  HANDLE list[] = {CreateEventW(nullptr, FALSE, FALSE, nullptr), CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  for (auto _ : state) benchmark::DoNotOptimize(WaitForMultipleObjects(2, list, FALSE, 5000));
  for (HANDLE h : list) CloseHandle(h);
  KernelSetTimeScale(1);
}
BENCHMARK(ScaledWait)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
