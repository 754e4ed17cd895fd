// Structured loggers of the storage layers and commands.
//
// Every entry carries "ts" (UTC, microseconds), "lvl" and "msg", then the
// logger's fixed fields in the order they were added, then the entry's own
// fields. Three layouts: logfmt (key=value pairs), JSON (one object per line)
// and console (time, level and message separated by tabs, then the fields as
// one JSON object). A default-constructed Logger logs nowhere.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "logger/field.h"
#include "pkg/errors/error.h"

namespace vorn::logger {

enum class Level : int8_t { kDebug = -1, kInfo = 0, kWarn = 1, kError = 2 };

// "debug", "info", "warn", "error".
std::string_view LevelName(Level l);

// A destination of log entries. Each entry is written whole under the
// output's own mutex, so entries of concurrent loggers never interleave.
// Write failures are ignored: logging never reports them.
class Output {
 public:
  virtual ~Output() = default;
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  void WriteEntry(std::string_view entry) {
    std::lock_guard<std::mutex> lock(mu_);
    Write(entry);
  }
  // The file descriptor behind the output, or -1 when there is none.
  virtual int Fd() const { return -1; }

 protected:
  Output() = default;
  virtual void Write(std::string_view data) = 0;

 private:
  std::mutex mu_;
};

// An output on a file descriptor, which it does not own: the descriptor must
// stay open while loggers use the output.
class FdOutput : public Output {
 public:
  explicit FdOutput(int fd) : fd_(fd) {}
  int Fd() const override { return fd_; }

 protected:
  void Write(std::string_view data) override;

 private:
  int fd_;
};

// An output on a stream, which it does not own: the stream must stay open
// while loggers use the output. fd names the descriptor behind the stream,
// for terminal detection; -1 when there is none.
class StreamOutput : public Output {
 public:
  explicit StreamOutput(std::ostream* out, int fd = -1) : out_(out), fd_(fd) {}
  int Fd() const override { return fd_; }

 protected:
  void Write(std::string_view data) override;

 private:
  std::ostream* out_;
  int fd_;
};

// An output that keeps what is written to it, for entries that go to their
// real output later, in order (Logger::WriteEntries). Read Text once no
// logger writes to it any more.
class BufferOutput : public Output {
 public:
  BufferOutput() = default;
  const std::string& Text() const { return text_; }

 protected:
  void Write(std::string_view data) override { text_.append(data); }

 private:
  std::string text_;
};

// The process's standard error.
Output& Stderr();

// True when the output is a file descriptor of a terminal.
bool IsTerminal(const Output& out);

class Logger {
 public:
  // A logger that logs nowhere.
  Logger() = default;

  // A logger writing entries at or above `level` to `out` in the layout
  // `enc`. The output must outlive this logger and every logger derived from it.
  Logger(Output& out, Encoding enc, Level level);

  // A logger with the fields of this one followed by `fields`.
  Logger With(std::span<const Field> fields) const;
  Logger With(std::initializer_list<Field> fields) const {
    return With(std::span<const Field>(fields.begin(), fields.size()));
  }

  // A logger with the fields, layout and level of this one writing to out
  // (which must outlive it); a logger that logs nowhere stays so.
  Logger To(Output& out) const;
  // Writes entries as a logger of the same layout encoded them (the text of
  // a BufferOutput) to this logger's output, whole.
  void WriteEntries(std::string_view entries) const;

  bool Enabled(Level l) const { return core_ && l >= core_->level; }

  void Log(Level l, std::string_view msg, std::span<const Field> fields) const;
  void Debug(std::string_view msg, std::initializer_list<Field> f = {}) const { Log(Level::kDebug, msg, Span(f)); }
  void Info(std::string_view msg, std::initializer_list<Field> f = {}) const { Log(Level::kInfo, msg, Span(f)); }
  void Warn(std::string_view msg, std::initializer_list<Field> f = {}) const { Log(Level::kWarn, msg, Span(f)); }
  void Error(std::string_view msg, std::initializer_list<Field> f = {}) const { Log(Level::kError, msg, Span(f)); }

 private:
  struct Core {
    Output* out;
    Encoding enc;
    Level level;
  };
  static std::span<const Field> Span(std::initializer_list<Field> f) { return {f.begin(), f.size()}; }

  std::shared_ptr<const Core> core_;
  std::string fixed_;  // the fixed fields, already encoded with their separators
};

// The logging section of a configuration.
struct Config {
  std::string Format;                  // "auto" (or empty), "json" or "logfmt"
  logger::Level Level = logger::Level::kInfo;  // entries below it are dropped
  bool SuppressLogo = false;           // carried along; unused by the logger

  // A logger on `out` with a fresh "log_id" field. Fails with "unknown
  // logging format: %s" for "console" and for any unknown format.
  Result<Logger> New(Output& out) const;
};

// A logger on `out` with format "auto" and level info.
Logger New(Output& out);

// A fresh identifier (11 characters) from the package-wide generator.
std::string nextID();

// The fields the package names.
inline Field TraceID() { return String("trace_id", nextID()); }
inline Field OperationName(std::string_view name) { return String("op_name", name); }
inline Field OperationEventStart() { return String("op_event", "start"); }
inline Field OperationEventEnd() { return String("op_event", "end"); }
inline Field OperationElapsed(std::chrono::nanoseconds d) { return Duration("op_elapsed", d); }
inline Field Database(std::string_view name) { return String("db_instance", name); }
inline Field RetentionPolicy(std::string_view name) { return String("db_rp", name); }
inline Field Shard(uint64_t id) { return Uint64("db_shard_id", id); }

// A text field with the duration in its largest whole unit: 0s, 2y, 2w, 3d,
// 1h, 90m, 45s, or else whole milliseconds (1500ms).
Field DurationLiteral(std::string key, std::chrono::nanoseconds d);

// Logs msg + " (start)" on a logger derived with "trace_id", "op_name" and
// `fields`, and returns that logger with the action that logs msg + " (end)"
// with the elapsed time. The action may run once, on any task.
std::pair<Logger, std::function<void()>> NewOperation(const Logger& log, std::string_view msg,
                                                      std::string_view name,
                                                      std::initializer_list<Field> fields = {});

}  // namespace vorn::logger
