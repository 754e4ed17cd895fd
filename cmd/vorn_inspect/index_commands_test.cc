// Runs the index-side commands of the vorn_inspect program itself (buildtsi,
// its series-file compaction, verify-seriesfile, dumptsi, reporttsi and
// verify-tombstone) on sample data and on damaged or special files.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cmd/vorn_inspect/dumptsi/dumptsi.h"
#include "cmd/vorn_inspect/reporttsi/report.h"
#include "cmd/vorn_inspect/sampledata/run_command.h"
#include "cmd/vorn_inspect/sampledata/sampledata.h"
#include "cmd/vorn_inspect/vorn_inspect_test_util.h"
#include "pkg/binaryutil/binaryutil.h"
#include "pkg/cmdtest/cmdtest.h"
#include "pkg/rhh/rhh.h"
#include "pkg/testutil/sanitizer.h"
#include "tsdb/index/tsi1/encoding.h"
#include "tsdb/index/tsi1/index_file.h"
#include "tsdb/index/tsi1/manifest.h"

namespace vorn {
namespace {

using namespace inspecttest;

// Sample data with WAL segments and series files under `root`.
void WriteSample(const std::string& root) {
  ASSERT_FALSE(sampledata::Generate(root));
  ASSERT_FALSE(sampledata::GenerateWAL(root));
  ASSERT_FALSE(sampledata::GenerateSeriesFiles(root));
}

// `from` copied afresh to `to`.
void CopyTree(const std::string& from, const std::string& to) {
  fs::remove_all(to);
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
}

// The lines of text without their log timestamps and operation IDs, which
// differ from run to run, in ascending order: what a run says, whatever the
// order in which its workers said it.
std::string SortedLines(const std::string& text) {
  static const std::regex volatileFields(R"( ?(ts|log_id)=[^ ]*)");
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(std::regex_replace(line, volatileFields, ""));
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

// The answer to buildtsi's question to root, for runs as root.
std::string YesFile(const TempDir& dir) {
  const std::string path = dir.Join("yes");
  std::ofstream(path) << "y\n";
  return path;
}

struct CountedCommand {
  const char* name;
  const char* flag;
  // The arguments on the copy of the sample at root.
  std::function<Args(const std::string& root)> args;
  // What the run left on disk that the count must not change, in text.
  std::function<std::string(const std::string& root)> result;
  // Made to the copy before a run of the count table.
  std::function<void(const std::string& root)> prepare = nullptr;
};

// Every file below root with its bytes, by relative path.
std::string TreeText(const std::string& root) {
  std::vector<std::string> entries;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    entries.push_back(fs::relative(e.path(), root).string() + "\n" + bytes.str());
  }
  std::sort(entries.begin(), entries.end());
  std::string out;
  for (const std::string& e : entries) out += e + "\n";
  return out;
}

std::string ReportOf(const std::string& root) {
  std::string out;
  for (const char* db : {"plant", "sensors"}) {
    auto r = cmdtest::RunVornInspect({"reporttsi", "-db-path", root + "/data/" + db});
    out += r ? r->out + r->err : r.error().message();
  }
  return out;
}

const CountedCommand kCountedCommands[] = {
    // One damaged partition gives verify-seriesfile one line to say.
    {"verify-seriesfile", "-c",
     [](const std::string& root) { return Args{"verify-seriesfile", "-dir", root + "/data"}; }, nullptr,
     [](const std::string& root) { fs::resize_file(root + "/data/sensors/_series/03/0000", 3); }},
    {"buildtsi", "-concurrency",
     [](const std::string& root) { return Args{"buildtsi", "-datadir", root + "/data", "-waldir", root + "/wal"}; },
     ReportOf},
    {"buildtsi -compact-series-file", "-concurrency",
     [](const std::string& root) {
       return Args{"buildtsi", "-datadir", root + "/data", "-waldir", root + "/wal", "-compact-series-file"};
     },
     [](const std::string& root) {
       return TreeText(root + "/data/sensors/_series") + TreeText(root + "/data/plant/_series");
     }},
};

// Counts from none to the largest the flag takes start no more workers than
// there is work for: each run says and leaves what the default run does, in
// about its time (the times are printed, not judged), with no signal.
TEST(IndexCommands, WorkerCountsAreBoundedByTheWork) {
  TempDir dir;
  WriteSample(dir.Join("sample"));
  const std::string yes = YesFile(dir), root = dir.Join("run");
  for (const CountedCommand& c : kCountedCommands) {
    SCOPED_TRACE(c.name);
    auto run = [&](const Args& extra, std::string* said, std::string* left) {
      CopyTree(dir.Join("sample"), root);
      if (c.prepare) c.prepare(root);
      Args args = c.args(root);
      args.insert(args.end(), extra.begin(), extra.end());
      const auto start = std::chrono::steady_clock::now();
      auto got = cmdtest::RunVornInspect(args, {.env = {}, .dir = "", .timeout_ms = 120000, .stdin_path = yes});
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_FALSE(got->timed_out);
      EXPECT_EQ(got->status, 0) << got->err;
      // The question to root ends without a line feed: the first line of
      // whichever worker prints first follows it.
      std::string out = got->out;
      const std::string question = "(y/N): ";
      if (size_t at = out.find(question); at != std::string::npos) out.insert(at + question.size(), "\n");
      *said = SortedLines(out) + "--\n" + SortedLines(got->err);
      *left = c.result ? c.result(root) : "";
      std::cout << fmt::format("{} {}: {:.3f} s\n", c.name, testing::PrintToString(extra), seconds);
    };
    std::string said, left;
    run({}, &said, &left);
    if (std::string(c.name) == "verify-seriesfile") {
      EXPECT_NE(said.find("Error opening segment"), std::string::npos) << said;
    }
    for (const char* count : {"0", "1", "8", "100000", "2147483647"}) {
      SCOPED_TRACE(count);
      std::string s, l;
      run({c.flag, count}, &s, &l);
      EXPECT_EQ(s, said);
      EXPECT_EQ(l, left);
    }
  }
}

// A thread that the system refuses (here: every thread, for a stack limit
// beyond the memory there is) ends the command with an error, not an abort.
TEST(IndexCommands, AThreadThatCannotStartIsAnError) {
  // The ThreadSanitizer runtime stops the program at start-up under such a
  // stack limit, before the command runs.
  if (testutil::kUnderThreadSanitizer) GTEST_SKIP() << "the stack limit leaves no room for the sanitizer";
  TempDir dir;
  WriteSample(dir.Join("sample"));
  const std::string yes = YesFile(dir), root = dir.Join("run");
  for (const CountedCommand& c : kCountedCommands) {
    SCOPED_TRACE(c.name);
    CopyTree(dir.Join("sample"), root);
    Args args = {"-c", "ulimit -s 1000000000 && exec \"$0\" \"$@\"", cmdtest::VornInspectPath()};
    for (const std::string& a : c.args(root)) args.push_back(a);
    args.insert(args.end(), {c.flag, "4"});
    auto got = cmdtest::Run("/bin/sh", args, {.env = {}, .dir = "", .timeout_ms = 60000, .stdin_path = yes});
    ASSERT_TRUE(got.has_value()) << got.error().message();
    if (got->status == 1 && got->err.find("ulimit") != std::string::npos) GTEST_SKIP() << got->err;
    EXPECT_EQ(got->status, 1) << got->err;
    const std::string name = c.args(root).front();
    EXPECT_TRUE(got->err.ends_with(name + ": cannot start worker thread: resource temporarily unavailable\n"))
        << got->err;
  }
}

// Sample data of 40 hosts with a TSI index built in every shard, in small
// log files, so that partitions hold index files beside their log file.
void WriteIndexedSample(const TempDir& dir, const std::string& root) {
  sampledata::Options opts;
  opts.hosts = 40;
  opts.points = 100;
  ASSERT_FALSE(sampledata::Generate(root, opts));
  ASSERT_FALSE(sampledata::GenerateWAL(root, opts));
  ASSERT_FALSE(sampledata::GenerateSeriesFiles(root, opts));
  auto built = cmdtest::RunVornInspect({"buildtsi", "-datadir", root + "/data", "-waldir", root + "/wal",
                                        "-max-log-file-size", "40", "-batch-size", "3"},
                                       {.env = {}, .dir = "", .timeout_ms = 120000, .stdin_path = YesFile(dir)});
  ASSERT_TRUE(built.has_value()) << built.error().message();
  ASSERT_EQ(built->status, 0) << built->err;
}

// The first file of dir whose name ends in suffix.
std::string FirstFileEndingIn(const std::string& dir, const std::string& suffix) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().ends_with(suffix)) names.push_back(e.path().string());
  }
  std::sort(names.begin(), names.end());
  return names.empty() ? std::string() : names.front();
}

// A FIFO, a directory or a link to /dev/zero named as any file of the index
// side is refused by every command that reads it, naming it, at once.
TEST(IndexCommands, FilesThatAreNotRegularAreRefused) {
  TempDir dir;
  const std::string sample = dir.Join("sample"), root = dir.Join("run");
  WriteIndexedSample(dir, sample);
  const std::string db = root + "/data/sensors", shard = db + "/default/1", partition = shard + "/index/0";
  const std::string sfile = db + "/_series";
  const std::string tsl = FirstFileEndingIn(sample + "/data/sensors/default/1/index/0", ".tsl");
  const std::string tsi = FirstFileEndingIn(sample + "/data/sensors/default/1/index/0", ".tsi");
  ASSERT_FALSE(tsl.empty());
  ASSERT_FALSE(tsi.empty());
  const std::string tslPath = partition + "/" + fs::path(tsl).filename().string();
  const std::string tsiPath = partition + "/" + fs::path(tsi).filename().string();
  const Args dumpIndex = {"dumptsi", "-series-file", sfile, shard + "/index"};
  const Args dumpSeries = {"dumptsi", "-series-file", sfile, "-series", shard + "/index"};
  const Args report = {"reporttsi", "-db-path", db};
  const Args verifySeries = {"verify-seriesfile", "-dir", root + "/data"};
  const Args build = {"buildtsi", "-datadir", root + "/data", "-waldir", root + "/wal"};
  const Args compact = {"buildtsi", "-datadir", root + "/data", "-waldir", root + "/wal", "-compact-series-file"};
  auto dumpFile = [&](const std::string& path) { return Args{"dumptsi", "-series-file", sfile, path}; };
  struct Kind {
    const char* name;
    std::string path;
    std::vector<Args> commands;
  } kinds[] = {
      {"series segment", sfile + "/03/0000", {dumpIndex, report, verifySeries, build, compact}},
      {"series index", sfile + "/03/index", {dumpIndex, report, verifySeries, build, compact}},
      {"TSI log", tslPath, {dumpIndex, dumpSeries, report, dumpFile(tslPath)}},
      {"TSI index", tsiPath, {dumpIndex, dumpSeries, report, dumpFile(tsiPath)}},
      {"MANIFEST", partition + "/MANIFEST", {dumpIndex, report}},
      {"tombstone",
       shard + "/000000001-000000001.tombstone",
       {{"verify-tombstone", "-path", root + "/data"},
        {"dumptsm", shard + "/000000001-000000001.tsm"},
        {"verify", "-dir", root}}},
  };
  const std::string yes = YesFile(dir);
  for (const Kind& k : kinds) {
    for (const char* special : {"FIFO", "directory", "link to /dev/zero"}) {
      SCOPED_TRACE(std::string(k.name) + " as a " + special);
      CopyTree(sample, root);
      fs::remove(k.path);
      if (special[0] == 'F') {
        ASSERT_EQ(::mkfifo(k.path.c_str(), 0644), 0);
      } else if (special[0] == 'd') {
        fs::create_directory(k.path);
      } else {
        fs::create_symlink("/dev/zero", k.path);
      }
      for (const Args& args : k.commands) {
        SCOPED_TRACE(testing::PrintToString(args));
        auto got = cmdtest::RunVornInspect(args, {.env = {}, .dir = "", .timeout_ms = 20000, .stdin_path = yes});
        ASSERT_TRUE(got.has_value()) << got.error().message();
        EXPECT_FALSE(got->timed_out);
        EXPECT_EQ(got->status, 1) << got->err;
        EXPECT_NE((got->out + got->err).find(k.path + ": not a regular file"), std::string::npos)
            << got->out.substr(0, 2000) << got->err;
      }
    }
  }
}

std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The lines of a listing that stand for elements of the index files:
// every line but the tag-value series, whose keys the series file gives.
int ElementLines(const std::string& out) {
  int n = 0;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) n += line.starts_with("            ") ? 0 : 1;
  return n;
}

// Damaged copies of one file: cut at every `stride`-th length, with a byte
// flipped every `stride` bytes, and with runs of eight 0xFF bytes.
std::vector<std::pair<std::string, std::string>> DamagedCopies(const std::string& good, size_t stride) {
  std::vector<std::pair<std::string, std::string>> out;
  for (size_t n = 0; n < good.size(); n += stride) out.emplace_back(fmt::format("cut to {}", n), good.substr(0, n));
  for (size_t i = 0; i < good.size(); i += stride) {
    for (uint8_t x : {0x01, 0x80, 0xff}) {
      std::string b = good;
      b[i] = char(uint8_t(b[i]) ^ x);
      out.emplace_back(fmt::format("byte {} ^ {:#x}", i, x), b);
    }
  }
  for (size_t i = 0; i < good.size(); i += stride) {
    std::string b = good;
    b.replace(i, std::min<size_t>(8, b.size() - i), std::min<size_t>(8, b.size() - i), '\xff');
    out.emplace_back(fmt::format("0xFF from {}", i), b);
  }
  return out;
}

// The byte ranges of an index file that hold what its elements say rather
// than how they lie: the names of measurements, tag keys and tag values, and
// the series sets of measurements and values.
std::vector<std::pair<size_t, size_t>> ContentRanges(const std::string& bytes) {
  auto data = std::make_shared<std::vector<uint8_t>>(bytes.begin(), bytes.end());
  tsi1::IndexFile f(nullptr);
  std::vector<std::pair<size_t, size_t>> out;
  if (f.UnmarshalBinary(*data, data)) return out;
  auto at = [&](const void* p) { return size_t(static_cast<const uint8_t*>(p) - f.data().data()); };
  auto add = [&](std::string_view name) { out.emplace_back(at(name.data()), at(name.data()) + name.size()); };
  auto ms = f.mblk().Iterator();
  while (const auto* m = static_cast<const tsi1::MeasurementBlockElem*>(ms->Next())) {
    add(m->Name());
    // After the name: the series count and the set's length (uvarints),
    // then the set up to the element's end.
    const uint8_t* name = reinterpret_cast<const uint8_t*>(m->Name().data());
    size_t lengthBytes = 1;
    for (size_t v = m->Name().size(); v >= 0x80; v >>= 7) ++lengthBytes;
    const uint8_t* end = name - lengthBytes - 16 - 1 + m->Size();
    const uint8_t* p = name + m->Name().size();
    for (int varints = 0; varints < 2; ++varints) {
      while (*p & 0x80) ++p;
      ++p;
    }
    out.emplace_back(at(p), at(end));
    auto keys = f.TagKeyIterator(m->Name());
    while (const tsi1::TagKeyElem* k = keys ? keys->Next() : nullptr) {
      add(k->Key());
      auto values = k->TagValueIterator();
      while (const auto* v = static_cast<const tsi1::TagBlockValueElem*>(values->Next())) {
        add(v->Value());
        out.emplace_back(at(v->seriesIDSetData.data()), at(v->seriesIDSetData.data()) + v->seriesIDSetData.size());
      }
    }
  }
  return out;
}

// Damaged TSI log and index files through the summary and every listing of
// dumptsi and through reporttsi: a failure names the damaged file (the
// front end then exits 1), and a run that succeeds lists every element the
// intact file lists (a walk never ends early with success). A damaged name
// is another name, and a damaged set that still decodes is another set,
// which no reader can tell (a name may part from or join the same name in
// another file, a set count other series), so damage inside names and sets
// alone is left out of that count; so are the series listed under a value,
// which a damaged series count hides (a value counted 0 lists none). A log
// file's replay ends at its first damaged entry, as after a crash, so a
// damaged log may list less.
TEST(IndexCommands, DamagedTSIFilesFailNamingThemOrListEveryElement) {
  TempDir dir;
  const std::string root = dir.Join("sample");
  WriteIndexedSample(dir, root);
  const std::string db = root + "/data/sensors", sfile = db + "/_series";
  const std::string index = db + "/default/1/index", partition = index + "/1";
  using Run = std::function<sampledata::CommandOutput()>;
  std::vector<std::pair<std::string, Run>> runs;
  for (const char* flag : {"", "-measurements", "-tag-keys", "-tag-values", "-tag-value-series", "-series"}) {
    runs.emplace_back(std::string("dumptsi ") + flag, [=] {
      Args args = {"-series-file", sfile};
      if (*flag != '\0') args.push_back(flag);
      args.push_back(index);
      return sampledata::RunCommand<dumptsi::Command>(args);
    });
  }
  runs.emplace_back("reporttsi", [=] { return sampledata::RunCommand<reporttsi::Command>({"-db-path", db}); });

  std::vector<sampledata::CommandOutput> intact;
  for (const auto& [name, run] : runs) {
    intact.push_back(run());
    ASSERT_FALSE(intact.back().result) << name << ": " << intact.back().result.message();
  }
  for (const char* ext : {".tsi", ".tsl"}) {
    const std::string path = FirstFileEndingIn(partition, ext);
    ASSERT_FALSE(path.empty()) << ext;
    const std::string good = ReadBytes(path);
    const bool log = std::string(ext) == ".tsl";
    const auto content = log ? std::vector<std::pair<size_t, size_t>>{} : ContentRanges(good);
    ASSERT_TRUE(log || !content.empty());
    auto inContent = [&](const std::string& bytes) {
      if (bytes.size() != good.size()) return false;
      for (size_t i = 0; i < good.size(); ++i) {
        if (bytes[i] == good[i]) continue;
        if (!std::any_of(content.begin(), content.end(), [i](const auto& r) { return r.first <= i && i < r.second; })) {
          return false;
        }
      }
      return true;
    };
    // Every byte of the log and every seventh of the index file; a sanitizer
    // build, some twenty times slower, takes every fifth of those (the fuzz
    // targets of both formats cover every place under the sanitizers).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    constexpr size_t kSparser = 5;
#else
    constexpr size_t kSparser = 1;
#endif
    for (const auto& [damage, bytes] : DamagedCopies(good, (log ? 1 : 7) * kSparser)) {
      SCOPED_TRACE(fs::path(path).filename().string() + ", " + damage);
      WriteBytes(path, bytes);
      const bool countElements = !log && !inContent(bytes);
      for (size_t i = 0; i < runs.size(); ++i) {
        SCOPED_TRACE(runs[i].first);
        sampledata::CommandOutput got = runs[i].second();
        if (got.result) {
          EXPECT_NE(got.result.message().find(path), std::string::npos) << got.result.message();
        } else if (countElements) {
          EXPECT_EQ(ElementLines(got.out), ElementLines(intact[i].out)) << got.out;
        }
      }
    }
    WriteBytes(path, good);
  }
}

// The indexed sample with the places the damage tests read: the sensors
// database, its series file, shard 1's index and the first index file of
// its partition 1 (with its bytes).
struct IndexedSample {
  IndexedSample() {
    WriteIndexedSample(dir, root);
    tsi = FirstFileEndingIn(index + "/1", ".tsi");
    EXPECT_FALSE(tsi.empty());
    good = ReadBytes(tsi);
  }
  TempDir dir;
  const std::string root = dir.Join("sample"), db = root + "/data/sensors", sfile = db + "/_series";
  const std::string index = db + "/default/1/index";
  std::string tsi, good;
};

// ---- Index files with series in the older form ----------------------------

// Where the series lists of an index file lie: the file offset of each
// list's data, by what it belongs to ("measurement cpu", "value cpu host
// server0001").
using SeriesLists = std::map<std::string, size_t>;

// The ascending IDs as uvarint differences, the first from 0.
std::string Deltas(const std::vector<uint64_t>& ids) {
  std::string d;
  uint64_t prev = 0;
  for (uint64_t id : ids) {
    binaryutil::AppendUvarint(&d, id - prev);
    prev = id;
  }
  return d;
}

// Appends a hash index over elements at the given block positions, placed
// as the writers place them.
void AppendHashIndex(std::string* b, const std::vector<std::pair<std::string_view, int64_t>>& elems) {
  auto m = rhh::NewHashMap<int64_t, false>(rhh::Options{int64_t(elems.size()), tsi1::LoadFactor});
  for (const auto& [name, pos] : elems) m.Put(name, pos);
  binaryutil::AppendUint64BE(b, uint64_t(m.Cap()));
  for (int64_t i = 0; i < m.Cap(); ++i) {
    const int64_t* pos = m.Elem(i).second;
    binaryutil::AppendUint64BE(b, pos ? uint64_t(*pos) : 0);
  }
}

// The index file `setForm` (as the program writes it) with the series of
// every measurement and tag value in the older form, which the program
// reads and never writes. damage(what, &data), when given, may change the
// list of `what` before it is written; the element keeps the count of IDs
// it had. *lists receives where each list lies.
std::string OlderForm(const std::string& setForm, const std::function<void(const std::string&, std::string*)>& damage,
                      SeriesLists* lists) {
  auto bytes = std::make_shared<std::vector<uint8_t>>(setForm.begin(), setForm.end());
  tsi1::IndexFile f(nullptr);
  EXPECT_FALSE(f.UnmarshalBinary(*bytes, bytes));
  std::string out = "TSI1";
  // Appends count, length and data of a list to b, which will start at
  // file offset base.
  auto appendList = [&](const std::string& what, const std::vector<uint64_t>& ids, std::string* b, size_t base) {
    std::string data = Deltas(ids);
    if (damage) damage(what, &data);
    binaryutil::AppendUvarint(b, ids.size());
    binaryutil::AppendUvarint(b, data.size());
    (*lists)[what] = base + b->size();
    *b += data;
  };
  auto appendSections = [](std::string* b, std::initializer_list<std::pair<size_t, size_t>> sections) {
    for (auto [offset, size] : sections) {
      binaryutil::AppendUint64BE(b, offset);
      binaryutil::AppendUint64BE(b, size);
    }
  };

  std::map<std::string_view, std::pair<size_t, size_t>> tagBlocks;
  for (auto ms = f.mblk().Iterator(); const tsi1::MeasurementElem* m = ms->Next();) {
    const std::string name(m->Name());
    const size_t base = out.size();
    std::string blk(1, '\0');
    // Each key with the positions of its values, where they end and where
    // their hash index ends.
    struct key {
      tsi1::TagBlockKeyElem elem;
      size_t values, valuesEnd, hashEnd;
    };
    std::vector<key> keys;
    auto kitr = f.tblk(name)->TagKeyIterator();
    while (const auto* k = static_cast<const tsi1::TagBlockKeyElem*>(kitr->Next())) {
      key e{*k, blk.size(), 0, 0};
      std::vector<std::pair<std::string_view, int64_t>> positions;
      auto vitr = k->TagValueIterator();
      while (const auto* v = static_cast<const tsi1::TagBlockValueElem*>(vitr->Next())) {
        positions.emplace_back(v->value, int64_t(blk.size()));
        blk.push_back(char(v->flag & tsi1::TagValueTombstoneFlag));
        binaryutil::AppendUvarint(&blk, v->value.size());
        blk += v->value;
        appendList(fmt::format("value {} {} {}", name, k->key, v->value), *v->SeriesIDs(), &blk, base);
      }
      e.valuesEnd = blk.size();
      AppendHashIndex(&blk, positions);
      e.hashEnd = blk.size();
      keys.push_back(e);
    }
    const size_t keyData = blk.size();
    std::vector<std::pair<std::string_view, int64_t>> positions;
    for (const key& k : keys) {
      positions.emplace_back(k.elem.key, int64_t(blk.size()));
      blk.push_back(char(k.elem.flag));
      appendSections(&blk, {{k.values, k.valuesEnd - k.values}, {k.valuesEnd, k.hashEnd - k.valuesEnd}});
      binaryutil::AppendUvarint(&blk, k.elem.key.size());
      blk += k.elem.key;
    }
    const size_t hash = blk.size();
    AppendHashIndex(&blk, positions);
    appendSections(&blk, {{1, keyData - 1}, {keyData, hash - keyData}, {hash, blk.size() - hash}});
    binaryutil::AppendUint64BE(&blk, blk.size() + 8 + 2);  // the block's size, with the size and version
    binaryutil::AppendUint16BE(&blk, 1);
    tagBlocks[m->Name()] = {base, blk.size()};
    out += blk;
  }

  const size_t base = out.size();
  std::string mb(1, '\0');
  std::vector<std::pair<std::string_view, int64_t>> positions;
  for (auto ms = f.mblk().Iterator(); const auto* m = static_cast<const tsi1::MeasurementBlockElem*>(ms->Next());) {
    positions.emplace_back(m->name, int64_t(mb.size()));
    mb.push_back(char(m->flag & tsi1::MeasurementTombstoneFlag));
    binaryutil::AppendUint64BE(&mb, tagBlocks[m->name].first);
    binaryutil::AppendUint64BE(&mb, tagBlocks[m->name].second);
    binaryutil::AppendUvarint(&mb, m->name.size());
    mb += m->name;
    appendList(fmt::format("measurement {}", m->name), *m->SeriesIDs(), &mb, base);
  }
  const size_t data = mb.size();
  AppendHashIndex(&mb, positions);
  const size_t hash = mb.size() - data;
  const std::string_view sketch = tsi1::AsString(f.mblk().sketchData());
  const std::string_view tSketch = tsi1::AsString(f.mblk().tSketchData());
  mb += std::string(sketch) + std::string(tSketch);
  const size_t sketchAt = data + hash;
  appendSections(&mb,
                 {{0, data}, {data, hash}, {sketchAt, sketch.size()}, {sketchAt + sketch.size(), tSketch.size()}});
  binaryutil::AppendUint16BE(&mb, 1);
  out += mb;

  // The series sets and sketches as they were, then the trailer.
  const tsi1::IndexFileTrailer& t = f.trailer();
  std::vector<std::pair<size_t, size_t>> sections{{base, mb.size()}};
  for (const tsi1::TagBlockSection* s :
       {&t.SeriesIDSet, &t.TombstoneSeriesIDSet, &t.SeriesSketch, &t.TombstoneSeriesSketch}) {
    sections.emplace_back(out.size(), size_t(s->Size));
    out += setForm.substr(size_t(s->Offset), size_t(s->Size));
  }
  for (auto [offset, size] : sections) {
    binaryutil::AppendUint64BE(&out, offset);
    binaryutil::AppendUint64BE(&out, size);
  }
  binaryutil::AppendUint16BE(&out, 1);
  return out;
}

// Whether older-form series data is a list of `count` strictly ascending
// IDs from 1 to 2^32 - 1, read from the layout alone.
bool WellFormedList(const std::string& data, uint64_t count) {
  uint64_t prev = 0, n = 0;
  for (size_t i = 0; i < data.size(); ++n) {
    uint64_t delta = 0;
    int shift = 0;
    for (;; shift += 7) {
      if (i == data.size() || shift > 63) return false;
      const uint8_t c = uint8_t(data[i++]);
      delta |= uint64_t(c & 0x7F) << shift;
      if (c < 0x80) break;
    }
    if (delta == 0 || delta > 0xFFFFFFFFu - prev) return false;
    prev += delta;
  }
  return n == count;
}

// Index files whose series lists are in the older form: read as the set
// form reads, and each damaged list (cut in its last uvarint, all 0xFF, an
// ID of 2^32 or more in a 5-byte difference, a byte flipped) fails the
// command that reads it, reporttsi for a measurement's list and dumptsi
// -tag-value-series for a tag value's, naming the file and the list's
// offset, unless the flipped list still holds its count of ascending IDs;
// the other command is not disturbed.
TEST(IndexCommands, DamagedOlderFormSeriesListsFailNamingTheFile) {
  const IndexedSample sample;
  const std::string &db = sample.db, &sfile = sample.sfile, &index = sample.index, &path = sample.tsi;
  const std::string& good = sample.good;
  using Run = std::function<sampledata::CommandOutput()>;
  const Run report = [=] { return sampledata::RunCommand<reporttsi::Command>({"-db-path", db}); };
  const Run dumpSeries = [=] {
    return sampledata::RunCommand<dumptsi::Command>({"-series-file", sfile, "-tag-value-series", index});
  };
  std::vector<sampledata::CommandOutput> setForm{report(), dumpSeries()};
  for (const auto& o : setForm) ASSERT_FALSE(o.result) << o.result.message();

  SeriesLists lists;
  WriteBytes(path, OlderForm(good, nullptr, &lists));
  for (int i = 0; i < 2; ++i) {
    sampledata::CommandOutput got = i == 0 ? report() : dumpSeries();
    ASSERT_FALSE(got.result) << got.result.message();
    EXPECT_EQ(got.out, setForm[size_t(i)].out);
  }
  // The measurement's list and the list of its first tag value.
  const std::string measurement = "measurement cpu";
  auto value = std::find_if(lists.begin(), lists.end(), [](const auto& l) { return l.first.starts_with("value "); });
  ASSERT_TRUE(lists.count(measurement) && value != lists.end());
  const std::string valueName = value->first.substr(value->first.rfind(' ') + 1);
  struct List {
    std::string what, label;
    Run reader, other;
    size_t other_i;
  } targets[] = {{measurement, "series of measurement \"cpu\"", report, dumpSeries, 1},
                 {value->first, fmt::format("series of tag value \"{}\"", valueName), dumpSeries, report, 0}};

  for (const List& l : targets) {
    SCOPED_TRACE(l.what);
    // The intact list, as its damage starts from it.
    std::string intact;
    auto keep = [&](const std::string& what, std::string* data) {
      if (what == l.what) intact = *data;
    };
    (void)OlderForm(good, keep, &lists);
    ASSERT_FALSE(intact.empty());
    uint64_t count = 0;
    for (char c : intact) count += uint8_t(c) < 0x80;
    // Writes the file with the list damaged; the list's offset.
    auto write = [&](const std::function<void(std::string*)>& damage) {
      auto only = [&](const std::string& what, std::string* data) {
        if (what == l.what) damage(data);
      };
      WriteBytes(path, OlderForm(good, only, &lists));
      return lists.at(l.what);
    };
    struct Named {
      std::string name;
      std::function<void(std::string*)> damage;
      std::string err;
    } named[] = {
        {"cut", [](std::string* d) { d->back() = char(uint8_t(d->back()) | 0x80); }, "short buffer"},
        {"0xFF over the list", [](std::string* d) { d->assign(d->size(), '\xff'); },
         intact.size() <= 10 ? "short buffer" : "tsi1: parsing binary-encoded uint64 value failed; uvarint count -11"},
        {"a 5-byte difference of 2^32 first",
         [](std::string* d) {
           std::string first;
           binaryutil::AppendUvarint(&first, uint64_t(1) << 32);
           *d = first + *d;
         },
         "series ID is too large: 4294967296 (max 4294967295). Corrupted series file?"},
    };
    for (const Named& n : named) {
      SCOPED_TRACE(n.name);
      const size_t at = write(n.damage);
      sampledata::CommandOutput got = l.reader();
      EXPECT_EQ(got.result.message(), fmt::format("{}: {} at offset {}: {}", path, l.label, at, n.err));
      got = l.other();
      EXPECT_FALSE(got.result) << got.result.message();
      EXPECT_EQ(got.out, setForm[l.other_i].out);
    }
    for (size_t i = 0; i < intact.size(); ++i) {
      for (uint8_t x : {0x01, 0x80, 0xff}) {
        SCOPED_TRACE(fmt::format("byte {} ^ {:#x}", i, x));
        std::string flipped = intact;
        flipped[i] = char(uint8_t(flipped[i]) ^ x);
        const size_t at = write([&](std::string* d) { *d = flipped; });
        sampledata::CommandOutput got = l.reader();
        if (got.result) {
          EXPECT_TRUE(got.result.message().starts_with(fmt::format("{}: {} at offset {}: ", path, l.label, at)))
              << got.result.message();
        } else {
          EXPECT_TRUE(WellFormedList(flipped, count)) << "status 0 for a damaged list";
        }
      }
    }
  }
  WriteBytes(path, good);
}

// A tag value that its key's value hash index cannot find (the index's
// capacity zeroed, or a value altered that still sorts in order) would be
// listed without its series: the value listings fail instead, after the
// key's values, naming the file and the value's offset. (The summary,
// which counts the values without looking any up, hides nothing.)
TEST(IndexCommands, ATagValueItsHashIndexCannotFindFailsTheListings) {
  const IndexedSample sample;
  const std::string &sfile = sample.sfile, &index = sample.index, &path = sample.tsi, &good = sample.good;
  // host's value hash index and its values, by file offset.
  size_t hashAt = 0;
  std::vector<std::pair<size_t, std::string>> values;
  {
    auto bytes = std::make_shared<std::vector<uint8_t>>(good.begin(), good.end());
    tsi1::IndexFile f(nullptr);
    ASSERT_FALSE(f.UnmarshalBinary(*bytes, bytes));
    auto host = f.tblk("cpu")->TagKeyElem("host");
    ASSERT_NE(host, nullptr);
    hashAt = size_t(host->hashIndex.buf.data() - f.data().data());
    auto itr = host->TagValueIterator();
    while (const auto* v = static_cast<const tsi1::TagBlockValueElem*>(itr->Next())) {
      values.emplace_back(size_t(reinterpret_cast<const uint8_t*>(v->value.data()) - f.data().data()), v->value);
    }
  }
  ASSERT_GE(values.size(), 2u);
  // The last value with its last byte raised by one, still after the value
  // before it; its element starts two bytes before it (flag, length).
  const auto [valueAt, value] = values.back();
  const std::string altered = value.substr(0, value.size() - 1) + char(value.back() + 1);
  struct Case {
    std::string name;
    size_t at;
    std::string bytes;
    size_t element;
    std::string value;
  } cases[] = {
      {"value hash index of capacity 0", hashAt, std::string(8, '\0'), values[0].first - 2, values[0].second},
      {"a value altered in order", valueAt + value.size() - 1, altered.substr(altered.size() - 1), valueAt - 2,
       altered},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = good;
    bytes.replace(c.at, c.bytes.size(), c.bytes);
    WriteBytes(path, bytes);
    for (const char* flag : {"-tag-values", "-tag-value-series"}) {
      SCOPED_TRACE(flag);
      sampledata::CommandOutput got = sampledata::RunCommand<dumptsi::Command>({"-series-file", sfile, flag, index});
      EXPECT_EQ(got.result.message(),
                fmt::format("{}: tag value element at offset {}: value \"{}\" is not found through its key's value "
                            "hash index: damaged tag block",
                            path, c.element, c.value));
    }
  }
  WriteBytes(path, good);
}

// The damage of the report: 32 bytes of 0xFF at offset 8 of an index file.
// The value listings stop there with status 1, naming the file and the
// element's offset, after the lines of the partitions before it.
TEST(IndexCommands, AListingStopsAtADamagedElementWithAnError) {
  const IndexedSample sample;
  const std::string &sfile = sample.sfile, &index = sample.index, &tsi = sample.tsi;
  std::string bytes = sample.good;
  bytes.replace(8, 32, 32, '\xff');
  WriteBytes(tsi, bytes);
  for (const char* flag : {"-tag-values", "-tag-value-series"}) {
    SCOPED_TRACE(flag);
    auto got = cmdtest::RunVornInspect({"dumptsi", "-series-file", sfile, flag, index});
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->status, 1);
    EXPECT_EQ(got->err, fmt::format("dumptsi: {}: tag value element at offset 5: tsi1: parsing binary-encoded "
                                    "uint64 value failed; uvarint count -11\n",
                                    tsi));
    // Partition 0 is listed in full before partition 1 fails.
    EXPECT_NE(got->out.find("Measurement"), std::string::npos);
  }
}

// With no file listed in any partition's MANIFEST no index gives a
// measurement iterator: reporttsi says so and exits 1.
TEST(IndexCommands, ReportOfIndexesWhoseManifestsListNoFile) {
  TempDir dir;
  const std::string root = dir.Join("sample");
  WriteIndexedSample(dir, root);
  const std::string db = root + "/data/sensors";
  int manifests = 0;
  for (const auto& e : fs::recursive_directory_iterator(db)) {
    if (e.path().filename() != "MANIFEST") continue;
    tsi1::Manifest m = tsi1::NewManifest(e.path().string());
    ASSERT_TRUE(m.Write().has_value());
    ++manifests;
  }
  ASSERT_EQ(manifests, 16);
  auto got = cmdtest::RunVornInspect({"reporttsi", "-db-path", db});
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->status, 1);
  EXPECT_EQ(got->out, "");
  EXPECT_EQ(got->err, "reporttsi: got nil measurement iterator for index set\n");
}

}  // namespace
}  // namespace vorn
