/*
 * Tests the cache through its public methods, judging it by Size, Keys, Values and the statistics.
 * Fixed cases come first and pin down the accounting: a key's length is charged once when the key
 * is created, each value is charged as it is written, and Size covers the live store and the
 * snapshot together. A snapshot is taken with Snapshot and must be ended by ClearSnapshot before
 * another can be taken. A random test then runs the same operations on the cache and on `Model`, a
 * plain reimplementation over maps, and compares both after each step. The last test does its
 * writing, reading and snapshotting on separate threads.
 */
#include "tsdb/engine/tsm1/cache.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "tsdb/errors.h"

namespace vorn::tsm1 {
namespace {

// Together these bounds mean "the whole key": `Model::deleteRange` tests for exactly this pair and
// then drops the key without looking at its values.
constexpr int64_t kMinTime = std::numeric_limits<int64_t>::min();
constexpr int64_t kMaxTime = std::numeric_limits<int64_t>::max();

Value F(int64_t t, double v) { return NewFloatValue(t, v); }
Value I(int64_t t, int64_t v) { return NewIntegerValue(t, v); }
Value S(int64_t t, std::string v) { return NewStringValue(t, std::move(v)); }

// The times t0, t0 + 1 and so on are distinct, so de-duplication removes nothing and the list
// costs exactly 16 * n bytes.
Values floats(int n, int64_t t0 = 0) {
  Values out;
  for (int i = 0; i < n; ++i) out.push_back(F(t0 + i, double(i)));
  return out;
}

const std::string k10 = "0123456789";  // a key of 10 bytes

// Seven floats are 7 * 16 = 112 bytes and exceed the limit of 100; six are 96 and pass, although
// the cache then holds 96 + 10 = 106 with the key.
TEST(Cache, ByteLimit) {
  auto c = NewCache(100);
  Error err = c->Write(k10, floats(7));
  EXPECT_EQ(err.message(), "cache-max-memory-size exceeded: (112/100)");
  EXPECT_EQ(c->stats().WriteErr.load(), 1);
  EXPECT_TRUE(c->Keys().empty());
  EXPECT_EQ(c->Size(), 0u);

  // A batch over the limit is refused as a whole and counted as one more write error.
  EXPECT_EQ(c->WriteMulti({{k10, floats(7)}}).message(), "cache-max-memory-size exceeded: (112/100)");
  EXPECT_EQ(c->stats().WriteErr.load(), 2);

  ASSERT_FALSE(c->Write(k10, floats(6)));
  EXPECT_EQ(c->Size(), 106u);  // key lengths are not part of the limit test
  // The limit counts the bytes already held: 106 + 16 > 100.
  EXPECT_EQ(c->Write(k10, floats(1)).message(), "cache-max-memory-size exceeded: (122/100)");

  // A limit of 0 means no limit, so 1600 more bytes are accepted.
  c->SetMaxSize(0);
  EXPECT_FALSE(c->Write(k10, floats(100)));
  EXPECT_EQ(c->MaxSize(), 0u);
}

TEST(Cache, SizeCountsValuesAndNewKeys) {
  auto c = NewCache(0);
  ASSERT_FALSE(c->Write(k10, floats(2)));
  // Two floats and the new key: 2 * 16 + 10. The next write adds only 16, because the key is
  // already there.
  EXPECT_EQ(c->Size(), 42u);
  ASSERT_FALSE(c->Write(k10, floats(1, 5)));
  EXPECT_EQ(c->Size(), 58u);
  ASSERT_FALSE(c->WriteMulti({{"b", {NewBooleanValue(1, true)}}, {"s", {S(1, "abc")}}, {"u", {NewUnsignedValue(1, 1)}}}));
  EXPECT_EQ(c->Size(), 58u + (9 + 1) + (11 + 1) + (16 + 1));
  EXPECT_EQ(c->stats().MemSizeBytes.load(), int64_t(c->Size()));
  // Counts calls, not keys: two single writes and one batch of three keys.
  EXPECT_EQ(c->stats().WriteOK.load(), 3);
}

TEST(Cache, WriteMultiKeepsGoodKeysOfAFailedBatch) {
  auto c = NewCache(0);
  ASSERT_FALSE(c->Write("bad", {I(1, 1)}));
  // A default time point stands for "never written", and the single write above leaves it so.
  EXPECT_EQ(c->LastWriteTime(), Cache::Clock::time_point());  // only WriteMulti sets it
  uint64_t before = c->Size();
  auto start = Cache::Clock::now();
  Error err = c->WriteMulti({{"bad", {F(2, 2)}}, {"good", {F(1, 1)}}});
  EXPECT_GE(c->LastWriteTime(), start);
  EXPECT_EQ(err, tsdb::ErrFieldTypeConflict);
  EXPECT_EQ(c->Values("good"), (Values{F(1, 1)}));
  EXPECT_EQ(c->Values("bad"), (Values{I(1, 1)}));
  // Only "good" is charged, 16 bytes for its float and 4 for its key; the refused value must leave
  // no trace in the size.
  EXPECT_EQ(c->Size(), before + 16 + 4);
  // The batch that failed in part counts on both sides: as a success next to the first write, and
  // as an error.
  EXPECT_EQ(c->stats().WriteOK.load(), 2);
  EXPECT_EQ(c->stats().WriteErr.load(), 1);
  EXPECT_EQ(c->stats().WriteDropped.load(), 1);
  EXPECT_EQ(c->stats().MemSizeBytes.load(), int64_t(c->Size()));

  EXPECT_EQ(c->Write("bad", {F(3, 3)}), tsdb::ErrFieldTypeConflict);
  EXPECT_EQ(c->stats().WriteErr.load(), 2);
  EXPECT_EQ(c->Size(), before + 16 + 4);
}

TEST(Cache, SnapshotMovesLiveContent) {
  auto c = NewCache(0);
  ASSERT_FALSE(c->Write(k10, floats(2)));
  auto snap = c->Snapshot();
  ASSERT_TRUE(snap.has_value());
  EXPECT_EQ((*snap)->Size(), 42u);
  EXPECT_EQ((*snap)->Keys(), std::vector<std::string>{k10});
  // The 42 bytes moved to the snapshot but are still held in memory, so the total stays the same
  // while the live keys are gone.
  EXPECT_EQ(c->Size(), 42u);
  EXPECT_TRUE(c->Keys().empty());
  EXPECT_EQ(c->Count(), 0u);
  EXPECT_EQ(c->Values(k10), floats(2));  // still readable through the snapshot
  EXPECT_EQ(c->stats().DiskSizeBytes.load(), 42);
  EXPECT_EQ(c->stats().CachedBytes.load(), 42);

  // Only one snapshot may be outstanding; this one ends with the ClearSnapshot below.
  EXPECT_EQ(c->Snapshot().error().message(), "snapshot in progress");

  c->ClearSnapshot(true);
  EXPECT_EQ(c->Size(), 0u);
  EXPECT_TRUE(c->Values(k10).empty());
  EXPECT_EQ(c->stats().MemSizeBytes.load(), 0);
  EXPECT_EQ(c->stats().DiskSizeBytes.load(), 0);
  // The handed-out snapshot is released with its values.
  EXPECT_EQ((*snap)->Count(), 0u);
}

// A snapshot that could not be written out keeps its values. The next Snapshot returns the same
// object and leaves newer writes in the live store, and only a successful clear lets the following
// snapshot take them.
TEST(Cache, FailedSnapshotIsHandedOutAgain) {
  auto c = NewCache(0);
  ASSERT_FALSE(c->Write("old", {F(1, 1)}));
  auto first = c->Snapshot();
  ASSERT_TRUE(first.has_value());
  c->ClearSnapshot(false);
  ASSERT_FALSE(c->Write("new", {F(2, 2)}));
  auto second = c->Snapshot();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*first, *second);
  EXPECT_EQ((*second)->Keys(), std::vector<std::string>{"old"});
  EXPECT_EQ(c->Keys(), std::vector<std::string>{"new"});
  EXPECT_EQ(c->snapshotAttempts(), 2);
  // Both stores count: "old" in the snapshot and "new" in the live store, 16 + 3 bytes each.
  EXPECT_EQ(c->Size(), (16u + 3) * 2);

  c->ClearSnapshot(true);
  EXPECT_EQ(c->snapshotAttempts(), 0);
  auto third = c->Snapshot();
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ((*third)->Keys(), std::vector<std::string>{"new"});
  EXPECT_EQ((*third)->Size(), 19u);
}

TEST(Cache, ValuesMergeSnapshotAndLive) {
  auto c = NewCache(0);
  ASSERT_FALSE(c->Write("k", {S(5, "a")}));
  ASSERT_TRUE(c->Snapshot().has_value());
  ASSERT_FALSE(c->Write("k", {S(5, "b"), S(3, "c")}));
  // At time 5 both stores hold a value and the live one wins, being the later write; the result is
  // sorted although 5 was written before 3.
  EXPECT_EQ(c->Values("k"), (Values{S(3, "c"), S(5, "b")}));
  EXPECT_TRUE(c->Values("absent").empty());
  // De-duplication inside one store keeps the last write.
  ASSERT_FALSE(c->Write("d", {I(2, 1), I(1, 1), I(2, 3)}));
  EXPECT_EQ(c->Values("d"), (Values{I(1, 1), I(2, 3)}));
}

// The entry holds times 0 to 4. Removing all of them gives back 5 * 16 bytes and the 10 of the
// key; removing times 1 to 3 gives back 48 and keeps the key.
TEST(Cache, DeleteRangeAccounting) {
  struct Case {
    const char* name;
    int64_t min, max;
    uint64_t drop;  // bytes Size() loses
    std::vector<int64_t> left;
  } cases[] = {
      {"full range", kMinTime, kMaxTime, 5 * 16 + 10, {}},
      {"middle", 1, 3, 3 * 16, {0, 4}},
      {"covers all", -10, 10, 5 * 16 + 10, {}},
      {"outside", 7, 9, 0, {0, 1, 2, 3, 4}},
      {"reversed", 3, 1, 0, {0, 1, 2, 3, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cache = NewCache(0);
    ASSERT_FALSE(cache->Write(k10, floats(5)));
    ASSERT_FALSE(cache->Write("other", floats(1)));
    uint64_t before = cache->Size();
    // The absent key must be skipped without affecting the size.
    cache->DeleteRange({k10, "absent"}, c.min, c.max);
    EXPECT_EQ(cache->Size(), before - c.drop);
    std::vector<int64_t> left;
    for (const auto& v : cache->Values(k10)) left.push_back(v.UnixNano());
    EXPECT_EQ(left, c.left);
    // "other" is not in the delete list, so one key always remains.
    EXPECT_EQ(cache->Keys().size(), c.left.empty() ? 1u : 2u);
    EXPECT_EQ(cache->stats().MemSizeBytes.load(), int64_t(cache->Size()));
  }

  // The snapshot is not touched.
  auto cache = NewCache(0);
  ASSERT_FALSE(cache->Write(k10, floats(2)));
  ASSERT_TRUE(cache->Snapshot().has_value());
  // The live store is empty after the snapshot, so there is nothing to delete and the 42 bytes
  // stay.
  cache->Delete({k10});
  EXPECT_EQ(cache->Values(k10), floats(2));
  EXPECT_EQ(cache->Size(), 42u);
}

TEST(Cache, Type) {
  struct Case {
    Value v;
    models::FieldType want;
  } cases[] = {
      {F(1, 1), models::Float},
      {I(1, 1), models::Integer},
      {S(1, "x"), models::String},
      {NewBooleanValue(1, true), models::Boolean},
      {NewUnsignedValue(1, 1), models::Unsigned},
  };
  auto c = NewCache(0);
  for (const auto& tc : cases) {
    // A key of its own for each kind, since a second kind written to the same key would be
    // refused.
    std::string key = "k" + tc.v.TypeName();
    ASSERT_FALSE(c->Write(key, {tc.v}));
    EXPECT_EQ(c->Type(key).value(), tc.want) << key;
  }
  EXPECT_EQ(c->Type("absent").error(), tsdb::ErrUnknownFieldType);
  // An entry without values has no type to report, so it gives the same error as an absent key.
  ASSERT_FALSE(c->Write("empty", {}));
  EXPECT_EQ(c->Type("empty").error(), tsdb::ErrUnknownFieldType);

  // A key only in the snapshot is typed from there.
  ASSERT_FALSE(c->Write("snap", {I(1, 1)}));
  ASSERT_TRUE(c->Snapshot().has_value());
  EXPECT_EQ(c->Type("snap").value(), models::Integer);
}

TEST(Cache, SplitSnapshot) {
  auto c = NewCache(0);
  // Splitting into one part returns the cache itself, not a copy.
  EXPECT_EQ(c->Split(1), std::vector<std::shared_ptr<Cache>>{c});
  EXPECT_TRUE(c->Split(4).empty());  // no ring yet
  for (int i = 0; i < 50; ++i) ASSERT_FALSE(c->Write("key" + std::to_string(i), floats(1)));
  auto snap = c->Snapshot();
  ASSERT_TRUE(snap.has_value());
  auto parts = (*snap)->Split(4);
  ASSERT_EQ(parts.size(), 4u);
  std::set<std::string> got;
  for (const auto& p : parts) {
    for (auto& k : p->Keys()) EXPECT_TRUE(got.insert(k).second) << k << " in two parts";
    // The parts share the snapshot's entries but carry no size of their own; the accounting stays
    // with the snapshot.
    EXPECT_EQ(p->Size(), 0u);
  }
  auto want = (*snap)->Keys();
  // The set iterates in ascending order, which matches the sorted result of Keys.
  EXPECT_EQ(std::vector<std::string>(got.begin(), got.end()), want);
}

TEST(Cache, FreeAndWriteAgain) {
  auto c = NewCache(0);
  ASSERT_FALSE(c->Write("a", floats(1)));
  c->Free();
  EXPECT_TRUE(c->Keys().empty());
  EXPECT_EQ(c->Size(), 17u);  // the counters stay as they were
  // Free leaves the cache usable: the next write has to set up storage again.
  ASSERT_FALSE(c->WriteMulti({{"b", floats(1)}}));
  EXPECT_EQ(c->Keys(), std::vector<std::string>{"b"});
}

TEST(Cache, EntryWalksAndStatistics) {
  auto c = NewCache(0);
  ASSERT_FALSE(c->WriteMulti({{"a", {F(2, 1), F(1, 1)}}, {"b", floats(1)}, {"e", {}}}));
  // The values of "a" went in as times 2, 1; this is what sorts them for the check below.
  c->Deduplicate();
  EXPECT_EQ(c->values("a")->count(), 2u);
  c->values("a")->read([](const EntryValues& v) {
    const auto& list = std::get<FloatValues>(v);
    EXPECT_LT(list[0].unixnano, list[1].unixnano);
  });
  std::vector<std::string> seen;
  EXPECT_FALSE(c->ApplyEntryFn([&](std::string_view k, entry&) {
    seen.emplace_back(k);
    return Error();
  }));
  std::sort(seen.begin(), seen.end());
  // "e" has an entry but no values, and the walk passes over it.
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));

  c->UpdateCompactTime(std::chrono::microseconds(2500));
  c->UpdateCompactTime(std::chrono::milliseconds(3));
  auto stats = c->Statistics({{"path", "/x"}});
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(stats[0].Name, "tsm1_cache");
  EXPECT_EQ(stats[0].Tags, (std::map<std::string, std::string>{{"path", "/x"}}));
  std::vector<std::string> keys;
  for (const auto& [k, v] : stats[0].Values) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"WALCompactionTimeMs", "cacheAgeMs", "cachedBytes", "diskBytes",
                                            "memBytes", "snapshotCount", "writeDropped", "writeErr", "writeOk"}));
  // 2.5 ms and 3 ms add up to 5.5 ms, reported as whole milliseconds.
  EXPECT_EQ(std::get<int64_t>(stats[0].Values.at("WALCompactionTimeMs")), 5);
  EXPECT_EQ(std::get<int64_t>(stats[0].Values.at("writeOk")), 1);
  // Three floats take 48 bytes and three one-letter keys take 3; "e" is charged for its key
  // although it holds no values.
  EXPECT_EQ(std::get<int64_t>(stats[0].Values.at("memBytes")), 32 + 16 + 3);
}

// ---- Differential test against a plain model --------------------------------

// One key's values in write order, with its recorded kind (0: none).
struct ModelEntry {
  // Duplicates stay here until `dedup` runs, so `bytes` counts them as long as they are present.
  std::vector<Value> raw;
  uint8_t kind = 0;

  uint64_t bytes() const {
    uint64_t n = 0;
    for (const auto& v : raw) n += uint64_t(v.Size());
    return n;
  }
  // Of equal times the one written last stays; sorted by time.
  void dedup() {
    // A later assignment to the same time overwrites the earlier one, and the map hands the times
    // back in ascending order.
    std::map<int64_t, Value> byTime;
    for (const auto& v : raw) byTime[v.UnixNano()] = v;
    raw.clear();
    for (auto& [t, v] : byTime) raw.push_back(v);
  }
};

struct Model {
  std::map<std::string, ModelEntry> live, snap;
  // Running totals, not sums over the entries: `values` collapses duplicates without lowering
  // them, and a later delete subtracts only what the entry holds by then.
  uint64_t liveSize = 0, snapSize = 0;
  bool snapshotting = false;

  bool write(const std::string& key, const Values& vals) {
    auto it = live.find(key);
    // The first value speaks for the whole list, which holds because `randomValues` draws one kind
    // per list.
    uint8_t kind = vals.empty() ? 0 : valueType(vals[0]);
    if (it != live.end() && it->second.kind != 0 && kind != 0 && it->second.kind != kind) return false;
    // Must be settled before `live[key]` below, which inserts the key. A conflict has already
    // returned by then, so a refused write creates nothing.
    bool created = it == live.end();
    ModelEntry& e = live[key];
    if (!vals.empty()) {
      if (e.raw.empty()) e.kind = kind;
      e.raw.insert(e.raw.end(), vals.begin(), vals.end());
    }
    for (const auto& v : vals) liveSize += uint64_t(v.Size());
    if (created) liveSize += key.size();
    return true;
  }

  void deleteRange(const std::vector<std::string>& keys, int64_t min, int64_t max) {
    for (const auto& k : keys) {
      auto it = live.find(k);
      if (it == live.end()) continue;
      // Taken before `dedup`, so bytes of duplicates that collapse here are given back too. With
      // floats at times 5, 5 and 9, deleting 9 alone leaves 16 of 48 bytes and subtracts 32.
      uint64_t old = it->second.bytes();
      if (!(min == kMinTime && max == kMaxTime)) {
        it->second.dedup();
        std::erase_if(it->second.raw, [&](const Value& v) { return v.UnixNano() >= min && v.UnixNano() <= max; });
        // When nothing is left, control falls through and the key goes with its length. That
        // includes an entry that had no values to begin with, whatever the range.
        if (!it->second.raw.empty()) {
          liveSize -= old - it->second.bytes();
          continue;
        }
      }
      live.erase(it);
      liveSize -= old + k.size();
    }
  }

  Values values(const std::string& key) {
    std::map<int64_t, Value> byTime;
    // The snapshot comes first so that live values overwrite it at equal times. `dedup` changes
    // the stored entries, which affects what later deletes subtract.
    for (auto* store : {&snap, &live}) {
      auto it = store->find(key);
      if (it == store->end()) continue;
      it->second.dedup();
      for (const auto& v : it->second.raw) byTime[v.UnixNano()] = v;
    }
    Values out;
    for (auto& [t, v] : byTime) out.push_back(v);
    return out;
  }

  std::vector<std::string> keys() const {
    std::vector<std::string> out;
    for (const auto& [k, e] : live) {
      if (!e.raw.empty()) out.push_back(k);
    }
    return out;
  }

  // The kind code of the key's values, or 0 for "unknown field type".
  uint8_t type(const std::string& key) const {
    // The first store that has the key decides: a live entry without values gives 0 even when the
    // snapshot has values for that key.
    for (auto* store : {&live, &snap}) {
      auto it = store->find(key);
      if (it != store->end()) return it->second.raw.empty() ? 0 : it->second.kind;
    }
    return 0;
  }
};

uint8_t kindOf(const Result<models::FieldType>& t) {
  if (!t) return 0;
  switch (*t) {
    case models::Float: return kCacheKindFloat;
    case models::Integer: return kCacheKindInteger;
    case models::String: return kCacheKindString;
    case models::Boolean: return kCacheKindBoolean;
    case models::Unsigned: return kCacheKindUnsigned;
    // Matches no code the model can return, so an unexpected type fails the comparison.
    default: return 0xff;
  }
}

// Runs 30 seeds of 300 steps each. The trace names seed and step, and the generator is seeded from
// the seed alone, so a failing run can be repeated.
TEST(Cache, DifferentialAgainstModel) {
  const std::vector<std::string> keys = {"a", "bb", "cpu,host=x#!~#v", "k3", "longer-key-name", "z"};
  for (uint32_t seed = 1; seed <= 30; ++seed) {
    std::mt19937 rng(seed);
    auto pick = [&](int n) { return int(rng() % uint32_t(n)); };
    auto randomValues = [&]() {
      Values vals;
      int kind = pick(5);
      int n = pick(6) == 0 ? 0 : 1 + pick(4);
      for (int i = 0; i < n; ++i) {
        // Only 20 different times, so that duplicates are frequent within a list and across
        // writes.
        int64_t t = pick(20);
        int64_t x = pick(1000);
        switch (kind) {
          case 0: vals.push_back(F(t, double(x))); break;
          case 1: vals.push_back(I(t, x)); break;
          case 2: vals.push_back(S(t, std::string(size_t(pick(5)), char('a' + pick(26))))); break;
          case 3: vals.push_back(NewBooleanValue(t, x % 2 == 0)); break;
          default: vals.push_back(NewUnsignedValue(t, uint64_t(x))); break;
        }
      }
      return vals;
    };

    // Without a byte limit a kind conflict is the only reason for a refused write, and the model
    // knows no other.
    auto cache = NewCache(0);
    Model m;
    for (int step = 0; step < 300; ++step) {
      SCOPED_TRACE("seed " + std::to_string(seed) + " step " + std::to_string(step));
      // Out of ten draws, 0 to 3 write one key, 4 and 5 write a batch, 6 and 7 delete, 8 takes a
      // snapshot and 9 clears one if it is outstanding.
      int op = pick(10);
      if (op < 4) {
        const std::string& k = keys[size_t(pick(int(keys.size())))];
        Values vals = randomValues();
        Error err = cache->Write(k, vals);
        EXPECT_EQ(!err, m.write(k, vals));
      } else if (op < 6) {
        std::map<std::string, Values> batch;
        for (int i = pick(3) + 1; i > 0; --i) batch[keys[size_t(pick(int(keys.size())))]] = randomValues();
        Error err = cache->WriteMulti(batch);
        bool ok = true;
        // The model's write stands before `&& ok` so that it still runs for the keys after a
        // conflict, as the cache's batch does.
        for (const auto& [k, v] : batch) ok = m.write(k, v) && ok;
        EXPECT_EQ(!err, ok);
      } else if (op < 8) {
        std::vector<std::string> del;
        for (const auto& k : keys) {
          if (pick(2)) del.push_back(k);
        }
        // Bounds run from -1 to 20, one beyond the times in use on either side, and may come out
        // reversed.
        int64_t min = pick(22) - 1, max = pick(22) - 1;
        if (pick(4) == 0) min = kMinTime, max = kMaxTime;
        cache->DeleteRange(del, min, max);
        m.deleteRange(del, min, max);
      } else if (op < 9) {
        auto snap = cache->Snapshot();
        EXPECT_EQ(snap.has_value(), !m.snapshotting);
        if (!m.snapshotting) {
          m.snapshotting = true;
          // A nonzero size means that a failed snapshot was kept; it is handed out again and the
          // live content stays where it is.
          if (m.snapSize == 0) {
            m.snap = std::move(m.live);
            m.live.clear();
            m.snapSize += m.liveSize;
            m.liveSize = 0;
          }
          EXPECT_EQ((*snap)->Size(), m.snapSize);
        }
      } else if (m.snapshotting) {
        bool success = pick(2) == 0;
        cache->ClearSnapshot(success);
        m.snapshotting = false;
        // After a failure the model keeps its snapshot, and the next Snapshot must return that
        // content.
        if (success) {
          m.snap.clear();
          m.snapSize = 0;
        }
      }

      ASSERT_EQ(cache->Size(), m.liveSize + m.snapSize);
      ASSERT_EQ(cache->Keys(), m.keys());
      ASSERT_EQ(cache->Count(), m.keys().size());
      for (const auto& k : keys) {
        ASSERT_EQ(cache->Values(k), m.values(k)) << k;
        ASSERT_EQ(kindOf(cache->Type(k)), m.type(k)) << k;
      }
    }
  }
}

// ---- Concurrency ------------------------------------------------------------

// Writers, readers and a snapshotter at once: every acknowledged value ends
// up in the live store, the snapshot, or a snapshot that was written out, and
// the accounted size matches the bytes held. Run under ThreadSanitizer too.
TEST(Cache, ConcurrentWritesReadsAndSnapshots) {
  auto cache = NewCache(0);
  constexpr int kWriters = 4, kBatches = 300, kKeys = 8;
  std::atomic<bool> done{false};

  std::mutex flushedMu;
  std::map<std::string, std::set<int64_t>> flushed;
  // Records a snapshot's times per key and adds up its bytes. Times are unique, so reading
  // collapses nothing and the sum can be compared with the accounted size.
  auto flush = [&](const std::shared_ptr<Cache>& snap) {
    std::lock_guard lock(flushedMu);
    uint64_t held = 0;
    for (const auto& k : snap->Keys()) {
      held += k.size();
      for (const auto& v : snap->Values(k)) {
        flushed[k].insert(v.UnixNano());
        held += uint64_t(v.Size());
      }
    }
    // A write half in the snapshot would break this equality.
    EXPECT_EQ(snap->Size(), held);
  };

  std::thread snapshotter([&] {
    while (!done.load()) {
      auto snap = cache->Snapshot();
      if (!snap) continue;
      flush(*snap);
      // Clearing releases the snapshot's values, so it must come after `flush` has recorded them.
      cache->ClearSnapshot(true);
      std::this_thread::yield();
    }
  });
  std::thread reader([&] {
    while (!done.load()) {
      for (int k = 0; k < kKeys; ++k) {
        Values vs = cache->Values("key" + std::to_string(k));
        // Times must rise strictly even when a key's values are spread over the snapshot and the
        // live store.
        for (size_t i = 1; i < vs.size(); ++i) ASSERT_LT(vs[i - 1].UnixNano(), vs[i].UnixNano());
      }
    }
  });

  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int b = 0; b < kBatches; ++b) {
        std::map<std::string, Values> batch;
        // Unique times per writer and batch, so nothing collapses.
        int64_t t = int64_t(w) * 1000000 + b;
        // One batch writes the same time to all 8 keys: writer 2 in batch 5 uses 2000005. Batch
        // numbers stay below 300, so the writers' ranges do not meet.
        for (int k = 0; k < kKeys; ++k) batch["key" + std::to_string(k)] = {F(t, 1)};
        ASSERT_FALSE(cache->WriteMulti(batch));
      }
    });
  }
  for (auto& t : writers) t.join();
  // Set only after the writers have joined, which keeps the snapshotter and the reader running for
  // the whole of the writing. Joining the snapshotter then ensures that no snapshot is outstanding
  // when the last one is taken.
  done.store(true);
  snapshotter.join();
  reader.join();

  // Move what is left through one last snapshot.
  auto last = cache->Snapshot();
  ASSERT_TRUE(last.has_value());
  flush(*last);
  cache->ClearSnapshot(true);

  for (int k = 0; k < kKeys; ++k) {
    const auto& got = flushed["key" + std::to_string(k)];
    // Each key must have 4 * 300 = 1200 distinct times; a value lost between the live store and a
    // snapshot makes the set smaller.
    ASSERT_EQ(got.size(), size_t(kWriters * kBatches)) << "key" << k;
  }
  EXPECT_EQ(cache->Size(), 0u);
}

}  // namespace
}  // namespace vorn::tsm1
