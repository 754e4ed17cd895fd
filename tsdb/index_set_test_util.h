// A small index for the index-set tests and benchmarks: it keeps, per
// measurement, its series by tag key and value in ordered maps of series-ID
// sets and answers the reads of the index interface from them, with streams
// that are either set-backed (over its own sets, as a disk index hands them
// out) or plain.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "models/tags.h"
#include "tsdb/index.h"
#include "tsdb/series_file.h"
#include "tsdb/series_set.h"
#include "tsdb/shard.h"

namespace vorn::tsdb::testutil {

// A series-ID stream that is not set-backed, so that combinators walk it.
class plainIDs final : public SeriesIDIterator {
 public:
  // The IDs must be nonzero and ascending. An element with ID 0 is how a stream reports its end,
  // so a 0 in the list would cut the stream short.
  explicit plainIDs(std::vector<uint64_t> ids) : ids_(std::move(ids)) {}
  Result<SeriesIDElem> Next() override {
    // The position stays put at the end, so further calls keep answering the empty element.
    if (pos_ >= ids_.size()) return SeriesIDElem{};
    return SeriesIDElem{ids_[pos_++], nullptr};
  }
  Error Close() override { return Error(); }

 private:
  std::vector<uint64_t> ids_;
  size_t pos_ = 0;
};

// An index that holds nothing: every read answers none or empty and every
// write does nothing. Fakes derive from it and answer the reads they model.
class StubIndex : public Index {
 public:
  std::shared_ptr<MeasurementFieldSet> FieldSet() override { return nullptr; }
  void SetFieldSet(std::shared_ptr<MeasurementFieldSet>) override {}
  std::string Database() override { return ""; }
  std::string Type() override { return "tsi1"; }
  // The object's own address serves as the number, so two indexes alive at the same time differ.
  uintptr_t UniqueReferenceID() override { return reinterpret_cast<uintptr_t>(this); }
  Result<bool> HasTagKey(std::string_view, std::string_view) override { return false; }
  Result<bool> HasTagValue(std::string_view, std::string_view, std::string_view) override { return false; }
  Result<bool> MeasurementExists(std::string_view) override { return false; }
  // The null inside a successful result means there is no stream, which is not a failure, so a
  // caller has to test the pointer as well as the result. The type needs its tsdb:: prefix because
  // the method of the same name hides it within the class.
  Result<std::unique_ptr<tsdb::MeasurementIterator>> MeasurementIterator() override { return nullptr; }
  Result<std::unique_ptr<tsdb::TagKeyIterator>> TagKeyIterator(std::string_view) override { return nullptr; }
  Result<std::unique_ptr<tsdb::TagValueIterator>> TagValueIterator(std::string_view, std::string_view) override {
    return nullptr;
  }
  Result<SeriesIDIteratorPtr> MeasurementSeriesIDIterator(std::string_view) override { return nullptr; }
  Result<SeriesIDIteratorPtr> TagKeySeriesIDIterator(std::string_view, std::string_view) override { return nullptr; }
  Result<SeriesIDIteratorPtr> TagValueSeriesIDIterator(std::string_view, std::string_view, std::string_view) override {
    return nullptr;
  }
  Result<std::set<std::string>> MeasurementTagKeysByExpr(std::string_view, const vornql::ExprPtr&) override {
    return std::set<std::string>();
  }
  Error ForEachMeasurementName(const std::function<Error(std::string_view)>&) override { return Error(); }
  int64_t Bytes() override { return 0; }
  Error Close() override { return Error(); }
  Error CreateSeriesIfNotExists(std::string_view, std::string_view, const models::Tags&) override { return Error(); }
  Error CreateSeriesListIfNotExists(std::span<const std::string_view>, std::span<const std::string_view>,
                                    std::span<const models::Tags>) override {
    return Error();
  }
  int64_t DiskSizeBytes() override { return 0; }
  Error DropMeasurement(std::string_view) override { return Error(); }
  Result<bool> DropMeasurementIfSeriesNotExist(std::string_view) override { return false; }
  Error DropSeries(uint64_t, std::string_view, bool) override { return Error(); }
  Error DropSeriesGlobal(std::string_view) override { return Error(); }
  Error DropSeriesList(std::span<const uint64_t>, std::span<const std::string_view>, bool) override { return Error(); }
  Error InitializeSeries(std::span<const std::string_view>, std::span<const std::string_view>,
                         std::span<const models::Tags>) override {
    return Error();
  }
  Result<std::vector<std::string>> MeasurementNamesByRegex(const vornql::Regex&) override {
    return std::vector<std::string>();
  }
  Result<SketchPair> MeasurementsSketches() override { return SketchPair(); }
  Error Open() override { return Error(); }
  void Rebuild() override {}
  // Gives a new empty set on each call rather than null. IDs a caller adds to it do not reach the
  // index.
  std::shared_ptr<tsdb::SeriesIDSet> SeriesIDSet() override { return NewSeriesIDSet(); }
  int64_t SeriesN() override { return 0; }
  Result<SketchPair> SeriesSketches() override { return SketchPair(); }
  void SetFieldName(std::string_view, std::string_view) override {}
  int TagKeyCardinality(std::string_view, std::string_view) override { return 0; }
  void WithLogger(const logger::Logger&) override {}
};

// Reads go through read(), which counts the call and may fail it, then through find() or values()
// to the stored sets, and leave through ids() or names_(), which wrap the answer as a stream and
// note its address. Add() fills the maps and is not counted.
class FakeIndex final : public StubIndex {
 public:
  // setBacked chooses set-backed series-ID streams; fieldSet may be null.
  FakeIndex(std::string database, bool setBacked, std::shared_ptr<MeasurementFieldSet> fieldSet = nullptr)
      : database_(std::move(database)), setBacked_(setBacked), fieldSet_(std::move(fieldSet)) {}

  // Records a series of the shard; tags with empty values are not stored.
  void Add(uint64_t id, std::string_view name, const models::Tags& tags) {
    // The first series of a name creates its entry here, with the set of all its series already in
    // place.
    auto& m = measurements_[std::string(name)];
    m.all->Add(id);
    for (const auto& t : tags) {
      // Skipping before the map is touched means that a key with only empty values is never
      // created. After adding host="" alone, HasTagKey for host is false, while the series is
      // still found through its measurement.
      if (t.Value.empty()) continue;
      auto& set = m.tags[t.Key.str()][t.Value.str()];
      // The map creates a null pointer for a value it has not seen, so the set has to be made
      // before the ID goes in. A stored set therefore holds at least one ID.
      if (set == nullptr) set = NewSeriesIDSet();
      set->Add(id);
    }
  }

  // Makes every read fail with err; none for no failure.
  Error failWith;
  // Reads asked of this index.
  int asked = 0;
  // Streams handed out and not closed yet.
  std::shared_ptr<int> open = std::make_shared<int>(0);
  // The last stream handed out, as the index made it.
  const void* lastStream = nullptr;
  // What Type() answers; a test may assign another name.
  std::string type = "tsi1";
  // What UniqueReferenceID() answers. It differs between live indexes until a test gives two of
  // them the same number.
  uintptr_t ref = reinterpret_cast<uintptr_t>(this);

  void SetFieldSet(std::shared_ptr<MeasurementFieldSet> fs) override { fieldSet_ = std::move(fs); }
  std::shared_ptr<MeasurementFieldSet> FieldSet() override { return fieldSet_; }
  std::string Database() override { return database_; }
  std::string Type() override { return type; }
  uintptr_t UniqueReferenceID() override { return ref; }

  Result<bool> HasTagKey(std::string_view name, std::string_view key) override {
    // An Error counts as true when it holds a failure, so a set failWith ends the read before the
    // maps are consulted.
    if (Error err = read()) return Fail(err);
    const auto* m = find(name);
    return m != nullptr && m->tags.count(std::string(key)) > 0;
  }
  Result<bool> HasTagValue(std::string_view name, std::string_view key, std::string_view value) override {
    if (Error err = read()) return Fail(err);
    const auto* v = values(name, key);
    return v != nullptr && v->count(std::string(value)) > 0;
  }
  Result<bool> MeasurementExists(std::string_view name) override {
    if (Error err = read()) return Fail(err);
    return find(name) != nullptr;
  }

  Result<std::unique_ptr<tsdb::MeasurementIterator>> MeasurementIterator() override {
    if (Error err = read()) return Fail(err);
    // An index without measurements answers no stream at all, not a stream that is empty.
    if (measurements_.empty()) return std::unique_ptr<tsdb::MeasurementIterator>();
    std::vector<std::string> names;
    for (const auto& [n, m] : measurements_) names.push_back(n);
    // The names are copies in the map's ascending byte order, the order a merge of name streams
    // needs. A later Add() does not show in a stream already handed out.
    return names_<MeasurementNames>(std::move(names));
  }
  Result<std::unique_ptr<tsdb::TagKeyIterator>> TagKeyIterator(std::string_view name) override {
    if (Error err = read()) return Fail(err);
    const auto* m = find(name);
    // Only an unknown measurement gives no stream. A known one whose series have no tags gives a
    // stream that ends at once.
    if (m == nullptr) return std::unique_ptr<tsdb::TagKeyIterator>();
    std::vector<std::string> keys;
    for (const auto& [k, v] : m->tags) keys.push_back(k);
    return names_<TagKeyNames>(std::move(keys));
  }
  Result<std::unique_ptr<tsdb::TagValueIterator>> TagValueIterator(std::string_view name,
                                                                   std::string_view key) override {
    if (Error err = read()) return Fail(err);
    const auto* v = values(name, key);
    if (v == nullptr) return std::unique_ptr<tsdb::TagValueIterator>();
    std::vector<std::string> out;
    for (const auto& [val, ids] : *v) out.push_back(val);
    return names_<TagValueNames>(std::move(out));
  }

  Result<SeriesIDIteratorPtr> MeasurementSeriesIDIterator(std::string_view name) override {
    if (Error err = read()) return Fail(err);
    const auto* m = find(name);
    return m == nullptr ? nullptr : ids(m->all);
  }
  Result<SeriesIDIteratorPtr> TagKeySeriesIDIterator(std::string_view name, std::string_view key) override {
    if (Error err = read()) return Fail(err);
    const auto* v = values(name, key);
    if (v == nullptr) return SeriesIDIteratorPtr();
    // The sets of the values are united in a new set, so that no stored set takes in the IDs of
    // another value. With host=a holding {1, 3} and host=b holding {2}, the stream yields 1, 2, 3.
    auto all = NewSeriesIDSet();
    for (const auto& [val, s] : *v) all->Merge({s.get()});
    return ids(all);
  }
  Result<SeriesIDIteratorPtr> TagValueSeriesIDIterator(std::string_view name, std::string_view key,
                                                       std::string_view value) override {
    if (Error err = read()) return Fail(err);
    const auto* v = values(name, key);
    if (v == nullptr) return SeriesIDIteratorPtr();
    auto it = v->find(std::string(value));
    // A set-backed stream shares the stored set instead of a copy, so whoever receives it must not
    // change the set.
    return it == v->end() ? nullptr : ids(it->second);
  }

  // The expression is ignored: the answer is the whole key set of the measurement, or an empty set
  // for an unknown one.
  Result<std::set<std::string>> MeasurementTagKeysByExpr(std::string_view name, const vornql::ExprPtr&) override {
    if (Error err = read()) return Fail(err);
    std::set<std::string> out;
    if (const auto* m = find(name)) {
      for (const auto& [k, v] : m->tags) out.insert(k);
    }
    return out;
  }

  Error ForEachMeasurementName(const std::function<Error(std::string_view)>& fn) override {
    // Visits the names in ascending order; the first error from fn ends the walk and is returned.
    for (const auto& [n, m] : measurements_) VORN_RETURN_IF_ERROR(fn(n));
    return Error();
  }

 private:
  using Values = std::map<std::string, std::shared_ptr<tsdb::SeriesIDSet>>;
  struct measurement {
    // Made with the entry, so ids() is never handed a null set for a known measurement.
    std::shared_ptr<tsdb::SeriesIDSet> all = NewSeriesIDSet();
    std::map<std::string, Values> tags;
  };

  // A stream that counts itself open until it is closed.
  template <typename Base>
  class counted final : public Base {
   public:
    // The counter is shared, not referred to, so a stream may outlive the index. A stream
    // destroyed without Close() stays counted, which lets a test notice the omission.
    counted(std::unique_ptr<Base> inner, std::shared_ptr<int> open) : inner_(std::move(inner)), open_(std::move(open)) {
      ++*open_;
    }
    // Taking the result type from Base lets one template wrap both ID streams and name streams. It
    // must not be called after Close(), which drops the inner stream.
    auto Next() -> decltype(std::declval<Base&>().Next()) override { return inner_->Next(); }
    Error Close() override {
      // The missing inner stream doubles as the closed mark, so a second Close() does not lower
      // the count again.
      if (inner_ == nullptr) return Error();
      --*open_;
      inner_.reset();
      return Error();
    }

   private:
    std::unique_ptr<Base> inner_;
    std::shared_ptr<int> open_;
  };

  Error read() {
    // Counted before the outcome is known, so failed reads are included in asked.
    ++asked;
    return failWith;
  }
  const measurement* find(std::string_view name) const {
    // A map with the default ordering cannot be searched by string_view, hence the temporary
    // string. The returned pointer stays valid across later Add() calls, because map nodes do not
    // move.
    auto it = measurements_.find(std::string(name));
    return it == measurements_.end() ? nullptr : &it->second;
  }
  const Values* values(std::string_view name, std::string_view key) const {
    const auto* m = find(name);
    // An unknown measurement and an unknown key both come out as null; callers treat them alike.
    if (m == nullptr) return nullptr;
    auto it = m->tags.find(std::string(key));
    return it == m->tags.end() ? nullptr : &it->second;
  }
  template <typename Kind>
  std::unique_ptr<NameIterator<Kind>> names_(std::vector<std::string> names) {
    auto itr = std::make_unique<counted<NameIterator<Kind>>>(
        std::make_unique<NameSliceIterator<Kind>>(std::move(names)), open);
    // The address is that of the wrapper the caller receives, so a test can tell whether a stream
    // was passed through unchanged. It is for comparing only, since the stream may be gone by
    // then.
    lastStream = itr.get();
    return itr;
  }
  SeriesIDIteratorPtr ids(const std::shared_ptr<tsdb::SeriesIDSet>& s) {
    SeriesIDIteratorPtr itr;
    // A set-backed stream goes out unwrapped, because the counting wrapper derives from the plain
    // stream type and would hide the set. Such streams leave the open count unchanged.
    if (setBacked_) {
      itr = NewSeriesIDSetIterator(s);
    } else {
      // The IDs are copied out of the set, so this stream is a snapshot, unlike the set-backed
      // one.
      itr = std::make_unique<counted<SeriesIDIterator>>(std::make_unique<plainIDs>(s->Slice()), open);
    }
    lastStream = itr.get();
    return itr;
  }

  std::string database_;
  bool setBacked_;
  std::shared_ptr<MeasurementFieldSet> fieldSet_;
  std::map<std::string, measurement> measurements_;
};

}  // namespace vorn::tsdb::testutil
