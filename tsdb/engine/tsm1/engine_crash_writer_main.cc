// The writer of the engine's crash test: opens an engine over
// <data dir> <wal dir> and writes batch after batch, from batch <first> on,
// printing each batch's number on its own line once WritePoints has
// returned, until it is killed. Its background tasks tick every 5 ms, and
// small caches are flushed, so that snapshots and compactions run all the
// time. Batch b holds, for each of kCrashSeries hosts h<j>, the integer
// b*1000+j at time b in the field v.
//
// Given <kind> <n> (CrashFileKind: 1 snapshot, 2 compaction), the engine is
// held when it is about to install the n-th new TSM file of that kind,
// which is then written in full under its temporary name: the program
// prints "held" on its own line and waits there to be killed, so that the
// test kills it at that moment whatever the machine's speed.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "tsdb/engine/tsm1/engine.h"
#include "tsdb/engine/tsm1/engine_crash_util.h"
#include "tsdb/engine/tsm1/point_test_util.h"
#include "tsdb/file_store_observer.h"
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

// Holds the n-th file of the kind asked for, as the header says.
class holdingObserver final : public tsdb::FileStoreObserver {
 public:
  holdingObserver(int kind, int n) : kind_(kind), left_(n) {}
  Error FileFinishing(const std::string& path) override {
    if (kind_ == 0 || CrashFileKind(path) != kind_ || --left_ > 0) return Error();
    std::printf("held\n");
    std::fflush(stdout);
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  Error FileUnlinking(const std::string&) override { return Error(); }

 private:
  const int kind_;
  std::atomic<int> left_;
};

int run(const std::string& dir, const std::string& walDir, int64_t first, int holdKind, int holdNth) {
  auto index = std::make_shared<tsdb::testutil::FakeIndex>("db", true);
  tsdb::EngineOptions opt = TestOptions();
  opt.FileStoreObserver = std::make_shared<holdingObserver>(holdKind, holdNth);
  auto e = NewEngine(1, index, dir, walDir, nullptr, opt);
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
  if (argc != 4 && argc != 6) {
    std::fprintf(stderr, "usage: %s <data dir> <wal dir> <first batch> [<kind> <n>]\n", argv[0]);
    return 2;
  }
  const int kind = argc == 6 ? std::atoi(argv[4]) : 0;
  const int nth = argc == 6 ? std::atoi(argv[5]) : 0;
  return vorn::tsm1::run(argv[1], argv[2], std::strtoll(argv[3], nullptr, 10), kind, nth);
}
