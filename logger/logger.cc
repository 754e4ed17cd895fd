/*
 * Builds each log entry as one string and hands it to an output in a single call. A Logger is a
 * shared constant core (output, layout, level) plus the text of its fixed fields, which With
 * encodes once so that Log can paste it between the message and the entry's own fields. With and
 * To change a copy and leave the original alone. Config::New picks the layout and adds a log_id;
 * NewOperation ties a start and an end entry to one derived logger.
 */
#include "logger/logger.h"

#include <cerrno>
#include <unistd.h>

#include "pkg/format/json.h"
#include "pkg/snowflake/snowflake.h"

namespace vorn::logger {

std::string_view LevelName(Level l) {
  switch (l) {
    case Level::kDebug: return "debug";
    case Level::kInfo: return "info";
    case Level::kWarn: return "warn";
    case Level::kError: return "error";
  }
  return "unknown";
}

void FdOutput::Write(std::string_view data) {
  while (!data.empty()) {
    // write may take only part of the data, so the loop goes on with the rest; an interrupted call
    // is retried, and other errors drop what is left.
    const ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

void StreamOutput::Write(std::string_view data) {
  out_->write(data.data(), std::streamsize(data.size()));
  out_->flush();
}

Output& Stderr() {
  // Never destroyed, so that loggers stay usable while the process exits.
  static FdOutput* out = new FdOutput(STDERR_FILENO);
  return *out;
}

bool IsTerminal(const Output& out) {
  const int fd = out.Fd();
  return fd >= 0 && ::isatty(fd) == 1;
}

Logger::Logger(Output& out, Encoding enc, Level level)
    : core_(std::make_shared<const Core>(Core{&out, enc, level})) {}

Logger Logger::With(std::span<const Field> fields) const {
  Logger l = *this;
  if (!core_) return l;
  for (const Field& f : fields) AppendField(core_->enc, &l.fixed_, f);
  return l;
}

Logger Logger::To(Output& out) const {
  Logger l = *this;
  // The layout must carry over, since fixed_ is already encoded in it.
  if (core_) l.core_ = std::make_shared<const Core>(Core{&out, core_->enc, core_->level});
  return l;
}

void Logger::WriteEntries(std::string_view entries) const {
  // No level check and no added newline: Log did both when it made these entries.
  if (core_ && !entries.empty()) core_->out->WriteEntry(entries);
}

void Logger::Log(Level l, std::string_view msg, std::span<const Field> fields) const {
  if (!Enabled(l)) return;
  const Encoding enc = core_->enc;
  const auto now = std::chrono::system_clock::now();
  std::string e;
  e.reserve(128 + fixed_.size());
  switch (enc) {
    case Encoding::kLogfmt:
      e.append("ts=");
      AppendTime(&e, now);
      e.append(" lvl=");
      e.append(LevelName(l));
      e.append(" msg=");
      AppendLogfmtString(&e, msg);
      e.append(fixed_);
      for (const Field& f : fields) AppendField(enc, &e, f);
      break;
    case Encoding::kJSON:
      e.append("{\"lvl\":\"");
      e.append(LevelName(l));
      e.append("\",\"ts\":\"");
      AppendTime(&e, now);
      e.append("\",\"msg\":");
      format::AppendJSONString(&e, msg);
      e.append(fixed_);
      for (const Field& f : fields) AppendField(enc, &e, f);
      e.push_back('}');
      break;
    case Encoding::kConsole: {
      AppendTime(&e, now);
      e.push_back('\t');
      e.append(LevelName(l));
      e.push_back('\t');
      e.append(msg);
      std::string obj = fixed_;
      for (const Field& f : fields) AppendField(enc, &obj, f);
      if (!obj.empty()) {
        // Every encoded field starts with ", "; the first one drops it.
        e.append("\t{");
        // obj is a std::string, so 2 is a start position: , "a": 1 becomes {"a": 1}. With a char
        // pointer it would be a length.
        e.append(obj, 2);
        e.push_back('}');
      }
      break;
    }
  }
  e.push_back('\n');
  core_->out->WriteEntry(e);
}

Result<Logger> Config::New(Output& out) const {
  std::string format = Format;
  // Checked before auto is resolved: console is refused as a configured name, yet auto may still
  // choose it for a terminal below.
  if (format == "console") return Failf("unknown logging format: {}", format);
  if (format.empty() || format == "auto") format = IsTerminal(out) ? "console" : "logfmt";
  Encoding enc;
  if (format == "json") {
    enc = Encoding::kJSON;
  } else if (format == "logfmt") {
    enc = Encoding::kLogfmt;
  } else if (format == "console") {
    enc = Encoding::kConsole;
  } else {
    return Failf("unknown logging format: {}", format);
  }
  return Logger(out, enc, Level).With({String("log_id", nextID())});
}

Logger New(Output& out) {
  Config c;
  c.Format = "auto";
  return c.New(out).value_or(Logger());
}

std::string nextID() {
  static snowflake::Generator gen(0);
  return gen.NextString();
}

Field DurationLiteral(std::string key, std::chrono::nanoseconds d) {
  struct Unit {
    int64_t ns;
    const char* suffix;
  };
  static constexpr Unit kUnits[] = {
      {int64_t{365} * 86400 * 1000000000, "y"}, {int64_t{7} * 86400 * 1000000000, "w"},
      {int64_t{86400} * 1000000000, "d"},       {int64_t{3600} * 1000000000, "h"},
      {int64_t{60} * 1000000000, "m"},          {int64_t{1000000000}, "s"},
  };
  const int64_t n = d.count();
  // Zero divides evenly by every unit and would come out as 0y.
  if (n == 0) return String(std::move(key), "0s");
  for (const Unit& u : kUnits) {
    // Units run from largest to smallest and the first exact divisor wins: 5400 s isn't a whole
    // number of hours, so it gives 90m, while 14 days give 2w.
    if (n % u.ns == 0) return String(std::move(key), fmt::format("{}{}", n / u.ns, u.suffix));
  }
  // What gets here isn't whole seconds; a part below a millisecond is cut off, so 1500000 ns gives
  // 1ms.
  return String(std::move(key), fmt::format("{}ms", n / 1000000));
}

std::pair<Logger, std::function<void()>> NewOperation(const Logger& log, std::string_view msg,
                                                      std::string_view name,
                                                      std::initializer_list<Field> fields) {
  std::vector<Field> all{TraceID(), OperationName(name)};
  all.insert(all.end(), fields.begin(), fields.end());
  const auto start = std::chrono::steady_clock::now();
  Logger op = log.With(all);
  op.Info(std::string(msg) + " (start)", {OperationEventStart()});
  // The action holds copies of the logger and the message, since the text behind msg may be gone
  // when it runs; the output must still exist then. Both entries carry op's trace_id.
  auto end = [op, msg = std::string(msg), start] {
    op.Info(msg + " (end)",
            {OperationEventEnd(), OperationElapsed(std::chrono::steady_clock::now() - start)});
  };
  return {op, std::move(end)};
}

}  // namespace vorn::logger
