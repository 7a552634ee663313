// Kernel time can run faster than the wall clock, so that tests can cover waits of
// minutes in seconds. The factor comes from the platform setting KERNEL_TIME_SCALE
// (default 1; a value that is no factor is said on stderr and means 1) or from
// KernelSetTimeScale; Sleep, wait time-outs and GetTickCount all follow it, the CAN
// bus's own timing does not.
#pragma once

#include <cstdint>

void KernelSetTimeScale(uint32_t factor);
uint32_t KernelTimeScale();
