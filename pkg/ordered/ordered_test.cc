#include "pkg/ordered/ordered.h"

#include <atomic>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vorn::ordered {
namespace {

// Work of a size that varies from job to job, so that later jobs often
// finish first.
uint64_t Spin(uint64_t n) {
  uint64_t x = n;
  for (uint64_t i = 0; i < n; ++i) x = x * 6364136223846793005ULL + 1442695040888963407ULL;
  return x;
}

TEST(Pipeline, ResultsArriveInSubmissionOrderWithinTheWindow) {
  for (unsigned workers : {0u, 1u, 2u, 8u}) {
    SCOPED_TRACE(workers);
    const size_t window = 5;
    std::atomic<int> inFlight{0}, maxInFlight{0};
    std::vector<int> got;
    std::mt19937_64 rng(1);
    {
      Pipeline<std::pair<int, uint64_t>> p(workers, window, [&](std::pair<int, uint64_t>& r) {
        got.push_back(r.first);
        --inFlight;
      });
      for (int i = 0; i < 300; ++i) {
        const uint64_t spin = rng() % 20000;
        const int now = ++inFlight;
        int m = maxInFlight.load();
        while (now > m && !maxInFlight.compare_exchange_weak(m, now)) {
        }
        p.Submit([i, spin] { return std::make_pair(i, Spin(spin)); });
      }
      p.Finish();
      EXPECT_EQ(inFlight.load(), 0);
    }
    ASSERT_EQ(got.size(), 300u);
    for (int i = 0; i < 300; ++i) ASSERT_EQ(got[size_t(i)], i);
    // The job being submitted counts too.
    EXPECT_LE(maxInFlight.load(), int(window) + 1);
  }
}

// Without workers each job runs inside Submit and is consumed before
// Submit returns, on the calling thread.
TEST(Pipeline, WithoutWorkersJobsRunInline) {
  std::vector<std::string> log;
  Pipeline<int> p(1, 4, [&](int& r) { log.push_back("consume " + std::to_string(r)); });
  const auto caller = std::this_thread::get_id();
  for (int i = 0; i < 3; ++i) {
    p.Submit([&, i] {
      EXPECT_EQ(std::this_thread::get_id(), caller);
      log.push_back("run " + std::to_string(i));
      return i;
    });
    log.push_back("submitted");
  }
  EXPECT_EQ(log, (std::vector<std::string>{"run 0", "consume 0", "submitted", "run 1", "consume 1", "submitted",
                                           "run 2", "consume 2", "submitted"}));
}

// Results left when the pipeline goes are consumed first.
TEST(Pipeline, DestructionConsumesWhatIsPending) {
  std::vector<int> got;
  {
    Pipeline<int> p(4, 100, [&](int& r) { got.push_back(r); });
    for (int i = 0; i < 50; ++i) p.Submit([i] { return i * 2; });
  }
  ASSERT_EQ(got.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(got[size_t(i)], i * 2);
}

}  // namespace
}  // namespace vorn::ordered
