// Kernel-internal time helpers: the time scale applied to durations and tick counts,
// kept apart from time_scale.h so that drivers and tests can reach the arithmetic.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "kernel.h"

namespace kernel {

// The factor a KERNEL_TIME_SCALE text gives: a whole number from 1 up, in decimal
// digits only; nothing for anything else (empty, zero, signs, blanks, trailing
// characters, too large).
std::optional<uint32_t> ParseTimeScale(std::string_view text);

// The real time a kernel duration of `milliseconds` lasts at the current scale.
// Not for INFINITE: callers treat that on their own.
std::chrono::nanoseconds ScaledDuration(DWORD milliseconds);

// Ticks that `elapsedNs` of real time add at `factor`, modulo 2^32. Exact for any
// elapsed time and factor, without 128-bit arithmetic (32-bit builds have none).
uint32_t ScaledTicks(uint64_t elapsedNs, uint32_t factor);

}  // namespace kernel
