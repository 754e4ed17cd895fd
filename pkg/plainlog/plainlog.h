// Plain-text line logs with a local date-and-time prefix.
//
// Each message is one line: the logger's prefix, the local date and time as
// "2009/01/23 01:23:23 ", the message, and a line end unless the message ends
// with one. Lines are written whole under a lock, so threads may share a
// logger.
#pragma once

#include <iosfwd>
#include <mutex>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace vorn::plainlog {

class Logger {
 public:
  // `out` (nullptr discards) must outlive the logger or be replaced first.
  Logger(std::ostream* out, std::string prefix);
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Redirects the log; nullptr switches it off.
  void SetOutput(std::ostream* out);

  void Print(std::string_view msg);

  template <typename... Args>
  void Printf(fmt::format_string<Args...> f, Args&&... args) {
    Print(fmt::format(f, std::forward<Args>(args)...));
  }

 private:
  std::mutex mu_;
  std::ostream* out_;
  const std::string prefix_;
};

// The process-wide log: standard error, no prefix.
Logger& Std();

// Shorthands for the process-wide log.
inline void SetOutput(std::ostream* out) { Std().SetOutput(out); }
inline void Print(std::string_view msg) { Std().Print(msg); }
template <typename... Args>
void Printf(fmt::format_string<Args...> f, Args&&... args) {
  Std().Print(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace vorn::plainlog
