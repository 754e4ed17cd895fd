// The time source, tickers and pauses of the storage engine's background
// work, taken from one object so that the loops can run on another clock.
#pragma once

#include <chrono>
#include <memory>

#include "pkg/pool/signal.h"

namespace vorn::tsm1 {

// Ticks at a fixed period from its creation. A tick that its owner misses
// while busy is kept (one at most), so the next wait returns at once.
class Ticker {
 public:
  virtual ~Ticker() = default;
  // Waits for the next tick or for stop; true for a tick, false once stop
  // has fired.
  virtual bool Wait(const pool::Signal& stop) = 0;
};

// Safe for concurrent use; tickers belong to the task that made them.
class EngineClock {
 public:
  using time_point = std::chrono::system_clock::time_point;

  virtual ~EngineClock() = default;
  virtual time_point Now() = 0;
  virtual std::unique_ptr<Ticker> NewTicker(std::chrono::nanoseconds period) = 0;
  // Pauses the calling thread.
  virtual void Sleep(std::chrono::nanoseconds d) = 0;
};

// The system clock, real tickers and real pauses.
std::shared_ptr<EngineClock> SystemEngineClock();

}  // namespace vorn::tsm1
