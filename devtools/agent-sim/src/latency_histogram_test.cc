// Percentiles of the latency histogram against the exact ones of known sample sets.
#include "latency_histogram.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

namespace tarvex::agent_sim {
namespace {

using std::chrono::microseconds;

// The exact percentile by the same rank rule: the smallest sample covering fraction q.
std::int64_t exact(std::vector<std::int64_t> samples, double q) {
  std::sort(samples.begin(), samples.end());
  auto rank = std::max<std::size_t>(1, static_cast<std::size_t>(std::ceil(q * static_cast<double>(samples.size()))));
  return samples[rank - 1];
}

TEST(LatencyHistogram, PercentilesWithinOneBucketOfTheExactValue) {
  struct Case {
    const char* name;
    std::function<std::vector<std::int64_t>()> samples;
  };
  const Case cases[] = {
      {"one sample", [] { return std::vector<std::int64_t>{4321}; }},
      {"small values are exact",
       [] {
         std::vector<std::int64_t> v;
         for (int i = 0; i < 16; ++i) v.push_back(i);
         return v;
       }},
      {"uniform 1 us to 100 ms",
       [] {
         std::vector<std::int64_t> v;
         for (std::int64_t i = 1; i <= 100'000; i += 7) v.push_back(i);
         return v;
       }},
      {"slow tail: 990 at 1 ms, 10 at 2 s",
       [] {
         std::vector<std::int64_t> v(990, 1000);
         v.insert(v.end(), 10, 2'000'000);
         return v;
       }},
      {"hours", [] { return std::vector<std::int64_t>{3'600'000'000LL, 7'200'000'000LL}; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto samples = c.samples();
    LatencyHistogram histogram;
    for (auto s : samples) histogram.record(microseconds(s));
    EXPECT_EQ(histogram.count(), samples.size());
    EXPECT_EQ(histogram.max().count(), *std::max_element(samples.begin(), samples.end()));
    for (double q : {0.0, 0.5, 0.9, 0.99, 1.0}) {
      auto want = exact(samples, q);
      auto got = histogram.percentile(q).count();
      // Never below the true value, and above it by less than one bucket (1/16 of its octave).
      EXPECT_GE(got, want) << "q=" << q;
      EXPECT_LE(got, want + want / 16 + 1) << "q=" << q;
    }
  }
}

TEST(LatencyHistogram, EmptyAndNegative) {
  LatencyHistogram histogram;
  EXPECT_EQ(histogram.percentile(0.5).count(), 0);
  histogram.record(microseconds(-5));  // a clock step back counts as zero
  EXPECT_EQ(histogram.percentile(1.0).count(), 0);
  EXPECT_EQ(histogram.count(), 1u);
}

}  // namespace
}  // namespace tarvex::agent_sim
