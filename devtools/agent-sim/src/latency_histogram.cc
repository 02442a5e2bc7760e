// Bucket arithmetic of the latency histogram.
#include "latency_histogram.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace tarvex::agent_sim {

// Values below 16 get their own bucket; above that the top set bit picks the power of two and the
// next four bits the sixteenth within it. For 1000: exponent 9, sub (1000 >> 5) & 15 = 15, bucket
// 16 + 5*16 + 15 = 111.
int LatencyHistogram::bucket_of(std::uint64_t us) {
  if (us < kSub) return static_cast<int>(us);
  int exponent = std::bit_width(us) - 1;  // us lies in [2^exponent, 2^(exponent+1))
  auto sub = static_cast<int>((us >> (exponent - kSubBits)) & (kSub - 1));
  return kSub + (exponent - kSubBits) * kSub + sub;
}

// Inverts bucket_of to the largest value in the bucket: bucket 111 gives exponent 9, sub 15, width
// 32, so 512 + 16*32 - 1 = 1023.
std::uint64_t LatencyHistogram::upper_bound_of(int bucket) {
  if (bucket < kSub) return static_cast<std::uint64_t>(bucket);
  int exponent = (bucket - kSub) / kSub + kSubBits;
  auto sub = static_cast<std::uint64_t>((bucket - kSub) % kSub);
  std::uint64_t width = std::uint64_t{1} << (exponent - kSubBits);
  return (std::uint64_t{1} << exponent) + (sub + 1) * width - 1;
}

void LatencyHistogram::record(std::chrono::microseconds latency) {
  auto us = static_cast<std::uint64_t>(std::max<std::int64_t>(latency.count(), 0));
  ++buckets_[bucket_of(us)];
  ++count_;
  max_ = std::max(max_, us);
}

std::chrono::microseconds LatencyHistogram::percentile(double q) const {
  if (count_ == 0) return std::chrono::microseconds(0);
  q = std::clamp(q, 0.0, 1.0);
  // The rank of the wanted sample, 1-based: the smallest rank covering fraction q.
  auto rank = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::ceil(q * static_cast<double>(count_))));
  std::uint64_t seen = 0;
  for (int bucket = 0; bucket < kBuckets; ++bucket) {
    seen += buckets_[bucket];
    if (seen >= rank) {
      // Capping at max_ keeps the top value exact: a single sample of 1000 reports 1000, not its
      // bucket's bound 1023.
      return std::chrono::microseconds(static_cast<std::int64_t>(std::min(upper_bound_of(bucket), max_)));
    }
  }
  return max();
}

}  // namespace tarvex::agent_sim
