// The bus is a timeline: a frame starts when the bus is free (or now, if it is idle)
// and keeps it busy for its bit length; BusTime books it and sleeps where it must.
#include "cansdk/pacing/pacer.h"

namespace cansdk {

namespace {

constexpr uint64_t kNsPerSecond = 1'000'000'000;

}  // namespace

void Pacer::SetBitRate(uint32_t bitRate) {
  bitRate_.store(bitRate, std::memory_order_relaxed);
  remainder_ = 0;
}

int64_t Pacer::Transmit(unsigned bits, uint32_t key) {
  const uint32_t bitRate = bitRate_.load(std::memory_order_relaxed);
  const uint64_t numerator = static_cast<uint64_t>(bits) * kNsPerSecond + remainder_;
  remainder_ = numerator % bitRate;
  const auto lengthNs = static_cast<int64_t>(numerator / bitRate);
  const int64_t start = time_->Book(lengthNs, key, aheadNs_, resumeNs_);
  return start + lengthNs;
}

int64_t Pacer::LengthNs(unsigned bits) const {
  return static_cast<int64_t>(static_cast<uint64_t>(bits) * kNsPerSecond / bitRate_.load(std::memory_order_relaxed));
}

void Pacer::Heard(unsigned bits, int64_t endNs) { time_->Heard(LengthNs(bits), endNs); }

}  // namespace cansdk
