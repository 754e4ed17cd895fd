/*
 * Writes WAL segments into a temporary directory, loads them and checks the resulting cache, the
 * bytes left on disk and the log lines. The segments are cut short, corrupted, empty, missing or
 * refused by the cache, and one test runs with repair off. The frame helpers build the bytes of a
 * segment, load runs one loader over a list of files, and Loaded keeps the cache, the log text and
 * the error for the checks.
 */
#include "tsdb/engine/tsm1/cache_loader.h"

#include <gtest/gtest.h>

#include <snappy.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <sstream>

#include "tsdb/engine/tsm1/wal_entry.h"
#include "tsdb/engine/tsm1/wal_test_util.h"

namespace vorn::tsm1 {
namespace {

// One frame: kind, big-endian payload length, Snappy-compressed payload.
std::string frame(WalEntryType kind, std::string_view payload) {
  std::string compressed;
  snappy::Compress(payload.data(), payload.size(), &compressed);
  std::string out(1, char(kind));
  uint32_t n = uint32_t(compressed.size());
  // Writes the most significant byte first, whatever the byte order of the machine: a length of
  // 300 becomes 00 00 01 2c.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(char((n >> shift) & 0xff));
  return out + compressed;
}

std::string frame(WALEntry&& e) {
  auto payload = e.MarshalBinary();
  EXPECT_TRUE(payload.has_value());
  return frame(e.Type(), *payload);
}

std::string writeFrame(std::map<std::string, Values> values) { return frame(WriteWALEntry(std::move(values))); }

// Each value equals its time: floatsAt({1, 2}) holds 1.0 at 1 and 2.0 at 2.
Values floatsAt(std::initializer_list<int64_t> times) {
  Values out;
  for (int64_t t : times) out.push_back(NewFloatValue(t, double(t)));
  return out;
}

// Gathers the log text in memory; Lines splits it anew at each call.
class CaptureOutput : public logger::Output {
 public:
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    std::istringstream in(data_);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }

 protected:
  void Write(std::string_view d) override { data_.append(d); }

 private:
  std::string data_;
};

// The logfmt line of each entry without its leading time.
std::vector<std::string> messages(const CaptureOutput& out) {
  std::vector<std::string> lines;
  // The + 1 drops the space and keeps "lvl=". A line without that mark stays whole, since npos + 1
  // is 0.
  for (const auto& l : out.Lines()) lines.push_back(l.substr(l.find(" lvl=") + 1));
  return lines;
}

struct Loaded {
  std::shared_ptr<Cache> cache = NewCache(0);
  // On the heap: see engine_test_util.h.
  std::unique_ptr<CaptureOutput> captured = std::make_unique<CaptureOutput>();
  // Refers to *captured, so captured has to be declared before it.
  CaptureOutput& out = *captured;
  Error err;
};

// The loader ends with this call, while the cache, the log text and the error stay in l.
void load(Loaded& l, std::vector<std::string> files, bool repair = true) {
  CacheLoader loader = NewCacheLoader(std::move(files));
  loader.Repair = repair;
  loader.WithLogger(logger::Logger(l.out, logger::Encoding::kLogfmt, logger::Level::kInfo));
  l.err = loader.Load(*l.cache);
}

// The fourth frame lacks its last 3 bytes. The file must shrink to the three good frames, the log
// must give their length as the position, and the second file must still be loaded.
TEST(CacheLoader, RepairsACutTailAndGoesOn) {
  TempDir dir;
  std::string good = writeFrame({{"a", floatsAt({1})}}) + writeFrame({{"b", floatsAt({2})}}) +
                     writeFrame({{"c", floatsAt({3})}});
  std::string fourth = writeFrame({{"d", floatsAt({4})}});
  std::string first = dir.path() + "/_00001.wal", second = dir.path() + "/_00002.wal";
  WriteFile(first, good + fourth.substr(0, fourth.size() - 3));
  WriteFile(second, writeFrame({{"e", floatsAt({5})}}));

  Loaded l;
  load(l, {first, second});
  ASSERT_FALSE(l.err) << l.err.message();
  EXPECT_EQ(l.cache->Keys(), (std::vector<std::string>{"a", "b", "c", "e"}));
  EXPECT_EQ(ReadFileBytes(first), good);
  std::string pos = std::to_string(good.size());
  EXPECT_EQ(messages(l.out),
            (std::vector<std::string>{
                "lvl=info msg=\"Reading file\" service=cacheloader path=" + first + " size=" +
                    std::to_string(good.size() + fourth.size() - 3),
                "lvl=info msg=\"File corrupt\" service=cacheloader error=\"unexpected EOF\" path=" + first +
                    " pos=" + pos,
                "lvl=info msg=\"Reading file\" service=cacheloader path=" + second + " size=" +
                    std::to_string(std::filesystem::file_size(second)),
            }));
}

TEST(CacheLoader, WithoutRepairADamagedTailIsReadAroundAndKept) {
  TempDir dir;
  std::string good = writeFrame({{"a", floatsAt({1})}});
  std::string bad = writeFrame({{"b", floatsAt({2})}});
  std::string first = dir.path() + "/_00001.wal", second = dir.path() + "/_00002.wal";
  const std::string damaged = good + bad.substr(0, bad.size() - 2);
  WriteFile(first, damaged);
  WriteFile(second, writeFrame({{"c", floatsAt({3})}}));
  // Without write permission an open for writing fails for an ordinary user, so the load has to
  // open the file read only.
  std::filesystem::permissions(first, std::filesystem::perms::owner_read);

  Loaded l;
  load(l, {first, second}, false);
  std::filesystem::permissions(first, std::filesystem::perms::owner_all);
  ASSERT_FALSE(l.err) << l.err.message();
  EXPECT_EQ(l.cache->Keys(), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(ReadFileBytes(first), damaged);
  auto lines = messages(l.out);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], "lvl=warn msg=\"File corrupt, ignoring the rest\" service=cacheloader error=\"unexpected EOF\" path=" +
                          first + " pos=" + std::to_string(good.size()));

  // A listed file that is missing is an error, not created.
  Loaded m;
  load(m, {dir.path() + "/_00009.wal"}, false);
  EXPECT_TRUE(m.err);
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/_00009.wal"));
}

TEST(CacheLoader, EmptyAndMissingFilesAreSkipped) {
  TempDir dir;
  std::string empty = dir.path() + "/_00001.wal", missing = dir.path() + "/_00002.wal",
              last = dir.path() + "/_00003.wal";
  WriteFile(empty, "");
  WriteFile(last, writeFrame({{"k", floatsAt({1})}}));
  Loaded l;
  load(l, {empty, missing, last});
  ASSERT_FALSE(l.err) << l.err.message();
  EXPECT_EQ(l.cache->Keys(), std::vector<std::string>{"k"});
  ASSERT_TRUE(std::filesystem::exists(missing));
  EXPECT_EQ(std::filesystem::file_size(missing), 0u);
  auto lines = messages(l.out);
  // One "Reading file" line for each file and no "File corrupt" line: a file of 0 bytes does not
  // count as damaged.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "lvl=info msg=\"Reading file\" service=cacheloader path=" + empty + " size=0");
  EXPECT_EQ(lines[1], "lvl=info msg=\"Reading file\" service=cacheloader path=" + missing + " size=0");
}

TEST(CacheLoader, DamagedFirstFrameEmptiesTheFile) {
  TempDir dir;
  std::string path = dir.path() + "/_00001.wal";
  std::string payload = *WriteWALEntry({{"k", floatsAt({1})}}).MarshalBinary();
  // The raw strings below are given with their lengths because they contain zero bytes, at which a
  // plain literal would end.
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"unknown kind", frame(4, payload) + writeFrame({{"j", floatsAt({1})}})},
      {"not snappy", std::string("\x01\x00\x00\x00\x03\x05\xff\xff", 8)},
      {"cut header", std::string("\x01\x00\x00", 3)},
      {"length past the end", std::string("\x01\x7f\xff\xff\xff\x00", 6)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(path, c.bytes);
    Loaded l;
    load(l, {path});
    ASSERT_FALSE(l.err) << l.err.message();
    EXPECT_EQ(l.cache->Count(), 0u);
    // The damage is in the first frame, so the file is cut at 0. The good frame after the unknown
    // kind is dropped with it.
    EXPECT_EQ(std::filesystem::file_size(path), 0u);
    auto lines = messages(l.out);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[1].starts_with("lvl=info msg=\"File corrupt\"")) << lines[1];
    EXPECT_TRUE(lines[1].ends_with(" pos=0")) << lines[1];
  }
}

TEST(CacheLoader, DeletesApplyInLogOrder) {
  TempDir dir;
  std::string first = dir.path() + "/_00001.wal", second = dir.path() + "/_00002.wal";
  // The range includes both ends: 10 to 20 takes 10, 15 and 20 and leaves 9 and 21.
  WriteFile(first, writeFrame({{"k", floatsAt({1, 2})}, {"r", floatsAt({9, 10, 15, 20, 21})}}) +
                       frame(DeleteRangeWALEntry({"r"}, 10, 20)));
  // The delete lies in a later file than the values it removes, and the write of 3 after it must
  // survive.
  WriteFile(second, frame(DeleteWALEntry({"k"})) + writeFrame({{"k", floatsAt({3})}}));
  Loaded l;
  load(l, {first, second});
  ASSERT_FALSE(l.err) << l.err.message();
  EXPECT_EQ(l.cache->Values("k"), floatsAt({3}));
  EXPECT_EQ(l.cache->Values("r"), floatsAt({9, 21}));

  // The same segments without the write after the delete leave no k.
  WriteFile(second, frame(DeleteWALEntry({"k"})));
  Loaded l2;
  load(l2, {first, second});
  EXPECT_TRUE(l2.cache->Values("k").empty());
}

TEST(CacheLoader, RefusedWriteStopsTheLoadAndLeavesFilesAlone) {
  TempDir dir;
  std::string first = dir.path() + "/_00001.wal", second = dir.path() + "/_00002.wal";
  std::string a = writeFrame({{"a", floatsAt({1, 2})}}) + writeFrame({{"b", floatsAt({3, 4})}});
  std::string b = writeFrame({{"c", floatsAt({5})}});
  WriteFile(first, a);
  WriteFile(second, b);

  Loaded l;
  // The first write fits in 40. The second is refused with 65 in the message, and the load stops
  // there, so neither b nor c is in the cache.
  l.cache->SetMaxSize(40);
  load(l, {first, second});
  EXPECT_EQ(l.err.message(), "cache-max-memory-size exceeded: (65/40)");
  EXPECT_EQ(l.cache->Keys(), std::vector<std::string>{"a"});
  EXPECT_EQ(ReadFileBytes(first), a);
  EXPECT_EQ(ReadFileBytes(second), b);

  // A conflicting kind stops it the same way.
  WriteFile(second, writeFrame({{"a", {NewIntegerValue(9, 9)}}}));
  // A new cache without the limit of 40, so that the kind is what stops the load.
  Loaded l2;
  load(l2, {first, second});
  EXPECT_EQ(l2.err.message(), "field type conflict");
}

TEST(CacheLoader, UnopenableFileStopsTheLoad) {
  TempDir dir;
  std::string good = dir.path() + "/_00002.wal";
  WriteFile(good, writeFrame({{"k", floatsAt({1})}}));
  Loaded l;
  // The parent directory is missing, so the file cannot be created even with repair on. The good
  // file comes after it and must not be loaded, which the count of 0 shows.
  load(l, {dir.path() + "/no-such-dir/_00001.wal", good});
  EXPECT_TRUE(l.err.message().starts_with("open " + dir.path() + "/no-such-dir/_00001.wal: ")) << l.err.message();
  EXPECT_EQ(l.cache->Count(), 0u);
}

}  // namespace
}  // namespace vorn::tsm1
