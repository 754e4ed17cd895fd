/*
 * Checks what loggers write by capturing the bytes and either matching whole lines against regular
 * expressions or parsing them as JSON. Most tests follow one path: a Config or a Logger
 * constructor ties a logger to a CaptureOutput, entries are logged, and Lines() splits the
 * captured text for comparison. Timestamps and generated IDs differ between runs, so they are
 * matched by shape, and IDs are compared only with others from the same run. The first two tests
 * call the time and duration encoders directly, without a logger.
 */
#include "logger/logger.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

namespace vorn::logger {
namespace {

using std::chrono::nanoseconds;

// Captures entries; reports the given descriptor as its own.
class CaptureOutput : public Output {
 public:
  explicit CaptureOutput(int fd = -1) : fd_(fd) {}
  int Fd() const override { return fd_; }
  // getline drops the newline and gives no extra element for a final one: "a\nb\n" yields two
  // lines. An unterminated tail would count as a line too, so a test that cares about the last
  // newline must look at data().
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    std::istringstream in(data_);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  const std::string& data() const { return data_; }

 protected:
  // Takes no lock of its own; the concurrent test depends on calls arriving here one at a time.
  void Write(std::string_view d) override { data_.append(d); }

 private:
  int fd_;
  std::string data_;
};

// A refused format marks the test as failed but does not stop it: the caller gets a default
// Logger, which writes nowhere.
Logger MustNew(Output& out, std::string format, Level level = Level::kInfo) {
  Config c;
  c.Format = std::move(format);
  c.Level = level;
  auto l = c.New(out);
  EXPECT_TRUE(l.has_value()) << (l ? "" : l.error().message());
  return l.value_or(Logger());
}

const char kTS[] = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)";
const char kID[] = "[0-9A-Z_a-z~]{11}";

// The parser rejects text after the root value, so two entries run together on one line fail here
// as well.
rapidjson::Document ParseJSON(const std::string& line) {
  rapidjson::Document d;
  d.Parse(line.data(), line.size());
  EXPECT_FALSE(d.HasParseError()) << line;
  EXPECT_TRUE(d.IsObject()) << line;
  return d;
}

// Members come in the order of the text and duplicates are kept, so comparing the list checks
// order and uniqueness at once.
std::vector<std::string> Keys(const rapidjson::Value& obj) {
  std::vector<std::string> keys;
  for (auto it = obj.MemberBegin(); it != obj.MemberEnd(); ++it) keys.emplace_back(it->name.GetString());
  return keys;
}

TEST(EncodingTest, TimeIsUTCWithMicroseconds) {
  // The process's zone must not matter.
  setenv("TZ", "Asia/Tokyo", 1);
  tzset();
  using std::chrono::system_clock;
  struct Case {
    int64_t ns;
    const char* want;
  };
  // Digits below a microsecond are cut, not rounded: ...123456789 ns ends in .123456. The value
  // -1000 lies one microsecond before the epoch, so date and time must borrow from the previous
  // day.
  const Case cases[] = {
      {0, "1970-01-01T00:00:00.000000Z"},
      {1700000000123456789, "2023-11-14T22:13:20.123456Z"},
      {951782400000001000, "2000-02-29T00:00:00.000001Z"},
      {-1000, "1969-12-31T23:59:59.999999Z"},
  };
  for (const Case& c : cases) {
    std::string s;
    // The clock's own tick may be coarser than a nanosecond, and such a conversion does not
    // compile without the explicit cast.
    AppendTime(&s, system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(nanoseconds(c.ns))));
    EXPECT_EQ(s, c.want) << c.ns;
  }
  // The zone is process-wide state; tests that run later in this process see UTC, not the zone it
  // started with.
  setenv("TZ", "UTC", 1);
  tzset();
}

TEST(EncodingTest, DurationIsMillisecondsWithThreeDecimals) {
  // Unlike times, durations round: 12345678 ns is 12.345678 ms and gives 12.346, and 1500 ns is
  // 0.0015 ms and gives 0.002. The unit stays ms even for an hour.
  const std::pair<int64_t, const char*> cases[] = {
      {12345678, "12.346ms"}, {12345000, "12.345ms"}, {0, "0.000ms"}, {1500, "0.002ms"}, {-1500000, "-1.500ms"}, {3600000000000, "3600000.000ms"}};
  for (const auto& [ns, want] : cases) {
    std::string s;
    AppendDuration(&s, nanoseconds(ns));
    EXPECT_EQ(s, want);
  }
}

TEST(LoggerTest, LogfmtEntry) {
  CaptureOutput out;
  Logger log = MustNew(out, "logfmt").With({String("component", "filestore")});
  // The id is the largest 64-bit value, which would print as -1 if it passed through a signed
  // type.
  log.Info("hello world", {Int64("n", -3), String("path", "a b\"c"), Duration("took", nanoseconds(1500000)),
                           Bool("ok", true), Uint64("id", 18446744073709551615u), String("empty", "")});
  auto lines = out.Lines();
  ASSERT_EQ(lines.size(), 1u);
  const std::regex re(std::string("ts=") + kTS + " lvl=info msg=\"hello world\" log_id=" + kID +
                      R"( component=filestore n=-3 path="a b\\"c" took=1.500ms ok=true id=18446744073709551615 empty="")");
  EXPECT_TRUE(std::regex_match(lines[0], re)) << lines[0];
  EXPECT_EQ(out.data().back(), '\n');
}

TEST(LoggerTest, JSONEntriesParseWithKeysInOrder) {
  CaptureOutput out;
  Logger log = MustNew(out, "json").With({Database("db\n<1>"), Shard(7)});
  // Eight single bytes plus the three of U+2028 make 11. The byte \xff can't occur in UTF-8, so
  // the key is expected back with U+FFFD (ef bf bd) in its place.
  const std::string nasty("q\"b\\s\x01\xff\t\u2028", 11);
  log.Warn(nasty, {String(nasty, nasty), Float64("f", 0.25), Float64("nan", std::nan("")),
                   Duration("d", nanoseconds(12345678)), Err(NewError("boom"))});
  auto lines = out.Lines();
  ASSERT_EQ(lines.size(), 1u);
  auto d = ParseJSON(lines[0]);
  EXPECT_EQ(Keys(d), (std::vector<std::string>{"lvl", "ts", "msg", "log_id", "db_instance", "db_shard_id",
                                               std::string("q\"b\\s\x01\xef\xbf\xbd\t\u2028"), "f", "nan", "d",
                                               "error"}));
  EXPECT_STREQ(d["lvl"].GetString(), "warn");
  EXPECT_TRUE(std::regex_match(d["ts"].GetString(), std::regex(kTS)));
  EXPECT_TRUE(std::regex_match(d["log_id"].GetString(), std::regex(kID)));
  EXPECT_STREQ(d["db_instance"].GetString(), "db\n<1>");
  EXPECT_TRUE(d["db_shard_id"].IsUint64() && d["db_shard_id"].GetUint64() == 7);
  EXPECT_TRUE(d["f"].IsDouble() && d["f"].GetDouble() == 0.25);
  // JSON has no number for NaN, so the value is expected as a string.
  EXPECT_STREQ(d["nan"].GetString(), "NaN");
  EXPECT_STREQ(d["d"].GetString(), "12.346ms");
  EXPECT_STREQ(d["error"].GetString(), "boom");
  // HTML characters are escaped in the raw line.
  EXPECT_NE(lines[0].find(R"(db\n\u003c1\u003e)"), std::string::npos) << lines[0];
}

TEST(LoggerTest, ConsoleEntry) {
  CaptureOutput out;
  // Built by constructor because Config refuses the name "console". This route also adds no
  // log_id, so the first entry ends right after its message, with no tab or empty braces.
  Logger log(out, Encoding::kConsole, Level::kDebug);
  log.Debug("no fields");
  log.With({String("log_id", "abc")}).Error("failed", {Int64("n", 2)});
  auto lines = out.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(std::string(kTS) + "\tdebug\tno fields"))) << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(std::string(kTS) + "\terror\tfailed\t\\{\"log_id\": \"abc\", \"n\": 2\\}")))
      << lines[1];
  ParseJSON(lines[1].substr(lines[1].find('{')));
}

TEST(LoggerTest, AutoFormatFollowsTheOutput) {
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  // The descriptor only answers the terminal question; the entry's text still lands in the
  // captured string, not in the pipe.
  CaptureOutput piped(pipefd[1]);
  EXPECT_FALSE(IsTerminal(piped));
  New(piped).Info("x");
  EXPECT_TRUE(std::regex_match(piped.Lines().at(0), std::regex(std::string("ts=") + kTS + " lvl=info msg=x log_id=" + kID)));
  close(pipefd[0]);
  close(pipefd[1]);
  EXPECT_FALSE(IsTerminal(CaptureOutput()));
}

TEST(LoggerTest, AutoFormatOnTerminalIsConsole) {
  // O_NOCTTY keeps the pseudo-terminal from becoming the controlling terminal of the test process.
  // grantpt and unlockpt must both succeed before the other side is opened.
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0) GTEST_SKIP() << "no pseudo-terminal available";
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const int tty = open(ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(tty, 0);
  CaptureOutput term(tty);
  EXPECT_TRUE(IsTerminal(term));
  // An empty format leaves the choice to the output, which gives console layout here.
  MustNew(term, "").Info("x");
  EXPECT_TRUE(std::regex_match(term.Lines().at(0), std::regex(std::string(kTS) + "\tinfo\tx\t\\{\"log_id\": \"" + kID + "\"\\}")));
  close(tty);
  close(master);
}

TEST(LoggerTest, StreamOutputWritesWholeEntries) {
  std::ostringstream os;
  StreamOutput out(&os);
  EXPECT_EQ(out.Fd(), -1);
  EXPECT_FALSE(IsTerminal(out));
  Logger(out, Encoding::kLogfmt, Level::kInfo).Info("x", {Int64("n", 1)});
  EXPECT_TRUE(std::regex_match(os.str(), std::regex(std::string("ts=") + kTS + " lvl=info msg=x n=1\n")));
  EXPECT_EQ(StreamOutput(&os, 2).Fd(), 2);
}

TEST(LoggerTest, UnknownFormatsAreRefused) {
  CaptureOutput out;
  // Names are matched by exact case, so "JSON" fails although "json" works.
  for (const char* f : {"console", "xml", "JSON"}) {
    Config c;
    c.Format = f;
    auto l = c.New(out);
    ASSERT_FALSE(l.has_value());
    EXPECT_EQ(l.error().message(), std::string("unknown logging format: ") + f);
  }
}

TEST(LoggerTest, EachLoggerHasItsOwnLogID) {
  CaptureOutput out;
  MustNew(out, "json").Info("a");
  MustNew(out, "json").Info("b");
  auto lines = out.Lines();
  ASSERT_EQ(lines.size(), 2u);
  // The strings point into temporary documents that live until this comparison ends; pointers
  // saved in variables beforehand would dangle.
  EXPECT_STRNE(ParseJSON(lines[0])["log_id"].GetString(), ParseJSON(lines[1])["log_id"].GetString());
}

TEST(LoggerTest, LevelThresholdDropsLowerEntries) {
  CaptureOutput out;
  Logger log = MustNew(out, "logfmt", Level::kWarn);
  log.Debug("d");
  log.Info("i");
  // Both operation entries are at info level, so a warn threshold drops them, yet end() must
  // remain callable.
  auto [op, end] = NewOperation(log, "Compacting", "tsm1_compact");
  end();
  EXPECT_EQ(out.data(), "");
  log.Warn("w");
  log.Error("e");
  EXPECT_EQ(out.Lines().size(), 2u);
}

TEST(LoggerTest, BufferedEntriesReplayAsTheyWereLogged) {
  // A logger sent to a buffer keeps its fields, layout and level; its
  // entries reach the real output later, in order, between the others.
  CaptureOutput out;
  Logger log = MustNew(out, "logfmt", Level::kWarn).With({String("shard", "3")});
  BufferOutput buf;
  Logger later = log.To(buf);
  later.Info("dropped");
  later.Warn("first", {String("path", "a b")});
  later.Error("second");
  log.Warn("before");
  log.WriteEntries(buf.Text());
  // Empty text must add nothing; a stray newline would show up as a fourth line.
  log.WriteEntries("");
  auto lines = out.Lines();
  ASSERT_EQ(lines.size(), 3u);
  // The pattern spans the whole line, so replacing it with group 1 leaves just the ID. It needs
  // the blank that the shard field puts after the ID. The ID's characters have no special meaning
  // in a regex, so it can be spliced into the patterns below.
  const std::string id = std::regex_replace(lines[0], std::regex(".* log_id=(\\S+) .*"), "$1");
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(std::string("ts=") + kTS + " lvl=warn msg=before log_id=" + id + " shard=3")))
      << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(std::string("ts=") + kTS + " lvl=warn msg=first log_id=" + id +
                                                    " shard=3 path=\"a b\"")))
      << lines[1];
  EXPECT_TRUE(std::regex_match(lines[2], std::regex(std::string("ts=") + kTS + " lvl=error msg=second log_id=" + id + " shard=3")))
      << lines[2];
  Logger().To(buf).Error("nowhere");
  Logger().WriteEntries(buf.Text());
  EXPECT_EQ(out.Lines().size(), 3u);
}

TEST(LoggerTest, LoggerWithoutOutputLogsNowhere) {
  Logger log;
  EXPECT_FALSE(log.Enabled(Level::kError));
  log.With({String("a", "b")}).Error("nothing");
  auto [op, end] = NewOperation(log, "m", "n");
  end();
}

TEST(LoggerTest, OperationStartAndEnd) {
  CaptureOutput out;
  Logger log = MustNew(out, "json");
  // The start entry is written by this call and the end entry by end(), so with the one in between
  // there are three lines.
  auto [op, end] = NewOperation(log, "Compacting", "tsm1_compact", {Database("db0"), RetentionPolicy("rp")});
  op.Info("inside");
  end();
  auto lines = out.Lines();
  ASSERT_EQ(lines.size(), 3u);
  auto start = ParseJSON(lines[0]);
  auto mid = ParseJSON(lines[1]);
  auto stop = ParseJSON(lines[2]);
  EXPECT_EQ(Keys(start), (std::vector<std::string>{"lvl", "ts", "msg", "log_id", "trace_id", "op_name", "db_instance",
                                                   "db_rp", "op_event"}));
  // The end entry repeats the start's keys in the same order and appends op_elapsed.
  EXPECT_EQ(Keys(stop), (std::vector<std::string>{"lvl", "ts", "msg", "log_id", "trace_id", "op_name", "db_instance",
                                                  "db_rp", "op_event", "op_elapsed"}));
  EXPECT_STREQ(start["msg"].GetString(), "Compacting (start)");
  EXPECT_STREQ(start["op_event"].GetString(), "start");
  EXPECT_STREQ(stop["msg"].GetString(), "Compacting (end)");
  EXPECT_STREQ(stop["op_event"].GetString(), "end");
  EXPECT_STREQ(start["lvl"].GetString(), "info");
  EXPECT_STREQ(stop["lvl"].GetString(), "info");
  EXPECT_STREQ(start["op_name"].GetString(), "tsm1_compact");
  EXPECT_TRUE(std::regex_match(start["trace_id"].GetString(), std::regex(kID)));
  EXPECT_STREQ(start["trace_id"].GetString(), stop["trace_id"].GetString());
  // Entries logged through op carry the operation's trace_id, which ties them to its start and
  // end.
  EXPECT_STREQ(start["trace_id"].GetString(), mid["trace_id"].GetString());
  EXPECT_STRNE(start["trace_id"].GetString(), start["log_id"].GetString());
  EXPECT_TRUE(std::regex_match(stop["op_elapsed"].GetString(), std::regex(R"(\d+\.\d{3}ms)")));
}

TEST(LoggerTest, DurationLiteral) {
  using namespace std::chrono_literals;
  // The expected unit is the largest that divides the value evenly: 90 minutes stays "90m", and 14
  // days become "2w". Anything finer than a millisecond is cut toward zero, so 999 ns gives "0ms",
  // while a true zero gives "0s".
  const std::pair<nanoseconds, const char*> cases[] = {
      {1h, "1h"},           {90min, "90m"},         {1500ms, "1500ms"},  {nanoseconds(1500001), "1ms"},
      {24h * 14, "2w"},     {0s, "0s"},              {24h * 365 * 2, "2y"}, {24h * 3, "3d"},
      {45s, "45s"},         {-2h, "-2h"},            {nanoseconds(-1500001), "-1ms"}, {nanoseconds(999), "0ms"},
  };
  for (const auto& [d, want] : cases) {
    Field f = DurationLiteral("k", d);
    EXPECT_EQ(f.key, "k");
    EXPECT_EQ(std::get<std::string>(f.value), want) << d.count();
  }
}

TEST(LoggerTest, ConcurrentEntriesDoNotInterleave) {
  CaptureOutput out;
  Logger a = MustNew(out, "json");
  // The two loggers share only the output, so a lock held per logger would not keep their entries
  // apart.
  Logger b = MustNew(out, "logfmt");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    // t is copied because the loop changes it while threads run; the captured references stay
    // valid because the threads are joined below. Odd t logs JSON and even t logfmt, 400 entries
    // each.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; i++) (t % 2 ? a : b).Info("entry", {Int64("i", i), String("pad", std::string(64, 'x'))});
    });
  }
  // Joining must come before Lines(), which reads the captured text without a lock.
  for (auto& th : threads) th.join();
  auto lines = out.Lines();
  ASSERT_EQ(lines.size(), 800u);
  for (const auto& l : lines) {
    // The first byte tells the layouts apart; mixed bytes would then fail the parse or the full
    // match. Order between threads is not checked.
    if (l[0] == '{') {
      ParseJSON(l);
    } else {
      EXPECT_TRUE(std::regex_match(l, std::regex(std::string("ts=") + kTS + " lvl=info msg=entry log_id=" + kID + " i=\\d+ pad=x{64}"))) << l;
    }
  }
}

}  // namespace
}  // namespace vorn::logger
