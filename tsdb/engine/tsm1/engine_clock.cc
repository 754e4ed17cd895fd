#include "tsdb/engine/tsm1/engine_clock.h"

#include <thread>

namespace vorn::tsm1 {

namespace {

class systemTicker final : public Ticker {
 public:
  explicit systemTicker(std::chrono::nanoseconds period)
      : period_(period), next_(std::chrono::steady_clock::now() + period) {}

  bool Wait(const pool::Signal& stop) override {
    if (stop.WaitUntil(next_)) return false;
    // A tick missed while the owner was busy is delivered at once, then the
    // ticker keeps its period from now.
    const auto now = std::chrono::steady_clock::now();
    next_ += period_;
    if (next_ < now) next_ = now;
    return true;
  }

 private:
  const std::chrono::nanoseconds period_;
  std::chrono::steady_clock::time_point next_;
};

class systemClock final : public EngineClock {
 public:
  time_point Now() override { return std::chrono::system_clock::now(); }
  std::unique_ptr<Ticker> NewTicker(std::chrono::nanoseconds period) override {
    return std::make_unique<systemTicker>(period);
  }
  void Sleep(std::chrono::nanoseconds d) override { std::this_thread::sleep_for(d); }
};

}  // namespace

std::shared_ptr<EngineClock> SystemEngineClock() {
  static const std::shared_ptr<EngineClock> c = std::make_shared<systemClock>();
  return c;
}

}  // namespace vorn::tsm1
