// The writer of the engine's crash test: opens an engine over
// <data dir> <wal dir> and writes batch after batch, from batch <first> on,
// printing each batch's number on its own line once WritePoints has
// returned, until it is killed. Its background tasks tick every 5 ms, and
// small caches are flushed, so that snapshots and compactions run all the
// time. Batch b holds, for each of kCrashSeries hosts h<j>, the integer
// b*1000+j at time b in the field v.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "tsdb/engine/tsm1/engine.h"
#include "tsdb/engine/tsm1/engine_crash_util.h"
#include "tsdb/engine/tsm1/point_test_util.h"
#include "tsdb/index_set_test_util.h"

namespace vorn::tsm1 {
namespace {

// The system clock with every period and pause cut to a 200th.
class fastClock final : public EngineClock {
 public:
  time_point Now() override { return sys_->Now(); }
  std::unique_ptr<Ticker> NewTicker(std::chrono::nanoseconds period) override {
    return sys_->NewTicker(period / 200);
  }
  void Sleep(std::chrono::nanoseconds d) override { sys_->Sleep(d / 200); }

 private:
  std::shared_ptr<EngineClock> sys_ = SystemEngineClock();
};

int run(const std::string& dir, const std::string& walDir, int64_t first) {
  auto index = std::make_shared<tsdb::testutil::FakeIndex>("db", true);
  auto e = NewEngine(1, index, dir, walDir, nullptr, TestOptions());
  e->WithClock(std::make_shared<fastClock>());
  e->CacheFlushMemorySizeThreshold = kCrashFlushBytes;
  if (Error err = e->Open()) {
    std::fprintf(stderr, "open: %s\n", err.message().c_str());
    return 1;
  }
  for (int64_t b = first;; b++) {
    if (Error err = e->WritePoints(testutil::Points(CrashBatch(b)))) {
      std::fprintf(stderr, "batch %lld: %s\n", static_cast<long long>(b), err.message().c_str());
      return 1;
    }
    std::printf("%lld\n", static_cast<long long>(b));
    std::fflush(stdout);
  }
}

}  // namespace
}  // namespace vorn::tsm1

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <data dir> <wal dir> <first batch>\n", argv[0]);
    return 2;
  }
  return vorn::tsm1::run(argv[1], argv[2], std::strtoll(argv[3], nullptr, 10));
}
