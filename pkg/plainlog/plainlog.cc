/*
 * Print builds the complete line in a local string before it takes the mutex, which then guards
 * only the output pointer and the write, so formatting in one thread does not hold up another.
 */
#include "pkg/plainlog/plainlog.h"

#include <ctime>
#include <iostream>

namespace vorn::plainlog {

Logger::Logger(std::ostream* out, std::string prefix) : out_(out), prefix_(std::move(prefix)) {}

void Logger::SetOutput(std::ostream* out) {
  std::lock_guard<std::mutex> lock(mu_);
  out_ = out;
}

void Logger::Print(std::string_view msg) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  std::string line = prefix_;
  line += fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                      tm.tm_hour, tm.tm_min, tm.tm_sec);
  line += msg;
  // The empty test comes first because back() on an empty view is undefined.
  if (msg.empty() || msg.back() != '\n') line.push_back('\n');

  std::lock_guard<std::mutex> lock(mu_);
  if (out_ == nullptr) return;
  out_->write(line.data(), static_cast<std::streamsize>(line.size()));
  out_->flush();
}

Logger& Std() {
  // Never deleted, so code that runs during static destruction can still log.
  static Logger* std_log = new Logger(&std::cerr, "");
  return *std_log;
}

}  // namespace vorn::plainlog
