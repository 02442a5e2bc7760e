// Call latencies in fixed log-linear buckets: constant memory and no allocation per sample, at
// the price of percentiles exact only to about 6 % (each power of two is split in 16).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>

namespace tarvex::agent_sim {

class LatencyHistogram {
 public:
  void record(std::chrono::microseconds latency);

  std::uint64_t count() const { return count_; }
  std::chrono::microseconds max() const { return std::chrono::microseconds(max_); }
  // The upper bound of the bucket holding the sample at fraction `q` (0 to 1) of the sorted
  // samples, never above the largest sample; zero when there are none.
  std::chrono::microseconds percentile(double q) const;

 private:
  static constexpr int kSubBits = 4;
  static constexpr int kSub = 1 << kSubBits;
  // Values below kSub get a bucket each; then 16 buckets per power of two up to 2^63.
  static constexpr int kBuckets = kSub + (64 - kSubBits) * kSub;

  static int bucket_of(std::uint64_t us);
  static std::uint64_t upper_bound_of(int bucket);

  std::array<std::uint64_t, kBuckets> buckets_{};
  std::uint64_t count_ = 0;
  std::uint64_t max_ = 0;
};

}  // namespace tarvex::agent_sim
